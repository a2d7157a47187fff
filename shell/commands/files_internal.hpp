// What the files of the file commands share.
#pragma once

#include <filesystem>

#include "shell/dispatch.hpp"
#include "shell/shared.hpp"
#include "util/result.hpp"

namespace noxel_app {

// HOME, or the empty path when it is unset or not valid text.
std::filesystem::path file_commands_home();

// The open project's folder, read under the app lock.
noxel_core::Result<std::filesystem::path> open_project_folder(Shared& sh);

// The groups `register_file_commands` installs, each in the file that implements them.
void register_file_tool_commands(Dispatcher& dispatcher);    // tools, preview, starting over
void register_file_intake_commands(Dispatcher& dispatcher);  // source intake
void register_file_export_commands(Dispatcher& dispatcher);  // made files

}  // namespace noxel_app
