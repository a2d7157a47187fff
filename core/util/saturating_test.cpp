/*
 * Checks the saturating arithmetic and the conversions from double at the edges of their ranges:
 * sums and products past 64 bits, prices that do not divide evenly, and NaN, infinity and the
 * doubles around 2^64.
 */
#include "util/saturating.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

using saturating::kMax;

TEST(Saturating, SumsAndProductsStopAtTheTop) {
  EXPECT_EQ(saturating::add(2, 3), 5u);
  // Lands on kMax without wrapping; the next sum wraps to kMax - 1, which is below its first
  // operand and so becomes kMax.
  EXPECT_EQ(saturating::add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating::add(kMax, kMax), kMax);
  EXPECT_EQ(saturating::mul(1'000'000, 1'000'000), 1'000'000'000'000u);
  EXPECT_EQ(saturating::mul(10'000'000'000'000'000'000u, 5), kMax);
  EXPECT_EQ(saturating::mul(kMax, 0), 0u);
}

TEST(Saturating, PricePerMillionRoundsUp) {
  EXPECT_EQ(saturating::per_mtok(1'000, 3'000'000), 3'000u);
  EXPECT_EQ(saturating::per_mtok(1, 2'500'000), 3u);  // 2.5 rounded up
  EXPECT_EQ(saturating::per_mtok(0, 2'500'000), 0u);
  EXPECT_EQ(saturating::per_mtok(1'500, 1'000'000), 1'500u);
  // The product needs more than 64 bits; the quotient still fits.
  EXPECT_EQ(saturating::per_mtok(kMax, 1'000'000), kMax);
  // One micro-unit more per million pushes the quotient itself past 64 bits, so it is clamped.
  EXPECT_EQ(saturating::per_mtok(kMax, 1'000'001), kMax);
}

TEST(Saturating, FloatConversionsNeverWrap) {
  struct Case {
    double in;
    std::uint64_t floor, round;
  } cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {-5.0, 0, 0},
      {2.5, 2, 3},
      {2.4999, 2, 2},
      {std::nan(""), 0, 0},
      {18446744073709549568.0, 18446744073709549568u, 18446744073709549568u},  // largest double below 2^64
      {18446744073709551616.0, kMax, kMax},                                     // 2^64
      {1e300, kMax, kMax},
      {std::numeric_limits<double>::infinity(), kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating::floor_u64(c.in), c.floor) << c.in;
    EXPECT_EQ(saturating::round_u64(c.in), c.round) << c.in;
  }
  EXPECT_EQ(saturating::micro_from_usd(0.0012345), 1'235u);
  EXPECT_EQ(saturating::micro_from_usd(3.0), 3'000'000u);
  EXPECT_EQ(saturating::micro_from_usd(1e13), 10'000'000'000'000'000'000u);
  // 1e14 dollars make 1e20 micro-dollars, past 2^64 (about 1.8e19); the 1e19 above still fits.
  EXPECT_EQ(saturating::micro_from_usd(1e14), kMax);
  // The fraction is dropped before the 32-bit comparison, so this is the largest value itself, not
  // a clamped one.
  EXPECT_EQ(saturating::floor_u32(4294967295.9), 4294967295u);
  EXPECT_EQ(saturating::floor_u32(1e10), 4294967295u);
  EXPECT_EQ(saturating::floor_u32(7.9), 7u);
}

}  // namespace
}  // namespace noxel_core
