#include "shell/commands.hpp"

namespace noxel_app {

void register_program_commands(Dispatcher& dispatcher) { (void)dispatcher; }

}  // namespace noxel_app
