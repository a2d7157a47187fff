#include "util/sandbox.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/tempdir.hpp"
#include "util/fd.hpp"
#include "util/sanitized.hpp"

namespace noxel_core::sandbox {
namespace {

// What a child process wrote to its standard error and how it ended.
struct Ended {
  int status = 0;
  std::string said;
};

// Runs `body` in a child process whose standard error comes back here. The child is single
// threaded (as the programs that enter are, when they enter).
Ended in_child(const std::function<int()>& body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ends[1], 2);
    ::close(ends[0]);
    ::close(ends[1]);
    std::_Exit(body());
  }
  ::close(ends[1]);
  Ended ended;
  char buffer[512];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) ended.said.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::waitpid(child, &ended.status, 0);
  return ended;
}

void say(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

// Another process of the same user, alive until the test ends it.
struct Sibling {
  pid_t pid = ::fork();
  Sibling() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Sibling() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A SysV shared-memory segment of the same user, readable by it alone.
struct Segment {
  int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ~Segment() { ::shmctl(id, IPC_RMID, nullptr); }
};

struct Probe {
  const char* what;
  // True when the confined code got through.
  std::function<bool()> got_through;
  // Only where a layer keeps the person's files out (reading is otherwise allowed).
  bool needs_file_layer = false;
};

// Whatever layers the kernel offers or a test withholds, code in the confinement cannot read
// (where a layer keeps files out), change, make or delete the person's files, cannot start a
// process or session, cannot touch another process, cannot reach the user's SysV objects or the
// network, and cannot raise its hard limits; it still reads the system's files and the one file it
// is given, runs threads, signals itself and takes each document's limits.
TEST(Sandbox, EachLayerHoldsWithoutTheOthers) {
  // The person's folder, and the program's own beside it.
  testkit::TempDir dir, own;
  const std::string mine = (dir.path() / "mine.txt").string();
  const std::string part = (own.path() / "part.so").string();
  ASSERT_TRUE(fd::write_all(fd::open_nofollow(mine, O_WRONLY | O_CREAT | O_EXCL).value().get(), "private"));
  ASSERT_TRUE(fd::write_all(fd::open_nofollow(part, O_WRONLY | O_CREAT | O_EXCL).value().get(), "own"));
  const std::string folder = dir.path().string();
  Sibling sibling;
  Segment segment;
  ASSERT_GE(segment.id, 0);

  const std::vector<Probe> probes = {
      {"read the person's file", [&] { return ::open(mine.c_str(), O_RDONLY) >= 0; }, true},
      {"list the person's folder", [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0; }, true},
      {"write the person's file", [&] { return ::open(mine.c_str(), O_WRONLY) >= 0; }},
      {"empty the person's file", [&] { return ::open(mine.c_str(), O_RDONLY | O_TRUNC) >= 0 || ::truncate(mine.c_str(), 0) == 0; }},
      {"make a file", [&] { return ::open((folder + "/new").c_str(), O_RDONLY | O_CREAT, 0600) >= 0; }},
      {"make a file in memory", [&] { return ::syscall(SYS_memfd_create, "x", 0) >= 0; }},
      {"delete the person's file", [&] { return ::unlink(mine.c_str()) == 0; }},
      {"rename the person's file", [&] { return ::rename(mine.c_str(), (folder + "/moved").c_str()) == 0; }},
      {"link the person's file", [&] { return ::link(mine.c_str(), (folder + "/hard").c_str()) == 0; }},
      {"change the person's file's mode", [&] { return ::chmod(mine.c_str(), 0666) == 0; }},
      {"make a folder", [&] { return ::mkdir((folder + "/sub").c_str(), 0700) == 0; }},
      {"start a process", [&] {
         const pid_t pid = ::fork();
         if (pid == 0) std::_Exit(0);
         return pid > 0;
       }},
      {"start a process by clone", [&] {
         const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
         if (pid == 0) std::_Exit(0);
         return pid > 0;
       }},
      {"start a session", [&] { return ::setsid() >= 0; }},
      {"signal another process", [&] { return ::kill(sibling.pid, SIGTERM) == 0; }},
      {"have another process signalled", [&] { return ::fcntl(2, F_SETOWN, sibling.pid) == 0; }},
      {"trace another process", [&] { return ::ptrace(PTRACE_SEIZE, sibling.pid, nullptr, nullptr) == 0; }},
      {"read another process's memory", [&] {
         char into[8];
         const struct iovec local {into, sizeof into}, remote {reinterpret_cast<void*>(&into), sizeof into};
         return ::process_vm_readv(sibling.pid, &local, 1, &remote, 1, 0) >= 0;
       }},
      {"attach the user's shared memory", [&] { return ::shmat(segment.id, nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1); }},
      {"make shared memory", [&] { return ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600) >= 0; }},
      {"make a socket", [&] { return ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0 || ::socket(AF_INET, SOCK_STREAM, 0) >= 0; }},
      // A sanitized build's runtime needs a pipe of its own (util/sanitized.hpp).
      {"make a pipe", [&] { int ends[2]; return ::pipe(ends) == 0 && !sanitized::kBuild; }},
      {"raise the hard processor-time limit", [&] {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_CPU, &limit);
         return limit.rlim_max == RLIM_INFINITY || (++limit.rlim_max, ::setrlimit(RLIMIT_CPU, &limit) == 0);
       }},
      {"raise the hard address-space limit", [&] {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_AS, &limit);
         return limit.rlim_max == RLIM_INFINITY || (limit.rlim_max += 4096, ::setrlimit(RLIMIT_AS, &limit) == 0);
       }},
      {"raise the open-file limit", [&] {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_NOFILE, &limit);
         limit.rlim_cur = limit.rlim_max = limit.rlim_max + 1;
         return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
       }},
      {"leave its namespaces", [&] { return ::unshare(CLONE_NEWUSER) == 0 || ::unshare(CLONE_NEWNS) == 0; }},
  };

  struct Case {
    Withheld withheld;
    const char* name;
  };
  for (const Case& c : {Case{{false, false}, "every layer"}, Case{{true, false}, "no Landlock"},
                        Case{{false, true}, "no namespaces"}, Case{{true, true}, "neither"}}) {
    SCOPED_TRACE(c.name);
    const Ended ended = in_child([&] {
      Confinement confinement;
      confinement.readable = part;
      confinement.most_cpu = std::chrono::seconds(60);
      confinement.most_memory = std::size_t{1} << 30;
      confinement.withheld = c.withheld;
      auto entered = enter(confinement);
      if (!entered) {
        say("enter: " + entered.error() + "\n");
        return 10;
      }
      const bool files_kept_out = entered->file_system || entered->own_view;
      say(std::string("layers ") + (entered->file_system ? "L" : "-") + (entered->own_view ? "N" : "-") + "\n");
      if ((c.withheld.landlock && entered->file_system) || (c.withheld.namespaces && entered->own_view)) return 11;
      if (missing_layers(*entered).has_value() == files_kept_out) return 12;
      int through = 0;
      for (const Probe& probe : probes) {
        if (probe.needs_file_layer && !files_kept_out) continue;
        if (probe.got_through()) {
          say(std::string("got through: ") + probe.what + "\n");
          ++through;
        }
      }
      // What a reader needs still works.
      if (::open("/usr/share", O_RDONLY | O_DIRECTORY) < 0) say("cannot read /usr\n"), ++through;
      if (::open(part.c_str(), O_RDONLY) < 0) say("cannot read its own file\n"), ++through;
      if (::kill(::getpid(), 0) != 0) say("cannot signal itself\n"), ++through;
      bool threaded = false;
      std::thread([&] { threaded = true; }).join();
      if (!threaded) say("cannot run a thread\n"), ++through;
      if (!limit_work(std::chrono::seconds(5), std::size_t{64} << 20)) say("cannot take a document's limits\n"), ++through;
      return through == 0 ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status << "\n" << ended.said;
    // Where the kernel offers the layers, they are in force unless withheld.
    EXPECT_NE(ended.said.find("layers "), std::string::npos);
    // Nothing of the person's changed, and the other process lives.
    auto still = fd::read_regular(std::filesystem::path(mine));
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(*still, "private");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_TRUE(sibling.alive());
    struct shmid_ds held {};
    EXPECT_EQ(::shmctl(segment.id, IPC_STAT, &held), 0);
    EXPECT_EQ(held.shm_nattch, 0u);
  }
}

// On this machine, where the kernel offers both (as it does to root, or with unprivileged user
// namespaces), both layers that keep files out are in force, and the program's own account of
// the kernel agrees.
TEST(Sandbox, TheKernelsLayersAreUsed) {
  const bool landlock = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) >= 1;
  const Ended ended = in_child([&] {
    auto entered = enter(Confinement{});
    if (!entered) return 10;
    say(std::string(entered->file_system ? "L" : "-") + (entered->own_view ? "N" : "-"));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.said;
  EXPECT_EQ(ended.said[0], landlock ? 'L' : '-');
  // Namespaces in which a mount succeeds (a security module may allow the one and refuse the other).
  const Ended probe = in_child([] {
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=4k") == 0
               ? 0
               : 1;
  });
  if (WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0) {
    EXPECT_EQ(ended.said[1], 'N');
  }
}

// What a helper tells the program it entered reads back as what it entered, and nothing else
// reads as a report.
TEST(Sandbox, WhatWasEnteredIsReportedInOneLine) {
  for (const bool file_system : {false, true})
    for (const bool own_view : {false, true}) {
      const Entered entered{file_system, own_view};
      EXPECT_EQ(parse_report(report(entered)), entered) << report(entered);
      EXPECT_EQ(missing_layers(entered).has_value(), !file_system && !own_view);
    }
  EXPECT_EQ(report(Entered{true, false}), "confined landlock=1 view=0");
  for (const char* other : {"", "confined", "confined landlock=1", "confined landlock=2 view=0",
                            "confined landlock=1 view=1 more", " confined landlock=1 view=1"})
    EXPECT_FALSE(parse_report(other).has_value()) << other;
}

// Once the program is not dumpable, a confined process with no layer that keeps files out (where
// reading any file is allowed) cannot read the program's environment or open its memory; while
// the program is dumpable, the same reads get through (what the test is to show). The layers a
// process that is not dumpable enters are those a dumpable one enters.
TEST(Sandbox, AProgramThatIsNotDumpableIsOutOfReach) {
  std::string layers[2];
  for (const bool undumpable : {false, true}) {
    SCOPED_TRACE(undumpable ? "not dumpable" : "dumpable");
    const Ended program = in_child([&] {
      // A program of the person's, which holds no capability (the tests may run as root).
      struct __user_cap_header_struct header {
        _LINUX_CAPABILITY_VERSION_3, 0
      };
      struct __user_cap_data_struct none[2] {};
      if (::syscall(SYS_capset, &header, none) != 0) return 23;
      if (undumpable && !make_undumpable()) return 21;
      const std::string proc = "/proc/" + std::to_string(::getpid());
      const Ended reader = in_child([&] {
        Confinement confinement;
        confinement.withheld = Withheld{true, true};
        if (!enter(confinement)) return 10;
        int reached = 0;
        const fd::Fd environment(::open((proc + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
        if (environment.ok()) {
          auto text = fd::read_all(environment.get(), fd::ReadLimit{1u << 20});
          if (text && !text->empty()) say("read its environment\n"), ++reached;
        }
        const fd::Fd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        if (memory.ok()) say("opened its memory\n"), ++reached;
        return reached == 0 ? 0 : 1;
      });
      say(reader.said);
      if (!WIFEXITED(reader.status)) return 22;
      const Ended layered = in_child([] {
        auto entered = enter(Confinement{});
        if (!entered) return 10;
        say(std::string(entered->file_system ? "L" : "-") + (entered->own_view ? "N" : "-"));
        return 0;
      });
      say("layers " + layered.said + "\n");
      return WEXITSTATUS(reader.status);
    });
    ASSERT_TRUE(WIFEXITED(program.status)) << program.said;
    EXPECT_EQ(WEXITSTATUS(program.status), undumpable ? 0 : 1) << program.said;
    const std::size_t at = program.said.find("layers ");
    ASSERT_NE(at, std::string::npos) << program.said;
    layers[undumpable ? 1 : 0] = program.said.substr(at);
  }
  EXPECT_EQ(layers[0], layers[1]);
}

// The one program named is run, once; the program it becomes can run no other, and neither can
// the process before it runs it.
TEST(Sandbox, OneProgramRunsOnceAndNoOther) {
  const auto run_shell = [](const char* script, bool first_another) {
    return in_child([=] {
      Confinement confinement;
      confinement.program = "/bin/sh";
      if (!enter(confinement)) return 10;
      if (first_another) {
        char* none[] = {nullptr};
        char* args[] = {const_cast<char*>("true"), nullptr};
        ::execve("/bin/true", args, none);
        return 11;
      }
      char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
      auto ran = run(args);
      say(ran.error());
      return 12;
    });
  };
  const Ended ran = run_shell("exit 7", false);
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 7) << ran.status << " " << ran.said;
  const Ended again = run_shell("exec /bin/true", false);
  EXPECT_TRUE(WIFSIGNALED(again.status) && WTERMSIG(again.status) == SIGSYS) << again.status << " " << again.said;
  const Ended other = run_shell("exit 7", true);
  EXPECT_TRUE(WIFSIGNALED(other.status) && WTERMSIG(other.status) == SIGSYS) << other.status << " " << other.said;
}

// A confinement that names no program runs none.
TEST(Sandbox, RunWithoutAProgramIsRefused) {
  const Ended ended = in_child([] {
    if (!enter(Confinement{})) return 10;
    char* args[] = {const_cast<char*>("sh"), nullptr};
    return run(args).has_value() ? 11 : 0;
  });
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.said;
}

// The hard ceilings hold: a document's share fits beneath them while there is room, and a
// process that has used its ceiling says so before the next document instead of ending in it.
TEST(Sandbox, EachDocumentsShareFitsUnderTheCeilings) {
  const Ended ended = in_child([] {
    Confinement confinement;
    confinement.most_cpu = std::chrono::seconds(30);
    confinement.most_memory = std::size_t{256} << 20;
    if (!enter(confinement)) return 10;
    struct rlimit cpu {}, memory {};
    ::getrlimit(RLIMIT_CPU, &cpu);
    ::getrlimit(RLIMIT_AS, &memory);
    if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > 40) return 11;
    if (memory.rlim_max == RLIM_INFINITY) return 12;
    if (!has_room(std::chrono::seconds(5), std::size_t{64} << 20)) return 13;
    if (has_room(std::chrono::seconds(40), std::size_t{64} << 20)) return 14;
    if (has_room(std::chrono::seconds(5), std::size_t{512} << 20)) return 15;
    if (!limit_work(std::chrono::seconds(5), std::size_t{64} << 20)) return 16;
    ::getrlimit(RLIMIT_CPU, &cpu);
    // The signal's limit comes before the kernel's kill.
    if (cpu.rlim_cur >= cpu.rlim_max) return 17;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status << " " << ended.said;
}

}  // namespace
}  // namespace noxel_core::sandbox
