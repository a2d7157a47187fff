// The artifact file name form of a step id or name.
#pragma once

#include <string>
#include <string_view>

namespace noxel_core::app {

// Every character that is not an ASCII letter, digit, '-' or '_' becomes one '-'; nothing is
// trimmed or merged, so "Step 1: intro" gives "Step-1--intro" and the result has as many
// characters as the input.
std::string artifact_name(std::string_view text);

}  // namespace noxel_core::app
