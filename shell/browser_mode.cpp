/*
 * Opens the headless shell in the browser shell's place, ignoring both arguments.
 */
#include "shell/startup.hpp"

namespace noxel_app {

std::expected<OpenedShell, int> open_browser_shell(const AppContext&, std::uint16_t) { return open_headless_shell(); }

}  // namespace noxel_app
