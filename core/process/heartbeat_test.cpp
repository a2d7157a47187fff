/*
 * Feeds Heartbeat made-up clock readings, so the spacing of lines and the duration text are
 * checked without waiting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/heartbeat.hpp"

namespace noxel_core::heartbeat {
namespace {

TEST(Heartbeat, LinesAtStartAndEvery30Seconds) {
  Heartbeat beat("Draft the outline", 0);
  // One object takes these calls in order, so each result depends on the last line given: 154 is
  // silent because 125 spoke 29 seconds before.
  const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> calls = {
      {0, "Started: Draft the outline"},
      {10, std::nullopt},
      {29, std::nullopt},
      {30, "Still working: Draft the outline (30s so far)"},
      {45, std::nullopt},
      {59, std::nullopt},
      {125, "Still working: Draft the outline (2m 05s so far)"},
      {154, std::nullopt},
      {3725, "Still working: Draft the outline (62m 05s so far)"},
  };
  for (const auto& [now, expected] : calls) EXPECT_EQ(beat.line(now), expected) << now;
}

TEST(Heartbeat, DurationTextAtTheMinuteAndBeforeTheStart) {
  Heartbeat a("x", 0);
  a.line(0);
  EXPECT_EQ(a.line(59), "Still working: x (59s so far)");
  Heartbeat b("x", 0);
  b.line(0);
  EXPECT_EQ(b.line(60), "Still working: x (1m 00s so far)");
  // The start lies ahead of the readings: 130 is 30 seconds after the first line, so one is due,
  // but the time spent stays at 0.
  Heartbeat late("x", 500);
  EXPECT_EQ(late.line(100), "Started: x");
  EXPECT_EQ(late.line(130), "Still working: x (0s so far)");
  EXPECT_EQ(late.line(131), std::nullopt);
}

}  // namespace
}  // namespace noxel_core::heartbeat
