// Installs the handler of every command the program has into the dispatcher. Commands of the
// table without a handler here answer that they are not available yet.
#pragma once

#include "shell/dispatch.hpp"

namespace noxel_app {

void register_commands(Dispatcher& dispatcher);

}  // namespace noxel_app
