/*
 * Registers the run commands by passing RunKit::system() to the two-argument overload.
 */
#include "shell/commands.hpp"
#include "shell/run_commands.hpp"

namespace noxel_app {

void register_run_commands(Dispatcher& dispatcher) { register_run_commands(dispatcher, RunKit::system()); }

}  // namespace noxel_app
