/*
 * Checks the process helpers in two ways: against a scripted ps with a signal log, which tests the
 * decisions without touching real processes, and against the real /bin/ps and killpg. The fake
 * answers ps by exact argument list, so the tests also pin the commands that the helpers issue.
 * The real signalling case needs a child that leads its own group, and the child must be waited
 * for before its process id is gone.
 */
#include "process/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "util/spawn.hpp"

namespace noxel_core::process {
namespace {

// A process table and signal log of the test's own making: nothing real is signalled.
class FakeSystem : public System {
 public:
  // A query with no entry answers with an empty string, which start_time_of takes as no such
  // process; that is how a dead leader is set up. The key must match word for word, order
  // included.
  std::map<std::vector<std::string>, std::string> answers;  // ps arguments -> output
  bool ps_runs = true;
  // What kill_group returns. The attempt is logged either way, so a refused signal can be told
  // from one never sent.
  bool deliver = true;
  std::int32_t group = 4242;
  mutable std::vector<std::pair<std::int32_t, int>> sent;
  mutable int ps_calls = 0;

  std::optional<std::string> ps(const std::vector<std::string>& args) const override {
    ++ps_calls;
    if (!ps_runs) return std::nullopt;
    auto it = answers.find(args);
    return it == answers.end() ? std::string() : it->second;
  }
  bool kill_group(std::int32_t pgid, int signal) const override {
    sent.emplace_back(pgid, signal);
    return deliver;
  }
  std::int32_t own_group() const override { return group; }

  // Answers only the two questions about a single process id; the full table has to be set with
  // table(). The newline and the leading spaces imitate ps padding, so trimming is tested too.
  void process(std::int32_t pid, const std::string& start, std::int32_t pgid) {
    answers[{"-o", "lstart=", "-p", std::to_string(pid)}] = start + "\n";
    answers[{"-o", "pgid=", "-p", std::to_string(pid)}] = "  " + std::to_string(pgid) + "\n";
  }
  void table(const std::string& rows) { answers[{"-A", "-o", "pid=,ppid=,pgid=,stat="}] = rows; }
};

const std::string kStart = "Mon Dec  1 10:00:00 2025";

// A sleeping child of this test, leading a process group of its own.
spawn::Child start_sleeper() {
  spawn::Command sleep;
  sleep.program = "/bin/sleep";
  sleep.args = {"30"};
  auto child = spawn::start(sleep);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : spawn::Child();
}

TEST(Process, SnapshotParsesTheTable) {
  FakeSystem fake;
  // Three lines survive. "+7 -1 +7" has no state field and still gives a row with zombie false;
  // "bad" is no number, 99999999999 does not fit 32 bits, "8 1" has two fields and the blank line
  // none.
  fake.table("    1     0     1 Ss\n  12   1   12 Z+\n bad 1 1 S\n +7 -1 +7\n 99999999999 1 1 S\n  8 1\n\n");
  EXPECT_EQ(snapshot(fake), (std::vector<PsRow>{{1, 0, 1, false}, {12, 1, 12, true}, {7, -1, 7, false}}));
  fake.ps_runs = false;
  EXPECT_TRUE(snapshot(fake).empty());
  EXPECT_EQ(start_time_of(5, fake), std::nullopt);
}

TEST(Process, RealTableAndStartTimes) {
  auto own = start_time_of(::getpid());
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
  bool listed = false;
  for (const auto& row : snapshot())
    if (row.pid == ::getpid()) listed = row.pgid == ::getpgrp() && !row.zombie;
  EXPECT_TRUE(listed);
  // Process ids stay below pid_max, so this one is never in use.
  EXPECT_EQ(start_time_of(4194304), std::nullopt);
}

TEST(Process, SignalGroupDecisions) {
  struct Case {
    std::string name;
    Child child;
    std::function<void(FakeSystem&)> setup;
    Outcome want;
    // Kept apart from the outcome: a refused signal gives NothingDelivered after an attempt, while
    // a group of only zombies gives the same with no attempt.
    bool sends;
  } cases[] = {
      {"same leader", {kStart, 300, 300}, [](FakeSystem& f) { f.process(300, kStart, 300); }, Outcome::Delivered, true},
      {"same leader, signal refused", {kStart, 300, 300},
       [](FakeSystem& f) { f.process(300, kStart, 300); f.deliver = false; }, Outcome::NothingDelivered, true},
      {"pid reused by another process", {kStart, 300, 300},
       [](FakeSystem& f) {
         // The start time differs from the record, so the live member 301 must not matter: the
         // table is consulted only when the leader is gone.
         f.process(300, "Tue Dec  2 10:00:00 2025", 300);
         f.table("301 1 300 S\n");
       },
       Outcome::NotOurs, false},
      {"leader left its group", {kStart, 300, 300},
       [](FakeSystem& f) { f.process(300, kStart, 0); }, Outcome::NotOurs, false},
      {"leader gone, live member", {kStart, 300, 300}, [](FakeSystem& f) { f.table("301 1 300 S\n"); },
       Outcome::Delivered, true},
      {"leader gone, only zombies", {kStart, 300, 300}, [](FakeSystem& f) { f.table("301 1 300 Z\n302 1 77 S\n"); },
       Outcome::NothingDelivered, false},
      {"our own group", {kStart, 4242, 4242}, [](FakeSystem& f) { f.process(4242, kStart, 4242); }, Outcome::NotOurs,
       false},
      {"group 0", {kStart, 0, 0}, [](FakeSystem& f) { f.table("3 2 0 S\n"); }, Outcome::NotOurs, false},
      {"group 1", {kStart, 1, 1}, [](FakeSystem& f) { f.process(1, kStart, 1); f.table("1 0 1 S\n"); },
       Outcome::NotOurs, false},
      {"negative group", {kStart, -300, -300}, [](FakeSystem& f) { f.table("300 1 300 S\n"); }, Outcome::NotOurs,
       false},
      // A record whose pid does not lead its group names a group that may be anybody's: a dead
      // pid beside a stranger's live group, or a live process that was only a member.
      {"dead pid, stranger's live group", {kStart, 310, 400}, [](FakeSystem& f) { f.table("401 1 400 S\n"); },
       Outcome::NotOurs, false},
      {"live member, not leader", {kStart, 310, 400},
       [](FakeSystem& f) {
         f.process(310, kStart, 400);
         f.table("310 1 400 S\n400 1 400 S\n");
       },
       Outcome::NotOurs, false},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    c.setup(fake);
    EXPECT_EQ(signal_group(c.child, Signal::Terminate, fake), c.want) << c.name;
    if (c.sends) {
      EXPECT_EQ(fake.sent, (std::vector<std::pair<std::int32_t, int>>{{c.child.pgid, 15}})) << c.name;
    } else {
      EXPECT_TRUE(fake.sent.empty()) << c.name;
    }
  }
}

TEST(Process, SignalsARealChildGroup) {
  spawn::Child sleeper = start_sleeper();
  const pid_t pid = sleeper.pid();
  auto start = start_time_of(pid);
  ASSERT_TRUE(start);
  // The wrong start time goes first, as the sleeper must still be alive for the next call.
  EXPECT_EQ(signal_group(Child{"another time", pid, pid}, Signal::Terminate), Outcome::NotOurs);
  EXPECT_EQ(signal_group(Child{*start, pid, pid}, Signal::Terminate), Outcome::Delivered);
  // Waiting reaps the child. After that ps no longer finds its id and the group has no member
  // left, so the last call delivers nothing.
  const int status = sleeper.wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(signal_group(Child{*start, pid, pid}, Signal::Kill), Outcome::NothingDelivered);
}

}  // namespace
}  // namespace noxel_core::process
