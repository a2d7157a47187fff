// Installs the handler of every command the program has into the dispatcher: each group from the
// file that implements it (run, project, files, network, program_info). Commands of the table
// without a handler answer that they are not available yet.
#pragma once

#include "shell/dispatch.hpp"

namespace noxel_app {

void register_commands(Dispatcher& dispatcher);

}  // namespace noxel_app
