// The wall clock, in whole Unix seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace noxel_core::clock {

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped; a clock set before 1970 gives 0.
std::uint64_t now();

// Unix seconds in the signed form the journal and the run ledger store them in. A time past that
// range (no clock gives one) is held at its end.
std::int64_t stamp(std::uint64_t at);

// A source of the time, injected where tests must control it.
using Source = std::function<std::uint64_t()>;

// The UTC date and minute of Unix seconds, zero-padded, seconds dropped: "2025-03-07 09:05"
// (proleptic Gregorian calendar; the year has at least four digits).
std::string utc_minute(std::uint64_t at);

}  // namespace noxel_core::clock
