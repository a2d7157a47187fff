#include "shell/commands/commands.hpp"

#include "shell/commands/files.hpp"
#include "shell/commands/network.hpp"
#include "shell/commands/program_info.hpp"
#include "shell/commands/project.hpp"
#include "shell/commands/run.hpp"

namespace noxel_app {

void register_commands(Dispatcher& dispatcher) {
  register_run_commands(dispatcher);         // AI work and Stop
  register_project_commands(dispatcher);     // projects, plans, reviews, templates, policy, writes
  register_file_commands(dispatcher);        // tools, preview, intake, exports
  register_network_commands(dispatcher);     // keys, catalog, spend, Google Docs, connectors
  register_program_commands(dispatcher);     // notifications, app information, updates
}

}  // namespace noxel_app
