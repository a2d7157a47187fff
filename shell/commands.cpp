/*
 * Installs the program's commands by passing one dispatcher through the registration of each
 * group.
 */
#include "shell/commands.hpp"

namespace noxel_app {

void register_commands(Dispatcher& dispatcher) {
  register_run_commands(dispatcher);
  register_project_commands(dispatcher);
  register_file_commands(dispatcher);
  register_network_commands(dispatcher);
  register_program_commands(dispatcher);
}

}  // namespace noxel_app
