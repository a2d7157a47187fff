// The person's own OpenAI-compatible AI service.
#pragma once

#include <string_view>

namespace noxel_core::custom_ai {

// Whether the text can name a model of the own service: 1 to 128 bytes of ASCII letters, digits,
// '@', '+', '-', '.', '/', ':' or '_'.
bool model_ok(std::string_view model);

}  // namespace noxel_core::custom_ai
