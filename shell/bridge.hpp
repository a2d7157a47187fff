// The page's bridge script (shell/bridge.js), embedded at build time.
#pragma once

#include <string_view>

namespace noxel_app {

std::string_view bridge_script();

}  // namespace noxel_app
