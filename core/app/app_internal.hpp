// Sentences and helpers that several files of the App facade share.
#pragma once

#include <string>
#include <string_view>

namespace noxel_core::app::say {

// "{name in debug quotes} is not a valid project name"
std::string invalid_name(std::string_view name);
// "there is no project named {name}"
std::string no_project(std::string_view name);

}  // namespace noxel_core::app::say
