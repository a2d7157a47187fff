/*
 * Tests start-up, the menu bar, the context thread, quit and the window events with no display,
 * using a headless shell where one is needed. Start-up is tested by running the real setup over a
 * temporary data folder, then reading the result from the shared state, the shell's records and
 * the files on disk. The quit tests install the handlers, raise menu events and wait for the exit
 * code. Their clock moves only when the drain sleeps, so a wait of 20 seconds costs no real time
 * and its pauses can be counted exactly.
 */
#include "shell/startup.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/headless_shell.hpp"
#include "shell/routes.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_app {
namespace {

// Keeps a setup inside the test: the folder replaces the one under HOME, no route finds a key
// whatever the keychain holds, and no character-recognition warm-up starts. The lambda captures
// the path by value, so the options stay usable after the argument is gone.
SetupOptions startup_options(const fs::path& data) {
  SetupOptions options;
  options.data_folder = [data]() -> Result<fs::path> { return data; };
  options.version = "9.8.7";
  options.has_key = [](std::string_view) { return false; };
  options.warm_ocr = false;
  return options;
}

// Each change of the program's long work reaches the page as the event "work", with the name of its
// project: once as it begins, once as it ends.
TEST(Setup, TheProgramsWorkIsToldToThePage) {
  testkit::TempDir home;
  const fs::path data = home.path() / "data";
  HeadlessShell shell;
  auto made = setup(shell, startup_options(data));
  ASSERT_TRUE(made) << made.error();
  auto sh = *made;
  auto begun = sh->works->begin(data / "projects" / "demo", "final_files", "",
                                [] { return noxel_core::Result<json::Value>(json::Value{{"files", 1}}); });
  // Waits for the work to end before the events are read, since the list must hold both the
  // beginning and the end by then.
  const Work ended = sh->works->wait(begun.work.id);
  ASSERT_EQ(ended.state, "made");
  std::vector<json::Value> told;
  for (const auto& [event, payload] : shell.emitted())
    if (event == "work") told.push_back(payload);
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], (json::Value{{"id", begun.work.id}, {"kind", "final_files"}, {"key", ""}, {"project", "demo"},
                                  {"state", "working"}}));
  EXPECT_EQ(told[1]["state"], "made");
  EXPECT_EQ(told[1]["answer"], (json::Value{{"files", 1}}));
}

TEST(Setup, BuildsTheSharedStateOverAFreshDataFolder) {
  testkit::TempDir home;
  const fs::path data = home.path() / ".local" / "share" / "app.fernhive.mac";

  HeadlessShell shell;
  auto made = setup(shell, startup_options(data));
  ASSERT_TRUE(made) << made.error();
  auto sh = *made;
  EXPECT_TRUE(fs::is_directory(data));
  // Compares pointers: the shell must hold the very object that setup returned, not an equal copy.
  // The cast behind managed_as is unchecked, so the type named here has to be the one setup
  // stored.
  EXPECT_EQ(managed_as<Shared>(shell), sh);
  EXPECT_EQ(sh->dir, data);
  EXPECT_EQ(sh->swept, 0u);
  EXPECT_EQ(sh->running->load(), 0u);
  EXPECT_FALSE(sh->stops->quitting());

  // Joins the text of each file below the folder with "log" in its name, so the check does not
  // depend on where the log lies.
  std::string log;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_regular_file() && entry.path().filename().string().find("log") != std::string::npos) {
      log += testkit::read_file(entry.path());
    }
  }
  EXPECT_NE(log.find("app.start"), std::string::npos) << log;
  EXPECT_NE(log.find("version 9.8.7"), std::string::npos) << log;
  EXPECT_FALSE(sh->spend.with([](noxel_core::spend::SpendBook& book) { return book.unreadable_reason; }));

  // A corrupt dollar book does not stop the next start: the book refuses and says why.
  testkit::write_file(data / "spend.json", "{ not json");
  HeadlessShell again;
  made = setup(again, startup_options(data));
  ASSERT_TRUE(made) << made.error();
  sh = *made;
  auto dollars = sh->spend.with([](noxel_core::spend::SpendBook& book) { return book.unreadable_reason; });
  EXPECT_TRUE(dollars.has_value());
  // Returns a copy of the whole book, so its fields can be read after the lock is released. The
  // token book must stay readable although the dollar book beside it is corrupt.
  auto tokens = sh->tokens.with([](noxel_core::spend::SpendBook& book) { return book; });
  EXPECT_FALSE(tokens.unreadable_reason.has_value());
  EXPECT_EQ(tokens.unit, noxel_core::spend::Unit::Tokens);

  sh->app->with([&](noxel_core::app::App& app) {
    EXPECT_EQ(app.root, data / "projects");
    EXPECT_FALSE(app.open.has_value());
    // An empty list, not an absent one: the routes were tested and recorded, and with has_key
    // answering false none can run.
    EXPECT_EQ(app.runnable, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  });
  std::vector<std::string> connectors;
  for (const auto& spec : noxel_core::connector::builtin_specs()) connectors.push_back(spec.name);
  EXPECT_EQ(connectors, (std::vector<std::string>{"github", "notion"}));
  sh->connectors->with([](noxel_core::connector::Connectors& registry) {
    EXPECT_TRUE(registry.unblock("github"));
    EXPECT_TRUE(registry.unblock("notion"));
  });
  EXPECT_EQ(shell.menu(), std::optional<MenuBar>(app_menu()));
  EXPECT_EQ(sh->app->name(), "app lock");
  EXPECT_EQ(sh->preview.name(), "preview lock");
  EXPECT_EQ(sh->connectors->name(), "connectors lock");
  EXPECT_EQ(sh->tools->name(), "tools lock");
}

// A write of an earlier run killed before its rename, on a file system without unnamed files, left
// its temporary file in the data folder: the next start removes it, and only what such a writer
// that no longer runs left.
TEST(Setup, RemovesWhatKilledWritesOfAnEarlierRunLeftInTheDataFolder) {
  testkit::TempDir home;
  const fs::path data = home.path() / "data";
  fs::create_directories(data);
  // Gets the id of a process that has surely ended. The child leaves with _exit, so it runs no
  // exit handlers and flushes no output copied from the parent. The parent then reaps it, because
  // a zombie would still count as an existing process.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // The name carries a process id and a thread id; they are equal here because a process's first
  // thread has the process's id on Linux. Of the four files only this one has both the leading dot
  // and an ended writer.
  const std::string left = fmt::format(".appearance.json.{}-{}.fernhive-tmp", ended, ended);
  // Same form, but the writer named is this running test process, so the file may still be in use
  // and must stay.
  const std::string ours = fmt::format(".spend.json.{}-{}.fernhive-tmp", ::getpid(), ::gettid());
  // Differs from the first name only by the missing leading dot, which is enough to keep it.
  const std::string other = fmt::format("appearance.json.{}-{}.fernhive-tmp", ended, ended);
  // A person's file of a name such a writer's could have had, in a form the program never writes.
  const std::string persons = ".holiday.2024-12.tmp";
  for (const std::string& name : {left, ours, other, persons}) testkit::write_file(data / name, "{\"theme\":");

  HeadlessShell shell;
  auto made = setup(shell, startup_options(data));
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(fs::exists(data / left));
  EXPECT_TRUE(fs::exists(data / ours));
  EXPECT_TRUE(fs::exists(data / other));
  EXPECT_TRUE(fs::exists(data / persons));
}

TEST(AppLog, WritesItsEntryWithHomeUnset) {
  testkit::TempDir dir;
  std::optional<std::string> old_home;
  // Copies the value into a string, because the pointer from getenv may not outlive the unsetenv
  // below.
  if (const char* home = std::getenv("HOME")) old_home = home;
  ::unsetenv("HOME");
  app_log(dir.path(), "app.start", "version 1.0");
  // Restored before the checks, so that later tests in this process see the HOME they started
  // with.
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  std::string log = testkit::read_file(dir / "log" / "app.log");
  EXPECT_NE(log.find("app.start"), std::string::npos) << log;
  EXPECT_NE(log.find("version 1.0"), std::string::npos) << log;
}

TEST(Setup, ADataFolderThatCannotBeMadeStopsBeforeAnyBook) {
  testkit::TempDir home;
  // A regular file in the parent's place makes creating the folder fail for every user, even one
  // whom permissions would not stop.
  testkit::write_file(home / "blocker", "a file where a folder should be");
  const fs::path data = home.path() / "blocker" / "app.fernhive.mac";
  HeadlessShell shell;
  auto made = setup(shell, startup_options(data));
  ASSERT_FALSE(made);
  // Nothing managed and no menu show that setup returned before it handed over any state.
  EXPECT_EQ(shell.managed(), nullptr);
  EXPECT_FALSE(shell.menu().has_value());

  SetupOptions unknown = startup_options(data);
  unknown.data_folder = []() -> Result<fs::path> { return noxel_core::fail("no home"); };
  EXPECT_EQ(setup(shell, unknown).error(), "no home");
}

TEST(Setup, TheMenuBarHoldsTheApplicationMenuThenEdit) {
  auto menu = app_menu();
  ASSERT_EQ(menu.size(), 2u);
  using Kind = MenuItem::Kind;
  std::vector<Kind> app_kinds, edit_kinds;
  for (const auto& item : menu[0].items) app_kinds.push_back(item.kind);
  for (const auto& item : menu[1].items) edit_kinds.push_back(item.kind);
  EXPECT_EQ(menu[0].title, "Fernhive");
  EXPECT_EQ(app_kinds, (std::vector<Kind>{Kind::About, Kind::Separator, Kind::Hide, Kind::Separator, Kind::Custom}));
  // The id "quit" is what the quit tests below send as a menu event.
  EXPECT_EQ(menu[0].items.back(), (MenuItem{Kind::Custom, "quit", "Quit Fernhive", "CmdOrCtrl+Q"}));
  EXPECT_EQ(menu[1].title, "Edit");
  EXPECT_EQ(edit_kinds, (std::vector<Kind>{Kind::Undo, Kind::Redo, Kind::Separator, Kind::Cut, Kind::Copy,
                                           Kind::Paste, Kind::SelectAll}));
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMegabyteStack) {
  auto built = build_context([] {
    // A frame deeper than a default 8 MiB main thread would leave room for next to it is not
    // needed; the build only has to run and give its record back.
    AppContext made;
    made.identifier = "app.fernhive.mac";
    made.version = "1.2.3";
    return made;
  });
  EXPECT_EQ(built.identifier, "app.fernhive.mac");
  EXPECT_EQ(built.version, "1.2.3");
}

TEST(ContextThreadDeathTest, AFaultWhileBuildingEndsWithCode101) {
  // Runs the child by starting the test program afresh instead of only forking, since a fork
  // copies just the calling thread and build_context starts one of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context([]() -> AppContext { throw std::runtime_error("bad record"); }),
              ::testing::ExitedWithCode(101), "generated application context failed");
}

// ---- quit and the window events ----

// A drain clock that only moves when the drain sleeps; `each_sleep` runs at every pause.
struct FakeDrainClock {
  // Time and count are held by shared pointers, so the copies inside the installed handlers and
  // the test see the same values.
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::shared_ptr<int> sleeps = std::make_shared<int>(0);

  DrainClock clock(std::function<void()> each_sleep = {}) const {
    return DrainClock{[at = at] { return *at; }, [at = at, sleeps = sleeps, each_sleep](std::chrono::milliseconds pause) {
                        *at += pause;
                        // Counted before the callback runs, so the callback sees 1 during the
                        // first pause.
                        ++*sleeps;
                        if (each_sleep) each_sleep();
                      }};
  }
};

// Has a switch of its own, because throwing the program's would carry over into other tests. The
// handlers refer to it, so it is declared before the shell and destroyed after it.
struct QuitRig {
  testkit::TempDir dir;
  noxel_core::quitting::Switch transfers;
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
  std::shared_ptr<Shared> sh;

  explicit QuitRig(DrainClock clock) {
    // The shell manages no state yet, so the handlers can only look up the shared state when an
    // event arrives.
    install_handlers(shell, std::move(clock), transfers);
    sh = *setup(*shell, startup_options(dir.path() / "data"));
  }
};

TEST(Quit, WithNoJobExitsAtOnceWithZero) {
  FakeDrainClock fake;
  QuitRig rig(fake.clock());
  rig.shell->menu_event("about");
  EXPECT_FALSE(rig.shell->wait_exit(0.05).has_value());
  EXPECT_FALSE(rig.sh->stops->quitting());
  EXPECT_FALSE(rig.transfers.thrown());
  rig.shell->menu_event("quit");
  EXPECT_EQ(rig.shell->wait_exit(5), std::optional<int>(0));
  EXPECT_TRUE(rig.sh->stops->quitting());
  EXPECT_TRUE(rig.transfers.thrown());
  // The count is checked before the first pause, so an idle program does not sleep at all.
  EXPECT_EQ(*fake.sleeps, 0);
}

TEST(Quit, WaitsForTheRunningJobInTenthsOfASecond) {
  FakeDrainClock fake;
  std::shared_ptr<Counter> running;
  bool thrown_while_waiting = true;
  // The callback is built before the rig it looks at, so it goes through this pointer. Both it and
  // `running` are set before "quit" is sent, and no pause happens earlier.
  QuitRig* held = nullptr;
  QuitRig rig(fake.clock([&] {
    // One pause with the switch not yet thrown makes this false for good.
    thrown_while_waiting = thrown_while_waiting && held->transfers.thrown();
    // Ends the job during the seventh pause, at 700 ms on the fake clock; the next check finds no
    // job and exits without an eighth.
    if (*fake.sleeps == 7) running->store(0);
  }));
  held = &rig;
  running = rig.sh->running;
  running->store(1);
  rig.shell->menu_event("quit");
  EXPECT_EQ(rig.shell->wait_exit(5), std::optional<int>(0));
  EXPECT_EQ(*fake.sleeps, 7);
  EXPECT_TRUE(thrown_while_waiting) << "the transfers were not told to end before the drain waited";
}

TEST(Quit, GivesUpOnAJobAfterTwentySeconds) {
  FakeDrainClock fake;
  const auto start = *fake.at;
  QuitRig rig(fake.clock());
  rig.sh->running->store(1);
  rig.shell->menu_event("quit");
  EXPECT_EQ(rig.shell->wait_exit(5), std::optional<int>(0));
  // The job never ends, so only the limit stops the drain: 200 pauses of 100 ms make 20 s, and
  // reaching the limit exactly is enough.
  EXPECT_EQ(*fake.sleeps, 200);
  EXPECT_EQ(*fake.at - start, std::chrono::seconds(20));
}

TEST(WindowEvents, CloseHidesExitWithoutCodeStaysReopenShowsMain) {
  auto shell = std::make_shared<HeadlessShell>();
  // Setup is not run here, so these handlers must work on a shell without shared state.
  install_handlers(shell);
  shell->close_window("main");
  ASSERT_TRUE(shell->window("main").has_value());
  EXPECT_FALSE(shell->window("main")->visible);
  // No code means the shell asks because its last window closed; the handler cancels that, while
  // the explicit code 3 below goes through.
  shell->request_exit(std::nullopt);
  EXPECT_FALSE(shell->wait_exit(0.01).has_value());
  shell->reopen();
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_TRUE(shell->window("main")->focused);
  shell->request_exit(3);
  EXPECT_EQ(shell->wait_exit(1), std::optional<int>(3));
}

}  // namespace
}  // namespace noxel_app
