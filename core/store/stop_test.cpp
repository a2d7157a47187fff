/*
 * Checks the stop latch from outside: the first reason wins across copies and threads, long
 * reasons are cut, reasons are worded as expected, and polls fall due by interval. Times are
 * passed in, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/stop.hpp"

namespace noxel_core::stop {
namespace {

// Builds the full expected text around one sentence; an empty sentence leaves two spaces in a row.
std::string hold(const std::string& sentence) {
  return "stopped: AI work is on hold. " + sentence +
         " Check your usage with the provider, then quit and reopen Fernhive to go on.";
}

TEST(StopLatch, OpenUntilTrippedAndFirstReasonWins) {
  StopLatch latch;
  EXPECT_EQ(latch.reason(), std::nullopt);
  EXPECT_TRUE(latch.check().has_value());
  // The copy is tripped first, to show that the original sees it and then refuses its own later
  // reason.
  StopLatch copy = latch;
  copy.trip("stopped: billing route mismatch");
  latch.trip("stopped: a later reason");
  EXPECT_EQ(latch.reason(), "stopped: billing route mismatch");
  auto refused = latch.check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), hold("Billing route mismatch."));
  EXPECT_EQ(copy.check().error(), refused.error());
}

TEST(StopLatch, KeepsTheFirst300Characters) {
  StopLatch a;
  a.trip(std::string(301, 'x'));
  EXPECT_EQ(a.reason(), std::string(300, 'x'));
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\xC3\xA9";  // é
  StopLatch b;
  b.trip(wide);
  // Each é takes two bytes, so 300 characters are 600 bytes: the limit counts characters and not
  // bytes.
  EXPECT_EQ(b.reason(), wide.substr(0, 600));
}

TEST(StopLatch, HoldSentences) {
  const std::string charged =
      "stopped: the request to Anthropic timed out, so Fernhive cannot tell whether the request was charged. It "
      "counted the most the request could have cost and stopped all AI work, so nothing more is spent until you "
      "have checked.";
  struct Case {
    std::string reason;
    std::string sentence;
  };
  // Covers a reason with nothing left after trimming, one with and one without a final full stop,
  // a prefix hidden behind a space, doubled full stops, a first letter that grows when upper-cased
  // (ß to SS), and a long explanation that is cut off.
  const std::vector<Case> cases = {
      {"", ""},
      {"stopped: . . .. ", ""},
      {"stopped: mismatch.", "Mismatch."},
      {"stopped: mismatch", "Mismatch."},
      {" stopped: rule hit", "Stopped: rule hit."},
      {"Policy violation..", "Policy violation."},
      {"stopped: \xC3\x9F" "ad thing", "SSad thing."},
      {charged, "The request to Anthropic timed out, so Fernhive cannot tell whether the request was charged."},
  };
  for (const auto& c : cases) EXPECT_EQ(hold_sentence(c.reason), hold(c.sentence)) << c.reason;
  // Spelled out in full, so that the wording is also checked without the help of `hold`.
  EXPECT_EQ(hold_sentence(""),
            "stopped: AI work is on hold.  Check your usage with the provider, then quit and reopen Fernhive to go on.");
}

TEST(StopLatch, PollDueEveryInterval) {
  StopLatch latch;
  using std::chrono::seconds;
  const auto t0 = StopLatch::Clock::time_point{} + seconds(1000);
  EXPECT_TRUE(latch.poll_due(seconds(120), t0));
  EXPECT_FALSE(latch.poll_due(seconds(120), t0 + seconds(1)));
  EXPECT_FALSE(latch.poll_due(seconds(120), t0 + seconds(119)));
  // Exactly 120 seconds counts as due. It also shows that the refusals at 1 and 119 seconds did
  // not move the stamp.
  EXPECT_TRUE(latch.poll_due(seconds(120), t0 + seconds(120)));
  // Measured from the stamp at 120, only 119 seconds have passed.
  EXPECT_FALSE(latch.poll_due(seconds(120), t0 + seconds(239)));
  // A tripped latch must not affect polling.
  latch.trip("x");
  EXPECT_TRUE(latch.poll_due(seconds(120), t0 + seconds(240)));
}

TEST(StopLatch, ConcurrentTripsStoreExactlyOneReason) {
  StopLatch latch;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([latch, i] {
      for (int k = 0; k < 100; ++k) {
        latch.trip("reason " + std::to_string(i));
        (void)latch.check();
      }
    });
  for (auto& t : threads) t.join();
  auto reason = latch.reason();
  ASSERT_TRUE(reason.has_value());
  // Which thread gets in first is not fixed, so only the common beginning can be checked.
  EXPECT_TRUE(reason->starts_with("reason "));
  latch.trip("late");
  EXPECT_EQ(latch.reason(), reason);
}

}  // namespace
}  // namespace noxel_core::stop
