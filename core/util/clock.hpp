// The wall clock, in whole Unix seconds.
#pragma once

#include <cstdint>
#include <functional>

namespace noxel_core::clock {

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped; a clock set before 1970 gives 0.
std::uint64_t now();

// A source of the time, injected where tests must control it.
using Source = std::function<std::uint64_t()>;

}  // namespace noxel_core::clock
