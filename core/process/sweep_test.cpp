#include "process/sweep.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>

#include "testkit/tempdir.hpp"
#include "util/json.hpp"
#include "util/spawn.hpp"

namespace noxel_core::sweep {
namespace {

using namespace std::chrono_literals;
using testkit::read_file;
using testkit::write_file;

// Answers ps from a table of the test's making and records signals instead of sending them.
class FakeSystem : public process::System {
 public:
  std::map<std::vector<std::string>, std::string> answers;
  mutable std::vector<std::pair<std::int32_t, int>> sent;

  std::optional<std::string> ps(const std::vector<std::string>& args) const override {
    auto it = answers.find(args);
    return it == answers.end() ? std::string() : it->second;
  }
  bool kill_group(std::int32_t pgid, int signal) const override {
    sent.emplace_back(pgid, signal);
    return true;
  }
  std::int32_t own_group() const override { return 4242; }

  void alive(std::int32_t pid, const std::string& start) {
    answers[{"-o", "lstart=", "-p", std::to_string(pid)}] = start + "\n";
    answers[{"-o", "pgid=", "-p", std::to_string(pid)}] = std::to_string(pid) + "\n";
  }
};

TEST(Sweep, MissingFileIsLeftMissing) {
  testkit::TempDir tmp;
  FakeSystem fake;
  auto swept = sweep(tmp / "children.jsonl", 0ms, fake);
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->empty());
  EXPECT_FALSE(fs::exists(tmp / "children.jsonl"));
}

TEST(Sweep, HandlesRecordsAndEmptiesTheFile) {
  testkit::TempDir tmp;
  const auto file = tmp / "children.jsonl";
  write_file(file,
             "{\"pid\": 300, \"pgid\": 300, \"start_time\": \"S1\", \"label\": \"ocr\"}\r\n"
             "not json\n"
             "{\"pid\": \"301\", \"pgid\": 301, \"start_time\": \"S1\"}\n"
             "{\"pid\": 302, \"pgid\": 2147483648, \"start_time\": \"S1\"}\n"
             "{\"pid\": 303, \"pgid\": 303}\n"
             "{\"pid\": 304, \"pgid\": 304, \"start_time\": \"S1\", \"label\": 5}\n"
             "{\"pid\": 4242, \"pgid\": 4242, \"start_time\": \"S1\"}\n"
             "\n"
             "{\"pid\": 306, \"pgid\": 306, \"start_time\": \"S1\", \"label\": \"old\"}");
  FakeSystem fake;
  fake.alive(300, "S1");  // still our child
  fake.alive(4242, "S1");  // names our own group
  fake.alive(306, "S2");  // the pid now belongs to another process
  auto swept = sweep(file, 0ms, fake);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, (std::vector<Swept>{{"ocr", 300, true}, {"", 304, false}, {"", 4242, false}, {"old", 306, false}}));
  // Terminate, then kill after the grace, both to the one group that is still ours.
  EXPECT_EQ(fake.sent, (std::vector<std::pair<std::int32_t, int>>{{300, 15}, {300, 9}}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file), "");
}

TEST(Sweep, LeavesAStrangersGroupAlone) {
  // The recorded pid is gone and its group id now belongs to an unrelated live job: a record
  // whose pid does not lead its group is not ours, whatever the process table shows.
  testkit::TempDir tmp;
  const auto file = tmp / "children.jsonl";
  write_file(file, "{\"pid\": 310, \"pgid\": 400, \"start_time\": \"S1\", \"label\": \"ocr\"}\n");
  FakeSystem fake;
  fake.answers[{"-A", "-o", "pid=,ppid=,pgid=,stat="}] = "400 1 400 S\n401 400 400 S\n";
  auto swept = sweep(file, 0ms, fake);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, (std::vector<Swept>{{"ocr", 310, false}}));
  EXPECT_TRUE(fake.sent.empty());
}

TEST(Sweep, ReadFailureIsTheResult) {
  testkit::TempDir tmp;
  FakeSystem fake;
  auto swept = sweep(tmp.path(), 0ms, fake);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), tmp.path().string() + " is not a regular file and was not read");
}

TEST(Sweep, EndsARealRecordedChild) {
  testkit::TempDir tmp;
  spawn::Command sleep;
  sleep.program = "/bin/sleep";
  sleep.args = {"30"};
  auto sleeper = spawn::start(sleep);
  ASSERT_TRUE(sleeper) << sleeper.error();
  const pid_t pid = sleeper->pid();
  auto start = process::start_time_of(pid);
  ASSERT_TRUE(start);

  json::Value record = {{"pid", pid}, {"pgid", pid}, {"start_time", *start}, {"label", "sleeper"}};
  write_file(tmp / "children.jsonl", json::compact(record) + "\n");
  auto swept = sweep(tmp / "children.jsonl", 0ms);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, (std::vector<Swept>{{"sleeper", pid, true}}));
  const int status = sleeper->wait();
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace noxel_core::sweep
