// Installs the handler of every command the program has into the dispatcher. Commands of the
// table without a handler here answer that they are not available yet.
#pragma once

#include "shell/dispatch.hpp"

namespace noxel_app {

void register_commands(Dispatcher& dispatcher);

// The groups register_commands installs, each in its own file.
void register_run_commands(Dispatcher& dispatcher);      // AI work and Stop
void register_project_commands(Dispatcher& dispatcher);  // projects, plans, reviews, templates, policy, writes
void register_file_commands(Dispatcher& dispatcher);     // tools, preview, intake, exports
void register_network_commands(Dispatcher& dispatcher);  // keys, catalog, spend, Google Docs, connectors
void register_program_commands(Dispatcher& dispatcher);  // notifications, tray, app information, updates

}  // namespace noxel_app
