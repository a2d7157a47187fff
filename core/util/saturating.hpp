// Money and token arithmetic that never wraps. Amounts are unsigned 64-bit micro-units
// (micro-dollars, or tokens on a route that counts tokens); a result that would pass the range
// becomes its largest value, so an absurd setting shows up as an absurd figure that every limit
// refuses instead of wrapping into a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace noxel_core::saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? kMax : sum;
}

constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > kMax ? kMax : static_cast<std::uint64_t>(product);
}

// ceil(count × micro_per_mtok / 1,000,000): the cost of `count` tokens at a price per million,
// rounded up to a whole micro-unit. The product is formed at 128-bit width.
constexpr std::uint64_t per_mtok(std::uint64_t count, std::uint64_t micro_per_mtok) {
  unsigned __int128 product = static_cast<unsigned __int128>(count) * micro_per_mtok;
  unsigned __int128 whole = (product + 999'999) / 1'000'000;
  return whole > kMax ? kMax : static_cast<std::uint64_t>(whole);
}

// The whole part of a number: negative numbers and NaN give 0, numbers of 2^64 or more give kMax.
std::uint64_t floor_u64(double d);

// d rounded to the nearest whole number, halves away from zero, with the range rules of floor_u64.
std::uint64_t round_u64(double d);

// A dollar amount as micro-dollars: usd × 1,000,000 rounded with round_u64.
std::uint64_t micro_from_usd(double usd);

// The whole part as an unsigned 32-bit number; beyond its range gives its largest value.
std::uint32_t floor_u32(double d);

}  // namespace noxel_core::saturating
