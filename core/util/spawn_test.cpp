#include "util/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/processes.hpp"
#include "testkit/tempdir.hpp"

// The way new processes are asked to close what they were not given: 0 the first way (the
// kernel's close_range), 1 by their descriptor folder's list, 2 every number (see spawn.cpp).
namespace {
int close_way_asked = 0;
}  // namespace
extern "C" int noxel_spawn_close_way() { return close_way_asked; }
// Whether new processes are asked to run their program as a kernel without execveat(2) does.
namespace {
bool without_execveat = false;
}  // namespace
extern "C" int noxel_spawn_without_execveat() { return without_execveat ? 1 : 0; }

namespace noxel_core::spawn {
namespace {

using namespace std::chrono_literals;

// Whether the process behind `pidfd` ends before a generous deadline: it is watched for the event,
// never timed.
bool ends(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  for (int round = 0; round < 120; ++round) {
    const int r = ::poll(&ended, 1, 1000);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads one line (at most 63 bytes) from `fd`; what came before the line feed, or what came
// before the end.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 63 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Command shell(const std::string& script) {
  return Command{"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, {}, Stream::null(), Stream::pipe(),
                 Stream::pipe()};
}

TEST(Spawn, EnvironmentFolderAndStreams) {
  testkit::TempDir tmp;
  Command command = shell("echo \"$A\"; pwd; cat; echo oops >&2; exit 3");
  command.environment.push_back("A=given");
  command.folder = tmp.path();
  command.input = Stream::pipe();  // `run` gives an empty input
  auto ran = run(command, Capture{});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "given\n" + tmp.path().string() + "\n");
  EXPECT_EQ(ran->error, "oops\n");
  EXPECT_FALSE(ran->succeeded());
  EXPECT_TRUE(WIFEXITED(ran->status));
  EXPECT_EQ(WEXITSTATUS(ran->status), 3);

  // Nothing but the given environment; the null device where no pipe was asked for.
  Command env;
  env.program = "/usr/bin/env";
  env.environment = {"ONLY=this"};
  env.output = Stream::pipe();
  ran = run(env, Capture{});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "ONLY=this\n");
  EXPECT_EQ(ran->error, "");
  EXPECT_TRUE(ran->succeeded());
}

TEST(Spawn, CannotStart) {
  testkit::TempDir tmp;
  Command missing_folder = shell("true");
  missing_folder.folder = tmp / "nowhere";
  Command missing_program;
  missing_program.program = tmp / "no-program";
  for (const Command& command : {missing_program, missing_folder}) {
    auto ran = run(command, Capture{});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "No such file or directory (os error 2)");
  }
}

TEST(Spawn, CapsOnBothStreams) {
  struct Case {
    std::string name;
    std::string script;
    bool stop_past_cap;
    std::size_t output, error;
    bool past;
    bool succeeded;
  } cases[] = {
      {"under the caps", "head -c 10 /dev/zero; head -c 5 /dev/zero >&2", false, 10, 5, false, true},
      {"dropped past the caps", "head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2", false, 10, 5, true, true},
      // Stopped at the first byte past the cap: the program is killed, not left to finish.
      {"stopped past the cap", "head -c 11 /dev/zero; sleep 600", true, 10, 0, true, false},
  };
  for (const auto& c : cases) {
    Capture capture;
    capture.output_cap = 10;
    capture.error_cap = 5;
    capture.stop_past_cap = c.stop_past_cap;
    auto start = std::chrono::steady_clock::now();
    auto ran = run(shell(c.script), capture);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s) << c.name;
    EXPECT_EQ(ran->output, std::string(c.output, '\0')) << c.name;
    EXPECT_EQ(ran->error, std::string(c.error, '\0')) << c.name;
    EXPECT_EQ(ran->output_past_cap, c.past) << c.name;
    EXPECT_EQ(ran->succeeded(), c.succeeded) << c.name;
    EXPECT_FALSE(ran->timed_out) << c.name;
  }
}

TEST(Spawn, DeadlineEndsTheWholeGroup) {
  Capture capture;
  capture.limit = 300ms;
  auto ran = run(shell("sleep 60 & echo $!; exec sleep 60"), capture);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_FALSE(ran->succeeded());
  EXPECT_TRUE(WIFSIGNALED(ran->status));
  EXPECT_TRUE(testkit::process_ends_soon(std::stoi(ran->output)));
}

// A child that is still running when the quitting switch is thrown is ended at once, with what it
// started: the program's stop does not wait for a helper's time limit (here far beyond any test).
TEST(Spawn, TheQuittingSwitchEndsTheWholeGroup) {
  testkit::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  quitting::Switch quit;
  Capture capture;
  capture.limit = std::chrono::hours(1);
  capture.quit = &quit;
  std::thread thrower([&] {
    // Thrown once the child runs, so that the switch is what ends it.
    for (int round = 0; round < 120'000 && ::access(started.c_str(), F_OK) != 0; ++round)
      std::this_thread::sleep_for(1ms);
    quit.now();
  });
  auto ran = run(shell("sleep 600 & echo $!; : > '" + started + "'; exec sleep 600"), capture);
  thrower.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->quit);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_FALSE(ran->succeeded());
  EXPECT_TRUE(testkit::process_ends_soon(std::stoi(ran->output)));

  // Already thrown: a child is ended as soon as it has started.
  auto late = run(shell("exec sleep 600"), capture);
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->quit);
}

TEST(Spawn, StartedChildWithInputAndALogFile) {
  testkit::TempDir tmp;
  const fs::path log = tmp / "log";
  fd::Fd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.ok());
  Command command{"/bin/sh", {"-c", "cat; echo to-error >&2"}, {}, {}, Stream::pipe(), Stream::to(file.get()),
                  Stream::to(file.get())};
  auto child = start(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());  // leads a group of its own
  ASSERT_TRUE(fd::write_all(child->input().get(), "from-input\n"));
  child->input().reset();
  const int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(child->ended());
  EXPECT_EQ(child->pid(), 0);
  EXPECT_EQ(testkit::read_file(log), "from-input\nto-error\n");
}

TEST(Spawn, DroppingAChildEndsItsGroup) {
  pid_t grandchild = 0;
  {
    auto child = start(shell("sleep 60 & echo $!; sleep 60"));
    ASSERT_TRUE(child) << child.error();
    char digits[32] = {};
    for (std::size_t got = 0; got == 0 || digits[got - 1] != '\n';) {
      ssize_t n = ::read(child->output().get(), digits + got, sizeof digits - 1 - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    grandchild = std::stoi(digits);
    EXPECT_FALSE(child->ended());
    EXPECT_TRUE(child->signal(0));
  }
  EXPECT_TRUE(testkit::process_ends_soon(grandchild));
}

TEST(Spawn, DetachedChildIsReapedAndWhatItStartedRunsOn) {
  testkit::TempDir tmp;
  const auto log = tmp.path() / "grandchild";
  fd::Fd out = fd::open_nofollow(log, O_WRONLY | O_CREAT | O_TRUNC).value();
  Command command = shell("sleep 60 & echo $!; exit 7");
  command.output = Stream::to(out.get());
  command.error = Stream::null();
  auto started = start_detached(command);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->get(), 7);
  const pid_t grandchild = std::stoi(testkit::read_file(log));
  EXPECT_EQ(::kill(grandchild, 0), 0) << "what the child started is not killed with it";
  EXPECT_EQ(::getsid(grandchild), ::getpgid(grandchild)) << "a session of its own";
  EXPECT_NE(::getsid(grandchild), ::getsid(0));
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(testkit::process_ends_soon(grandchild));

  // A signal's end reads as 128 and its number; a pipe nobody would read is refused.
  Command signalled = shell("kill -TERM $$");
  signalled.output = signalled.error = Stream::null();
  auto killed = start_detached(signalled);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->get(), 128 + SIGTERM);
  EXPECT_FALSE(start_detached(shell("true")));
  Command absent = signalled;
  absent.program = "/nonexistent/program";
  auto missing = start_detached(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, ChildEndsWhenTheProcessThatStartedItIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent to be killed: starts a long child, says its id, and waits to be killed.
    auto child = start(Command{"/bin/sleep", {"1000"}, {}, {}, Stream::null(), Stream::null(), Stream::null()});
    const std::string id = child ? std::to_string(child->pid()) + "\n" : "0\n";
    if (!fd::write_all(report[1], id)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  const fd::Fd from_parent(report[0]);
  const pid_t child = std::stoi("0" + read_line(from_parent.get()));
  ASSERT_GT(child, 0);
  const fd::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(pidfd.ok());
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  const bool ended = ends(pidfd.get());
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child ran on after its parent was killed";
}

// A child whose end this side cannot hear (the kernel reaps it at once while SIGCHLD is ignored)
// never reads as one that ended well.
TEST(Spawn, AnEndNotHeardIsNoSuccess) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    ::signal(SIGCHLD, SIG_IGN);
    auto ran = run(Command{"/bin/sh", {"-c", "exit 3"}, {}, {}, Stream::null(), Stream::pipe(), Stream::null()},
                   Capture{});
    ::_exit(!ran ? 2 : ran->succeeded() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unheard end read as a success; 2: the child did not start";
}

TEST(Spawn, ChildOutlivesTheThreadThatStartedIt) {
  Child child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = static_cast<pid_t>(::gettid());
    auto started = start(Command{"/bin/sh", {"-c", "read line; echo \"$line\""}, {}, {}, Stream::pipe(),
                                 Stream::pipe(), Stream::null()});
    if (started) child = std::move(*started);
  }).join();
  ASSERT_GT(child.pid(), 0);
  // The thread is gone from the process once its directory is: by then the kernel has told its
  // children whatever it tells them when their parent thread ends.
  const std::string task = "/proc/self/task/" + std::to_string(thread_id);
  for (int round = 0; round < 6000 && ::access(task.c_str(), F_OK) == 0; ++round)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(::access(task.c_str(), F_OK), 0);
  ASSERT_TRUE(fd::write_all(child.input().get(), "still here\n"));
  child.input().reset();
  EXPECT_EQ(read_line(child.output().get()), "still here");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every child starts with only the descriptors it is given: a socket, a file and a pipe of ours
// opened without close-on-exec stay ours, whichever way the child closes them (each is tried, as
// on a kernel that lacks the ways before it), whether it is watched or runs on by itself. The
// listing shows the child's three streams and the folder it lists (the lowest free number).
TEST(Spawn, AChildGetsOnlyTheDescriptorsItIsGiven) {
  testkit::TempDir tmp;
  const fd::Fd file(::open((tmp / "held").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  const fd::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const fd::Fd pipe_read(ends[0]), pipe_write(ends[1]);
  ASSERT_TRUE(file.ok() && socket.ok());
  for (const int fd : {file.get(), socket.get(), pipe_read.get(), pipe_write.get()})
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const std::string only_given = "0\n1\n2\n3\n";
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    close_way_asked = way;
    auto listed = run(Command{"/bin/ls", {"/proc/self/fd"}, {}, {}, Stream::null(), Stream::pipe(), Stream::null()},
                      Capture{});
    close_way_asked = 0;
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->succeeded());
    EXPECT_EQ(listed->output, only_given);
  }
  const fs::path log = tmp / "listed";
  const fd::Fd out = fd::open_nofollow(log, O_WRONLY | O_CREAT | O_EXCL).value();
  auto detached = start_detached(
      Command{"/bin/ls", {"/proc/self/fd"}, {}, {}, Stream::null(), Stream::to(out.get()), Stream::null()});
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_EQ(detached->get(), 0);
  EXPECT_EQ(testkit::read_file(log), only_given);
}

// The child runs the file that was judged when the start opened it, by its descriptor: on a kernel
// with execveat and on one without (by the descriptor's name), a script (whose interpreter reads it
// by that name) and a compiled program alike, and it holds nothing more than its streams.
TEST(Spawn, TheProgramRunsFromItsDescriptorWithOrWithoutExecveat) {
  testkit::TempDir tmp;
  const fs::path script = tmp / "script";
  testkit::write_file(script, "#!/bin/sh\necho \"script $1\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name);
    without_execveat = by_name;
    auto ran = run(Command{script, {"ran"}, {}, {}, Stream::null(), Stream::pipe(), Stream::null()}, Capture{});
    auto listed = run(Command{"/bin/ls", {"/proc/self/fd"}, {}, {}, Stream::null(), Stream::pipe(), Stream::null()},
                      Capture{});
    without_execveat = false;
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, "script ran\n");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->output, "0\n1\n2\n3\n");
  }
}

}  // namespace
}  // namespace noxel_core::spawn
