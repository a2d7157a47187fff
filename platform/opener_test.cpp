/*
 * Runs the desktop opener against a shell script planted as xdg-open in a temporary folder, so
 * that what a child process was given can be read back from disk. The script leaves a record file;
 * the tests poll for it, parse it into an OpenerCall and compare its arguments and environment,
 * then watch /proc until the child is gone. The helpers that filter the environment, search PATH
 * and choose a bus are tested on their own with small tables. Tests of watched opens replace the
 * script with one that exits at once or blocks.
 */
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/tempdir.hpp"

namespace noxel_platform::opener {
namespace {

// A stand-in for xdg-open that writes its process id, arguments and environment to
// `out`/call-{pid}, then exits.
void plant_fake_opener(const fs::path& folder, const fs::path& out) {
  fs::create_directories(folder);
  fs::path program = folder / "xdg-open";
  // The record is written under a .tmp name and then renamed within the same folder, so a polling
  // reader finds it either absent or complete. `$$` is the process id of the script's own shell,
  // which is the child that has to be reaped later.
  testkit::write_file(program, "#!/bin/sh\n"
                               "f=\"" + out.string() + "/call-$$\"\n"
                               "{ echo \"pid=$$\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
                               "env | sed 's/^/env=/'; } > \"$f.tmp\"\n"
                               "mv \"$f.tmp\" \"$f\"\n");
  // Without the execute bit the PATH search passes the file over, as the "plain" folder in the
  // path test shows.
  fs::permissions(program, fs::perms::owner_all);
}

struct OpenerCall {
  // Kept as text, since it is only pasted into a /proc path.
  std::string pid;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Waits (up to two minutes, for a busy machine) for the one call the fake wrote.
std::optional<OpenerCall> wait_for_opener_call(const fs::path& out) {
  // 12000 rounds of 10 ms are 120 seconds of sleep; the usual wait ends at the first round that
  // sees a record.
  for (int i = 0; i < 12000; ++i) {
    for (const auto& entry : fs::directory_iterator(out)) {
      std::string name = entry.path().filename().string();
      // With process id 812, "call-812.tmp" is a record still being written and "call-812" the
      // finished one.
      if (!name.starts_with("call-") || name.ends_with(".tmp")) continue;
      OpenerCall call;
      std::string text = testkit::read_file(entry.path());
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline is taken whole and ends the loop. For "pid=7\narg=a" the
        // first newline is at 5, so `at` becomes 6; the next search finds none, the line is
        // "arg=a" and `at` becomes 11, the size.
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.starts_with("pid=")) call.pid = line.substr(4);
        if (line.starts_with("arg=")) call.args.push_back(line.substr(4));
        // The script puts a four-character prefix before each value, so an argument "env=x"
        // arrives as "arg=env=x" and is still filed as an argument.
        if (line.starts_with("env=")) call.env.push_back(line.substr(4));
      }
      // The first finished record in directory order wins, and that order is unspecified, so a
      // caller that needs a particular call must see to it that there is just one.
      return call;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Whether the process has left the process table (reaped, not a zombie) within two minutes.
bool opener_reaped_soon(const std::string& pid) {
  for (int i = 0; i < 12000; ++i) {
    struct stat info {};
    // A zombie keeps its folder under /proc until its parent collects the status, so a failing
    // stat shows more than that the process has ended.
    if (::stat(("/proc/" + pid).c_str(), &info) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool opener_has_entry(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The "=" belongs to the match: without it, looking for "HOME" would also accept "HOMEPAGE=x".
    if (e.starts_with(std::string(name) + "=")) return true;
  }
  return false;
}

// The refused entries probe the edges of the name match: "PATHX" extends an allowed name,
// "MYXDG_THING" has the XDG part in the wrong place, "HOME" has no "=", and "=PATH" has an empty
// name. As `expected` is filled in input order, the comparison also holds the filter to keeping
// that order.
TEST(OpenerEnvironment, KeepsOnlyThePathHomeDisplayBusAndXdgVariables) {
  struct Case {
    std::string entry;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"PATH=/usr/bin", true},
      {"HOME=/home/p", true},
      {"DISPLAY=:0", true},
      {"WAYLAND_DISPLAY=wayland-0", true},
      {"XAUTHORITY=/run/x", true},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus", true},
      {"XDG_RUNTIME_DIR=/run/user/1", true},
      {"XDG_CURRENT_DESKTOP=GNOME", true},
      {"LANG=en_GB.UTF-8", true},
      {"OPENAI_API_KEY=abc", false},
      {"LD_PRELOAD=/tmp/x.so", false},
      {"BROWSER=/tmp/evil", false},
      {"PATHX=/tmp", false},
      {"MYXDG_THING=1", false},
      {"HOME", false},
      {"=PATH", false},
  };
  std::vector<std::string> env;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    env.push_back(c.entry);
    if (c.kept) expected.push_back(c.entry);
  }
  EXPECT_EQ(allowed_environment(env), expected);
}

TEST(OpenerPath, FindsTheFirstExecutableInAnAbsoluteFolder) {
  testkit::TempDir dir;
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  // A folder with the program's name usually has its execute bits set, so a search that looked at
  // the bits alone would take it for the program.
  fs::create_directories(dir / "folder/xdg-open");
  testkit::write_file(dir / "plain/xdg-open", "#!/bin/sh\n");  // not executable
  for (const char* where : {"first", "second"}) {
    testkit::write_file(dir / where / "xdg-open", "#!/bin/sh\n");
    fs::permissions(dir / where / "xdg-open", fs::perms::owner_all);
  }
  std::string d = dir.path().string();
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  // The first case lists "second" before "first", so the order in PATH decides and not the names;
  // "plain" comes before both and is skipped for its missing execute bit.
  const std::vector<Case> cases = {
      {"PATH=" + d + "/plain:" + d + "/second:" + d + "/first", dir / "second/xdg-open"},
      {"PATH=" + d + "/folder:" + d + "/first", dir / "first/xdg-open"},
      {"PATH=:.:first:" + d + "/nowhere", std::nullopt},  // empty and relative folders are passed over
      {"PATH=", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {c.path};
    EXPECT_EQ(find_on_path("xdg-open", env), c.found) << c.path;
  }
  // A relative folder never counts, even when it is the working folder and holds the program.
  auto here = fs::current_path();
  // From here "." does hold an executable xdg-open, so an empty result can only come from the
  // folder being relative.
  fs::current_path(dir / "first");
  std::vector<std::string> relative = {"PATH=."};
  EXPECT_EQ(find_on_path("xdg-open", relative), std::nullopt);
  // The working folder belongs to the whole process and this one goes away with `dir`, so later
  // tests must not inherit it. The check above is an EXPECT, which lets this line run even when it
  // fails.
  fs::current_path(here);
}

TEST(OpenerBus, TakesTheAddressElseTheRuntimeSocket) {
  testkit::TempDir dir;
  EXPECT_EQ(session_bus(std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=/x"}), "unix:path=/x");
  // The runtime folder exists but holds no "bus" socket, so the result is none and not a path
  // built on a guess.
  EXPECT_EQ(session_bus(std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir.path().string()}), std::nullopt);
  EXPECT_EQ(session_bus(std::vector<std::string>{}), std::nullopt);
}

class DesktopOpening : public ::testing::Test {
 protected:
  // Declared before `bin` and `out`, whose initialisers use it. GoogleTest builds a new fixture
  // for each test, so records of one test are not seen by another.
  testkit::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path out = dir / "out";

  void SetUp() override {
    // Must exist before the script runs, as a shell redirection creates no folders, and before the
    // first poll, as directory_iterator throws on a missing one.
    fs::create_directories(out);
    plant_fake_opener(bin, out);
  }

  std::vector<std::string> environment() const {
    // The planted folder comes first so that its xdg-open wins; the system folders follow because
    // the script itself needs env, sed and mv. SECRET_TOKEN is the probe for the filter: it should
    // reach the child only under Environment::Own.
    return {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + dir.path().string(), "SECRET_TOKEN=abc",
            "DISPLAY=:9",
            // A bus nobody listens on, so reveal falls back.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  }
};

TEST_F(DesktopOpening, OpensTheTargetWithTheAllowListAndReapsTheChild) {
  DesktopOpener opener(environment());
  ASSERT_TRUE(opener.open("https://example.org/a b"));
  auto call = wait_for_opener_call(out);
  ASSERT_TRUE(call);
  // The space in the target shows that it travels as one argument and is not split by a shell on
  // the way.
  EXPECT_EQ(call->args, std::vector<std::string>{"https://example.org/a b"});
  EXPECT_TRUE(opener_has_entry(call->env, "DISPLAY"));
  EXPECT_TRUE(opener_has_entry(call->env, "HOME"));
  EXPECT_FALSE(opener_has_entry(call->env, "SECRET_TOKEN"));
  EXPECT_TRUE(opener_reaped_soon(call->pid));
}

TEST_F(DesktopOpening, KeepsTheOwnEnvironmentWhenAsked) {
  DesktopOpener opener(environment());
  ASSERT_TRUE(opener.open("http://127.0.0.1:1/t/", Environment::Own));
  auto call = wait_for_opener_call(out);
  ASSERT_TRUE(call);
  EXPECT_TRUE(opener_has_entry(call->env, "SECRET_TOKEN"));
  EXPECT_TRUE(opener_reaped_soon(call->pid));
}

TEST_F(DesktopOpening, RevealWithoutAFileManagerOpensTheParentFolder) {
  DesktopOpener opener(environment());
  // Neither "exports" nor the report is ever created, so the parent folder is worked out from the
  // path alone.
  ASSERT_TRUE(opener.reveal(dir / "exports/report.pdf"));
  auto call = wait_for_opener_call(out);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, std::vector<std::string>{(dir / "exports").string()});
}

TEST_F(DesktopOpening, ADesktopIsADisplayOfX11OrWayland) {
  // A display variable with an empty value counts as no display, and a bus address or a session
  // type does not stand in for one.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"DISPLAY=:0"}, true},
      {{"WAYLAND_DISPLAY=wayland-0"}, true},
      {{"DISPLAY=", "WAYLAND_DISPLAY="}, false},
      {{"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus", "XDG_SESSION_TYPE=tty"}, false},
  };
  for (const auto& [env, desktop] : cases) EXPECT_EQ(DesktopOpener(env).has_desktop(), desktop) << env.front();
}

TEST_F(DesktopOpening, RevealWithoutADesktopOrAFileManagerSaysSoAndOpensNothing) {
  std::vector<std::string> headless = environment();
  // Removes by whole-entry equality, so this text must stay the same as the entry in
  // environment(); otherwise nothing is erased and the reveal below succeeds.
  std::erase(headless, std::string("DISPLAY=:9"));
  DesktopOpener without(headless);
  auto revealed = without.reveal(dir / "exports/first.pdf");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), "this session has no desktop to show it on");
  // The next reveal, with a display, is the only one the opener ever hears of.
  ASSERT_TRUE(DesktopOpener(environment()).reveal(dir / "later/second.pdf"));
  auto call = wait_for_opener_call(out);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, std::vector<std::string>{(dir / "later").string()});
  std::size_t calls = 0;
  // Each comparison adds 0 or 1. Names ending in .tmp are counted too, so a second call still
  // writing its record would show.
  for (const auto& entry : fs::directory_iterator(out)) calls += entry.path().filename().string().starts_with("call-");
  EXPECT_EQ(calls, 1u);
}

// An opener that ends at once with `status` (as xdg-open does when no application opens the file),
// or one that keeps running until a line arrives on `hold` (as it does while the application it
// started in its place runs).
void plant_ending_opener(const fs::path& folder, int status) {
  testkit::write_file(folder / "xdg-open", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
}

TEST_F(DesktopOpening, AWatchedOpenGivesTheStatusOfAnOpenerThatEndedAtOnce) {
  for (int status : {0, 3, 4}) {
    plant_ending_opener(bin, status);
    DesktopOpener opener(environment());
    // The two minutes are an upper limit: the script exits at once, so a slow machine has room
    // without the test normally taking that long.
    auto watched = opener.open_watched((dir / "exports" / "report.pdf").string(), std::chrono::minutes(2));
    ASSERT_TRUE(watched) << watched.error();
    // There are two layers: the outer result says whether the opener could be started, the inner
    // optional holds the exit status if it ended within the wait.
    EXPECT_EQ(*watched, std::optional<int>(status));
  }
}

TEST_F(DesktopOpening, AWatchedOpenLeavesAnOpenerThatStillRunsAndReapsItLater) {
  const fs::path hold = dir / "hold";
  // A FIFO makes the script block without any timing: opening it for reading waits until someone
  // opens it for writing.
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // The process id is written before the blocking read, so the test can learn it however long the
  // script is held.
  testkit::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$$\" > \"" + (out / "pid").string() +
                                            "\"\nread -r line < \"" + hold.string() + "\"\nexit 4\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  DesktopOpener opener(environment());
  // It cannot end before the line is written, however long the wait.
  auto watched = opener.open_watched("/tmp/a.pdf", std::chrono::milliseconds(20));
  ASSERT_TRUE(watched) << watched.error();
  EXPECT_EQ(*watched, std::nullopt);
  // Lets the script go on to exit 4 after open_watched has returned, so the reaping checked below
  // cannot come from that call's own wait.
  testkit::write_file(hold, "go\n");
  std::string pid;
  // The redirection creates the file before echo fills it, so an existing but empty file means
  // another round; the limit is 500 times 10 ms, 5 seconds.
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    if (fs::exists(out / "pid")) pid = testkit::read_file(out / "pid");
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // An empty id would make the next check look at /proc/ itself, which does not go away, and wait
  // the full two minutes.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(opener_reaped_soon(pid));
}

TEST_F(DesktopOpening, RefusesWhatCannotBeStartedOrWouldReadAsAnOption) {
  struct Case {
    std::vector<std::string> env;
    std::string target;
    std::string sentence;
  };
  // The folder "empty" is not created, so nothing can be found there. The other two cases have a
  // working opener and fail on the target alone: a leading dash would be read as an option, and an
  // empty target names nothing.
  const std::vector<Case> cases = {
      {{"PATH=" + (dir / "empty").string()}, "/tmp/a.pdf", "cannot run xdg-open: No such file or directory (os error 2)"},
      {environment(), "--manual", "\"--manual\" cannot be opened"},
      {environment(), "", "\"\" cannot be opened"},
  };
  for (const auto& c : cases) {
    DesktopOpener opener(c.env);
    auto opened = opener.open(c.target);
    ASSERT_FALSE(opened) << c.target;
    EXPECT_EQ(opened.error(), c.sentence);
  }
  // The refused targets must not have reached the script, which would have left a record here.
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace noxel_platform::opener
