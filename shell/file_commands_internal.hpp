// What the files of the file commands share.
#pragma once

#include <filesystem>

#include "shell/shared.hpp"
#include "util/result.hpp"

namespace noxel_app {

// HOME, or the empty path when it is unset or not valid text.
std::filesystem::path file_commands_home();

// The open project's folder, read under the app lock.
noxel_core::Result<std::filesystem::path> open_project_folder(Shared& sh);

}  // namespace noxel_app
