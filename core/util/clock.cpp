#include "util/clock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace noxel_core::clock {

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::int64_t stamp(std::uint64_t at) {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(at, kMost));
}

// The Gregorian calendar repeats every 400 years (146,097 days), so a time past the calendar
// types' range of years has the date of its place in its 400-year era, with the whole eras before
// it added to the year.
std::string utc_minute(std::uint64_t at) {
  using namespace std::chrono;
  constexpr std::uint64_t kEra = 146'097ULL * 86'400;
  const auto whole_eras = static_cast<std::int64_t>(at / kEra);
  const sys_seconds in_era{seconds{static_cast<std::int64_t>(at % kEra)}};
  const sys_days day = floor<days>(in_era);
  const year_month_day date{day};
  const hh_mm_ss time{in_era - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()) + 400 * whole_eras,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count());
}

}  // namespace noxel_core::clock
