/*
 * floor_u64 checks a double's range before its cast, which is undefined for values the integer
 * cannot hold; the other conversions pass through it.
 */
#include "util/saturating.hpp"

#include <cmath>

namespace noxel_core::saturating {

namespace {
// Exact as a double, while kMax is not: it would round up to this.
constexpr double kTwoTo64 = 18446744073709551616.0;
}

std::uint64_t floor_u64(double d) {
  if (!(d > 0)) return 0;  // also NaN
  if (d >= kTwoTo64) return kMax;
  return static_cast<std::uint64_t>(d);
}

std::uint64_t round_u64(double d) {
  if (!(d > 0)) return 0;
  return floor_u64(std::round(d));
}

std::uint64_t micro_from_usd(double usd) { return round_u64(usd * 1'000'000.0); }

std::uint32_t floor_u32(double d) {
  std::uint64_t whole = floor_u64(d);
  return whole > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(whole);
}

}  // namespace noxel_core::saturating
