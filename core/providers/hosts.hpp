// The public hosts that the application's own HTTPS clients may reach (util/hosts.hpp holds the
// table) and the API host of each AI provider (store/provider.hpp).
#pragma once

#include "store/provider.hpp"
#include "util/hosts.hpp"

namespace noxel_core::hosts {

using provider::api_host;

}  // namespace noxel_core::hosts
