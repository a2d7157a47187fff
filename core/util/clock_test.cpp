/*
 * Checks that `stamp` passes seconds through unchanged up to the largest signed 64-bit value and
 * holds anything above at that value: one second more must not wrap to a negative time.
 */
#include "util/clock.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace noxel_core::clock {
namespace {

TEST(Clock, StampKeepsEverySecondTheSignedFormHolds) {
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::uint64_t at;
    std::int64_t stored;
  } cases[] = {
      {0, 0},
      {1'741'338'359, 1'741'338'359},
      {static_cast<std::uint64_t>(kMost), kMost},
      {static_cast<std::uint64_t>(kMost) + 1, kMost},
      {std::numeric_limits<std::uint64_t>::max(), kMost},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp(c.at), c.stored) << c.at;
}

}  // namespace
}  // namespace noxel_core::clock
