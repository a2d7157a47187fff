/*
 * Drives the record through its two limits on one thread, then through waiting with a second
 * thread. Within a test the order of calls matters, as each step builds on what the earlier ones
 * left stored.
 */
#include "shell/server/call_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace noxel_app::browser {
namespace {

using namespace std::chrono_literals;

const auto kNeverStopping = [] { return false; };

TEST(CallRecord, ARepeatGetsTheFirstAnswerUntilItIsLetGoAndAnIdBelongsToOneCommand) {
  // Room for three calls and 10 bytes: one quoted body of six bytes fits, two make 12 and do not.
  CallRecord record(3, 10);
  EXPECT_EQ(record.see("a", "app_info"), CallRecord::Sight::First);
  EXPECT_EQ(record.see("a", "app_info"), CallRecord::Sight::Repeat);
  EXPECT_EQ(record.see("a", "run_stage"), CallRecord::Sight::OtherCommand);
  record.finish("a", {200, "\"aaaa\"", 2});
  auto first = record.await("a", kNeverStopping);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "\"aaaa\"");
  EXPECT_EQ(first->events, 2u);

  // A second answer that does not fit beside it: the older answer is let go, its id is kept.
  EXPECT_EQ(record.see("b", "app_info"), CallRecord::Sight::First);
  record.finish("b", {200, "\"bbbb\"", 0});
  auto gone = record.await("a", kNeverStopping);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 400);
  EXPECT_NE(gone->body.find("already ran this call"), std::string::npos) << gone->body;
  EXPECT_EQ(record.await("b", kNeverStopping)->body, "\"bbbb\"");
  EXPECT_EQ(record.see("a", "app_info"), CallRecord::Sight::Repeat) << "a repeat never runs again";

  // Past the most calls, the oldest ids go.
  for (const char* id : {"c", "d", "e"}) {
    EXPECT_EQ(record.see(id, "app_info"), CallRecord::Sight::First);
    record.finish(id, {200, "1", 0});
  }
  // With a limit of three, d pushed out a and e pushed out b, so a counts as new again.
  EXPECT_EQ(record.see("a", "app_info"), CallRecord::Sight::First);
}

TEST(CallRecord, ARepeatWaitsForTheFirstSendingsAnswerOrTheEnd) {
  CallRecord record;
  ASSERT_EQ(record.see("x", "ask_step"), CallRecord::Sight::First);
  // finish may run before or after await begins to wait, and the result must be the same.
  std::thread answering([&] { record.finish("x", {200, "\"let go\"", 0}); });
  auto answer = record.await("x", kNeverStopping, 10ms);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  answering.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "\"let go\"");

  ASSERT_EQ(record.see("y", "ask_step"), CallRecord::Sight::First);
  // y is never finished, so only stopping can make await return.
  EXPECT_FALSE(record.await("y", [] { return true; }, 10ms)) << "a quitting program stops waiting";
}

}  // namespace
}  // namespace noxel_app::browser
