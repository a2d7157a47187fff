/*
 * Checks the event texts, the rewording of notes and the pulse thread against a headless shell
 * that records what is sent. Most pulse tests replace parts of the clock: a scripted clock makes a
 * minute of heartbeats pass without real waiting, and promises hold the pulse's thread at a chosen
 * point so that a stop meets it there. The tests wait for the thread to end before they read the
 * messages, because the thread also uses the test's local objects. The last test runs on the real
 * clock and the process-wide thread count.
 */
#include "shell/commands/run_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"

namespace noxel_app {
namespace {

using noxel_core::api_engine::NoticeSlot;

TEST(RunEventText, IsCompactWithTheEventFirstAndTheFieldsInOrder) {
  struct Case {
    ChannelEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RunStarted{"live", "stage s2 and stage s3"},
       R"({"event":"started","engine":"live","what":"stage s2 and stage s3"})"},
      {RunProgress{"Started: stage s1"}, R"({"event":"progress","line":"Started: stage s1"})"},
      {RunFinished{true, ""}, R"({"event":"finished","ok":true,"note":""})"},
      {RunFinished{false, "a \"quoted\"\nnote \u2013 \u00e4"}, "{\"event\":\"finished\",\"ok\":false,\"note\":\"a "
                                                               "\\\"quoted\\\"\\nnote \u2013 \u00e4\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.text);
}

TEST(RunEventText, AChannelSendsTheEventsText) {
  HeadlessShell shell;
  EventChannel(&shell, 7).send(RunFinished{true, "done"});
  auto sent = shell.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 7u);
  EXPECT_EQ(sent[0].second, json::Value(R"({"event":"finished","ok":true,"note":"done"})"));
}

TEST(PlainNote, RewordsAFailureNoteAsASentence) {
  // The prefix must match in lower case and with its colon: "Paused: kept" and "stopped" keep
  // their words. The wide space U+3000 is trimmed like an ordinary one, and "ß" shows a first
  // character that grows to two when upper-cased.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"paused: the daily cap is reached.", "The daily cap is reached."},
      {"stopped:", ""},
      {"paused:", ""},
      {"  timed out ..  ", "Timed out."},
      {"\u00e4rger", "\u00c4rger."},
      {"\u00dfig", "SSig."},
      {"stopped: \u3000budget gone\u3000", "Budget gone."},
      {"paused: a stop was requested before the step started", "A stop was requested before the step started."},
      {"stopped", "Stopped."},
      {"Paused: kept", "Paused: kept."},
      {"pause", "Pause."},
      {"", ""},
      {" . . ", ""},
  };
  for (const auto& [note, sentence] : cases) EXPECT_EQ(plain_note(note), sentence) << note;
}

// A pulse on a clock the test drives: every turn's sleep advances half a second and then plays
// the script for the new time, which may change the notice slot; the pulse stops at `end_ms`.
struct PulseRun {
  HeadlessShell shell;
  std::shared_ptr<NoticeSlot> notice = std::make_shared<NoticeSlot>();
  std::uint64_t now_ms = 0;

  std::vector<std::string> lines(std::uint64_t end_ms, const std::function<void(std::uint64_t ms)>& script) {
    std::promise<void> finished;
    std::optional<Pulse> pulse;
    PulseClock clock{
        {},
        [this] { return now_ms / 1000; },
        [&, this] {
          now_ms += 500;
          script(now_ms);
          // Runs on the pulse's thread, which holds no lock while it sleeps, so `stop` can take
          // the mutex. The loop then returns before it reads the slot again, so a change scripted
          // for `end_ms` itself gives no line.
          if (now_ms >= end_ms) pulse->stop();
        },
    };
    script(0);
    // The sleep callback uses `pulse`, which is filled only after `start` has returned. `begin`
    // therefore holds the thread until `ready` is set.
    std::promise<void> ready;
    auto holder = std::make_shared<std::shared_future<void>>(ready.get_future().share());
    clock.begin = [holder] { holder->wait(); };
    pulse.emplace(Pulse::start(EventChannel(&shell, 3), "stage s1", notice, clock));
    ready.set_value();
    // The thread uses `now_ms`, `script` and `pulse` by reference, so it must have ended before
    // this function returns.
    EXPECT_TRUE(pulse->wait_ended(std::chrono::seconds(120)));
    std::vector<std::string> out;
    for (const auto& [id, message] : shell.sent()) {
      auto event = json::Value::parse(message.get<std::string>());
      EXPECT_EQ(event["event"], "progress");
      out.push_back(event["line"].get<std::string>());
    }
    return out;
  }
};

TEST(RunPulse, StartsWithTheStartLineAndBeatsEveryThirtySeconds) {
  PulseRun run;
  // The last line is asked for at 64.5 s, which `elapsed` gives as 64, so the beats at 30 and 60
  // are the ones that fit.
  auto lines = run.lines(65'000, [](std::uint64_t) {});
  EXPECT_EQ(lines, (std::vector<std::string>{"Started: stage s1", "Still working: stage s1 (30s so far)",
                                             "Still working: stage s1 (1m 00s so far)"}));
}

TEST(RunPulse, ShowsEachCountdownSecondAndOneLineWhenTheWaitEnds) {
  PulseRun run;
  const std::string refusal = "The provider is busy.";
  auto wait = [&](std::uint64_t ms) {
    // A wait of 3 s that begins at 2 s: a new text each second, then the slot empties.
    if (ms == 2'000) run.notice->set(refusal + " Retrying in 3 seconds.");
    if (ms == 3'000) run.notice->set(refusal + " Retrying in 2 seconds.");
    if (ms == 4'000) run.notice->set(refusal + " Retrying in 1 second.");
    if (ms == 5'000) run.notice->clear();
  };
  EXPECT_EQ(run.lines(8'000, wait),
            (std::vector<std::string>{"Started: stage s1", refusal + " Retrying in 3 seconds.",
                                      refusal + " Retrying in 2 seconds.", refusal + " Retrying in 1 second.",
                                      "Trying again: stage s1"}));
}

TEST(RunPulse, ANoticeAlreadyThereComesBeforeTheStartLine) {
  PulseRun run;
  // At 0 s the notice wins the turn. At 0.5 s its text is unchanged, so the heartbeat gives its
  // start line; at 1 s the new text goes out, and at 2 s the empty slot gives "Trying again".
  auto wait = [&](std::uint64_t ms) {
    if (ms == 0) run.notice->set("Busy. Retrying in 2 seconds.");
    if (ms == 1'000) run.notice->set("Busy. Retrying in 1 second.");
    if (ms == 2'000) run.notice->clear();
  };
  EXPECT_EQ(run.lines(3'000, wait),
            (std::vector<std::string>{"Busy. Retrying in 2 seconds.", "Started: stage s1", "Busy. Retrying in 1 second.",
                                      "Trying again: stage s1"}));
}

TEST(RunPulse, APulseStoppedBeforeItsThreadBeginsSendsNothing) {
  HeadlessShell shell;
  std::promise<void> go;
  auto gate = std::make_shared<std::shared_future<void>>(go.get_future().share());
  PulseClock clock = PulseClock::steady();
  auto begin = clock.begin;
  clock.begin = [gate, begin] {
    gate->wait();
    begin();
  };
  std::optional<Pulse> pulse;
  pulse.emplace(Pulse::start(EventChannel(&shell, 1), "lead", std::make_shared<NoticeSlot>(), clock));
  // The thread is still held in `begin`, so it finds the flag set before its first line.
  pulse->stop();
  go.set_value();
  EXPECT_TRUE(pulse->wait_ended(std::chrono::seconds(120)));
  EXPECT_TRUE(shell.sent().empty());
}

TEST(RunPulse, ALineDelayedPastTheStopNeverFollowsTheRunsLastEvent) {
  // The pulse's first line is held up while it is being made (a busy machine's thread that lost
  // its turn), and meanwhile the run stops the pulse and sends its finished event. The delayed line
  // is never sent: the finished event stays the last thing the channel carries.
  HeadlessShell shell;
  std::promise<void> making;
  std::promise<void> go;
  auto released = std::make_shared<std::shared_future<void>>(go.get_future().share());
  PulseClock clock = PulseClock::steady();
  clock.elapsed = [&making, released] {
    making.set_value();  // the first line only: the pulse ends before a second
    released->wait();
    return std::uint64_t{0};
  };
  EventChannel channel(&shell, 7);
  channel.send(RunStarted{"api", "stage s1"});
  std::optional<Pulse> pulse;
  pulse.emplace(Pulse::start(channel, "stage s1", std::make_shared<NoticeSlot>(), clock));
  // The thread now stands inside `elapsed`, past its first check of the flag but outside the lock.
  // `stop` can return at once, and the check in the sending step must drop the line.
  making.get_future().wait();
  pulse->stop();
  channel.send(RunFinished{true, "done"});
  go.set_value();
  ASSERT_TRUE(pulse->wait_ended(std::chrono::seconds(120)));
  std::vector<std::string> events;
  for (const auto& [id, message] : shell.sent()) events.push_back(json::Value::parse(message.get<std::string>())["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"started", "finished"}));
}

TEST(RunPulse, DroppingThePulseStopsItWithinATurn) {
  HeadlessShell shell;
  {
    std::optional<Pulse> first;
    first.emplace(Pulse::start(EventChannel(&shell, 1), "lead", std::make_shared<NoticeSlot>()));
    Pulse moved = std::move(*first);
    first.reset();  // the moved-from pulse stops nothing
    // 700 ms is longer than one turn of 500 ms: had the moved-from pulse stopped the thread, it
    // would have ended by now.
    EXPECT_FALSE(moved.wait_ended(std::chrono::milliseconds(700)));
    EXPECT_EQ(Pulse::live(), 1u);
  }
  // Looks every 10 ms for up to 120 s, since a stopped thread may first sleep out its turn.
  for (int i = 0; i < 12000 && Pulse::live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Pulse::live(), 0u);
  ASSERT_FALSE(shell.sent().empty());
  EXPECT_EQ(shell.sent().front().second, json::Value(R"({"event":"progress","line":"Started: lead"})"));
}

}  // namespace
}  // namespace noxel_app
