#include "process/helper.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "testkit/processes.hpp"
#include "util/channel.hpp"
#include "util/spawn.hpp"
#include "util/users.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kSh = "/bin/sh";

Output run_sh(const std::string& script, std::chrono::milliseconds limit = 10s, std::size_t cap = 1 << 20) {
  auto out = run(kSh, {"-c", script}, limit, cap);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : Output{};
}

TEST(Helper, MissingProgram) {
  auto out = run(fs::path("/nonexistent/helper"), {}, 1s, 10);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "/nonexistent/helper: No such file or directory (os error 2)");
}

TEST(Helper, OutputCap) {
  struct Case {
    int bytes;
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  } cases[] = {{100, 100, 100, false}, {101, 100, 100, true}, {5000, 100, 100, true}, {7, 0, 0, true}, {0, 0, 0, false}};
  for (const auto& c : cases) {
    auto out = run_sh("head -c " + std::to_string(c.bytes) + " /dev/zero", 10s, c.cap);
    EXPECT_EQ(out.output, std::string(c.kept, '\0')) << c.bytes;
    EXPECT_EQ(out.truncated, c.truncated) << c.bytes;
    EXPECT_TRUE(out.success);
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(Helper, LargeOutputDoesNotBlock) {
  auto out = run("/usr/bin/head", {"-c", "50000000", "/dev/zero"}, 30s, 16);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->output.size(), 16u);
}

TEST(Helper, ExitCodeEnvironmentAndInput) {
  auto failed = run_sh("printf partial; exit 3");
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.timed_out);
  EXPECT_EQ(failed.output, "partial");
  EXPECT_EQ(failed.signal, 0);

  // A program that a signal ends (its own processor-time limit, say) says which.
  auto ended = run_sh("printf partial; kill -XCPU $$");
  EXPECT_FALSE(ended.success);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, SIGXCPU);
  EXPECT_EQ(ended.output, "partial");

  auto env = run("/usr/bin/env", {}, 10s, 1000);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->success);
  EXPECT_EQ(env->output, "");

  // Standard input is the null device; standard error goes nowhere.
  auto input = run_sh("cat; echo done; echo noise >&2");
  EXPECT_EQ(input.output, "done\n");
}

TEST(Helper, GivenInputIsReadFromItsStart) {
  // A sealed file whose place is at its end once written: the program still reads all of it.
  auto file = channel::sealed_file("input", "the whole document");
  ASSERT_TRUE(file) << file.error();
  Options options;
  options.input = file->get();
  for (int time = 0; time < 2; ++time) {
    auto out = run(fs::path("/bin/cat"), {}, 10s, 1000, {}, options);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->output, "the whole document") << time;
  }
}

TEST(Helper, GivenEnvironmentIsAllTheProgramSees) {
  // Its PATH keeps the folders that are there and pass the judgement: one that does not exist holds
  // nothing to find.
  auto env = run("/usr/bin/env", {}, 10s, 1000, {"PATH=/nonexistent/x:/usr/bin", "LANG=C"});
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->success);
  EXPECT_EQ(env->output, "PATH=/usr/bin\nLANG=C\n");
}

TEST(Helper, StandardErrorIsCapturedOnRequest) {
  Options keep_five{5, {}};
  auto short_cap = run(fs::path(kSh), {"-c", "printf out; printf 0123456789 >&2; exit 2"}, 10s, 100, {}, keep_five);
  ASSERT_TRUE(short_cap) << short_cap.error();
  EXPECT_EQ(short_cap->output, "out");
  EXPECT_EQ(short_cap->error, "01234");
  EXPECT_FALSE(short_cap->success);

  // Far more than a pipe holds: the rest is drained while the program runs, so it ends by itself.
  Options keep_default{kErrorCap, {}};
  auto flood = run(fs::path(kSh), {"-c", "head -c 3000000 /dev/zero | tr '\\0' x >&2; exit 1"}, 30s, 100, {},
                   keep_default);
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_FALSE(flood->timed_out);
  EXPECT_FALSE(flood->success);
  EXPECT_EQ(flood->error, std::string(kErrorCap, 'x'));

  // Without the request standard error still goes nowhere, whatever the program writes there.
  auto quiet = run_sh("echo noise >&2");
  EXPECT_EQ(quiet.error, "");
}

TEST(Helper, WorkingFolderOnRequest) {
  testkit::TempDir dir;
  auto here = run(fs::path("/bin/pwd"), {"-P"}, 10s, 1000, {}, Options{std::nullopt, dir.path()});
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here->output, fs::canonical(dir.path()).string() + "\n");
}

TEST(Helper, TimeLimitKillsTheProgram) {
  auto start = Clock::now();
  // The limit leaves a busy machine time to start the shell and print.
  auto out = run_sh("printf before; exec sleep 600", 5s);
  auto took = Clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.output, "before");
  // Our own kill at the deadline is no signal of the program's.
  EXPECT_EQ(out.signal, 0);
  EXPECT_GE(took, 5s);
  // Ended at the limit, not when the program would have: far inside its ten minutes on any machine.
  EXPECT_LT(took, 120s);
}

TEST(Helper, GrandchildHoldingTheOutputIsEnded) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    bool timed_out;
  } cases[] = {
      // The program leaves at once; the grandchild keeps the pipe open. The limit is far beyond what
      // a busy machine needs to start a shell, so only a wait for the grandchild could reach it.
      {"exits", "sleep 600 & echo $!; exit 0", 120s, false},
      // The program itself outlives the limit.
      {"times out", "sleep 600 & echo $!; sleep 600", 1s, true},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto out = run_sh(c.script, c.limit);
    EXPECT_LT(Clock::now() - start, 150s) << c.name;
    EXPECT_EQ(out.timed_out, c.timed_out) << c.name;
    pid_t grandchild = std::stoi(out.output);
    EXPECT_TRUE(testkit::process_ends_soon(grandchild)) << c.name;
  }
}

TEST(Helper, ProcessThatLeftTheGroupCannotHangTheCall) {
  // setsid takes the sleeping grandchild out of the program's group, so only the bounded wait for
  // the output ends the call.
  auto start = Clock::now();
  auto out = run_sh("/usr/bin/setsid sleep 600 & echo $!; exit 0", 120s);
  EXPECT_LT(Clock::now() - start, 120s);
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.success);
  pid_t escaped = std::stoi(out.output);
  if (!testkit::process_gone(escaped)) ::kill(escaped, SIGKILL);  // started by this test
}

TEST(Helper, PrivateDir) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "private";
  auto made = private_dir(dir);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(private_dir(dir));  // an existing private folder is accepted

  const std::string refused = dir.string() + " is not a private folder, so NOXEL will not use it";
  ::chmod(dir.c_str(), 0750);
  EXPECT_EQ(private_dir(dir).error(), refused);

  // A folder another user made first is refused with that user's name.
  if (::geteuid() == 0) {
    ::chmod(dir.c_str(), 0700);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(private_dir(dir).error(),
              dir.string() + " belongs to " + users::named(65534) + ", not to you, so Fernhive will not use it");
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  }

  fs::remove(dir);
  fs::create_directory(tmp / "real");
  fs::permissions(tmp / "real", fs::perms::owner_all);
  fs::create_directory_symlink(tmp / "real", dir);
  EXPECT_EQ(private_dir(dir).error(), refused);

  auto missing = private_dir(tmp / "absent" / "private");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (tmp / "absent" / "private").string() + ": No such file or directory (os error 2)");

  // The program's own folder is the one it named; none is used before it is named.
  const fs::path before = private_folder();
  set_private_folder({});
  EXPECT_EQ(private_dir().error(), "Fernhive's private folder is not named yet");
  set_private_folder(tmp / "named");
  auto named = private_dir();
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, tmp / "named");
  set_private_folder(before);
}

TEST(Helper, FilesLeftByEndedProcessesAreRemoved) {
  testkit::TempDir tmp;
  auto made = private_dir(tmp / "private");
  ASSERT_TRUE(made) << made.error();
  const fs::path dir = *made;
  // A process that left an input file and was killed before it could remove it.
  auto killed = spawn::start(spawn::Command{"/bin/sleep", {"1000"}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(killed) << killed.error();
  const pid_t killed_pid = killed->pid();
  const auto killed_mark = owner_mark(killed_pid);
  ASSERT_TRUE(killed_mark);
  const fs::path left_path = dir / ("in-" + *killed_mark + "-0.png");
  testkit::write_file(left_path, "picture");
  (void)killed->kill();
  ASSERT_TRUE(fs::exists(left_path));

  // Files of processes that run stay: this one's, and another's (a child standing in for another
  // Fernhive); so do names that are not input files, and what is not a regular file.
  const auto own_mark = owner_mark(::getpid());
  ASSERT_TRUE(own_mark);
  const fs::path own = dir / ("in-" + *own_mark + "-0.pdf");
  testkit::write_file(own, "%PDF");
  auto other = spawn::start(spawn::Command{"/bin/sleep", {"1000"}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(other) << other.error();
  const auto other_mark = owner_mark(other->pid());
  ASSERT_TRUE(other_mark);
  const fs::path others = dir / ("in-" + *other_mark + "-0.png");
  // This process's id with another start time: a process that had the id before and ended.
  const fs::path reused = dir / ("in-" + std::to_string(::getpid()) + "-1-0.png");
  for (const fs::path& file : {others, reused, dir / "noxel-ocr-0123456789abcdef", dir / "in-x-1-0.png"})
    testkit::write_file(file, "kept?");
  fs::create_directory(dir / ("in-" + std::to_string(killed_pid) + "-1-folder"));

  auto removed = remove_ended(dir);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(left_path));
  EXPECT_FALSE(fs::exists(reused));
  for (const fs::path& file : {own, others, dir / "noxel-ocr-0123456789abcdef", dir / "in-x-1-0.png"})
    EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_directory(dir / ("in-" + std::to_string(killed_pid) + "-1-folder")));
}

}  // namespace
}  // namespace noxel_core::helper
