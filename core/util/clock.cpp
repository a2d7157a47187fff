#include "util/clock.hpp"

#include <chrono>

namespace noxel_core::clock {

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace noxel_core::clock
