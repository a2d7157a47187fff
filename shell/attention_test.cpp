/*
 * Checks desktop notices, the tray and the background sweeps against a headless shell and a
 * temporary folder, so no real desktop is involved. Most tests build a shared state over the
 * folder, put files or switches into it, drive a poller turn, a tick or a command, and then read
 * the shell's recorded notices and the attention status. The notice tests pass their times in by
 * hand, so pauses of minutes are tested without sleeping. The C function at the end hands
 * coordinator chat reads to a waiting helper, which stops a sweep midway so that one test can see
 * whether the app lock is free.
 */
#include "shell/attention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "providers/spend.hpp"
#include "shell/commands/program_info.hpp"
#include "shell/commands/project.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "store/workspace.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_app::attention {
namespace {

using namespace std::chrono_literals;

// The saved preferences are read while the state is made, so a test that needs a preference file
// on disk has to write it before calling this.
std::shared_ptr<Shared> notice_state(const fs::path& dir) {
  return make_shared_state(dir, noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Dollars, "t"),
                           noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Tokens, "t"), {}, {});
}

std::string file_text(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// A lone "{" is JSON that breaks off, so the project exists but cannot be read. A sweep counts it
// under errors, not as an item, yet it still triggers a notice, which makes it the cheapest thing
// to notify about.
void broken_project(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir / "projects" / name);
  std::ofstream(dir / "projects" / name / "project.json") << "{";
}

TEST(NoticePreferences, StartFromTheFiles) {
  struct Case {
    std::optional<std::string> enabled_file;
    std::optional<std::string> names_file;
    bool enabled;
    bool error;
    bool names;
  };
  // A missing main file means off without an error, while an empty one or "1" is an error. Blanks
  // around the word are accepted, as " true \n" shows. The names file reports nothing when it is
  // wrong: "yes" there just leaves names off.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, false, false, false},
           {"true", "true", true, false, true},
           {" true \n", "false", true, false, false},
           {"false", "yes", false, false, false},
           {"yes", std::nullopt, false, true, false},
           {"", "", false, true, false},
           {"1", "1", false, true, false},
       }) {
    testkit::TempDir dir;
    if (c.enabled_file) std::ofstream(dir.path() / "notifications.json") << *c.enabled_file;
    if (c.names_file) std::ofstream(dir.path() / "notifications-names.json") << *c.names_file;
    Status status = read_preferences(dir.path());
    SCOPED_TRACE(c.enabled_file.value_or("(none)"));
    EXPECT_EQ(status.enabled, c.enabled);
    EXPECT_EQ(status.last_error.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(*status.last_error, "Saved notification preference could not be read. Desktop alerts are off");
    }
    EXPECT_EQ(status.names, c.names);
    // The count has no value, as opposed to zero, until a sweep has run.
    EXPECT_FALSE(status.count.has_value());
  }
}

TEST(NoticePreferences, SwitchesAreWrittenWholeAndOnlyTheMainOneClearsTheError) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "notifications.json") << "yes";
  auto sh = notice_state(dir.path());
  ASSERT_TRUE(attention_status(*sh->attention, false).last_error);

  // The main file still holds "yes" at this point, so the message about it must outlast a
  // successful write of the other switch.
  auto names = set_notification_names(dir.path(), *sh->attention, true);
  ASSERT_TRUE(names) << names.error();
  EXPECT_TRUE(names->names);
  EXPECT_TRUE(names->last_error) << "the names switch keeps the message";
  EXPECT_EQ(file_text(dir.path() / "notifications-names.json"), "true");

  auto on = set_notifications(dir.path(), *sh->attention, true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->enabled);
  EXPECT_FALSE(on->last_error);
  EXPECT_EQ(file_text(dir.path() / "notifications.json"), "true");
  EXPECT_FALSE(fs::exists(dir.path() / "notifications.json.tmp"));
  EXPECT_EQ(read_preferences(dir.path()).enabled, true);

  // A switch that cannot be written changes nothing: a folder with something in it sits where the
  // writer's temporary file goes.
  const fs::path blocked = noxel_core::workspace::temp_path(dir.path() / "notifications.json");
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(set_notifications(dir.path(), *sh->attention, false));
  // The state in memory must agree with the file after a failed write, otherwise the switch would
  // come back differently at the next start.
  EXPECT_TRUE(attention_status(*sh->attention, false).enabled);
  EXPECT_EQ(file_text(dir.path() / "notifications.json"), "true");
}

TEST(NoticeClick, OpensTheInboxOnceAndBringsTheWindowForward) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  HeadlessShell shell;
  // The window starts hidden so that being visible and focused afterwards can only come from the
  // click.
  ASSERT_TRUE(shell.hide("main"));
  ShellDesk desk(shell);
  clicked(desk, *sh->attention);
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
  // Reading with true takes the request: the first read reports it and clears it, so the second
  // finds nothing and the page does not open the inbox twice.
  EXPECT_TRUE(attention_status(*sh->attention, true).open_inbox);
  EXPECT_FALSE(attention_status(*sh->attention, true).open_inbox);
}

TEST(NoticeRequests, TestAndRunNotices) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  HeadlessShell shell;
  ShellDesk desk(shell);
  // A made-up starting time. The calls below pass offsets from it, and the pause is measured
  // between those offsets.
  const auto t0 = std::chrono::steady_clock::time_point(1000s);

  EXPECT_EQ(test_notification(desk, *sh->attention).error(), "Turn on desktop notifications first");
  // The outcome word is checked before the switch: notices are still off, yet an unknown word is
  // an error and not a plain false.
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "done", t0).error(), "that is not a way a run can end");
  // False is a successful answer meaning that no notice was requested; errors are kept for bad
  // words and failed requests.
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "finished", t0), false) << "notices are off";
  EXPECT_TRUE(shell.notices().empty());

  ASSERT_TRUE(set_notifications(dir.path(), *sh->attention, true));
  ASSERT_TRUE(test_notification(desk, *sh->attention));
  ASSERT_EQ(shell.notices().size(), 1u);
  EXPECT_EQ(shell.notices()[0].id, kTestNotice);
  EXPECT_EQ(shell.notices()[0].title, "Fernhive test notification");

  // In front, nothing is due, and a suppressed "waiting" starts no pause.
  ASSERT_TRUE(shell.focus("main"));
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0), false);
  ASSERT_TRUE(shell.hide("main"));
  // This starts the pause, which lasts 300 s. At t0 + 300 s only 299 s have passed and the notice
  // is held back; at t0 + 301 s the next attempt goes through to the shell.
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0 + 1s), true);
  EXPECT_EQ(shell.notices().back().id, kRunNotice);
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0 + 101s), false);
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0 + 300s), false);
  // This notice neither waits for the pause nor restarts it, since "waiting" is attempted again
  // one second later, counted from t0 + 1 s.
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "finished", t0 + 300s), true) << "only waiting pauses";
  // A failed request still starts the pause.
  shell.refuse_notices(true);
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0 + 301s).error(),
            "The notification could not be requested. Check Linux notification settings");
  shell.refuse_notices(false);
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0 + 400s), false);
  // The failed attempt was at t0 + 301 s, so exactly 300 s have passed and the pause is over; at
  // t0 + 400 s it was still running.
  EXPECT_EQ(notify_run(desk, *sh, *sh->attention, "waiting", t0 + 601s), true);
  shell.refuse_notices(true);
  EXPECT_EQ(test_notification(desk, *sh->attention).error(),
            "The notification could not be requested. Check Linux notification settings");
}

TEST(NoticePoller, NotifiesWhatArrivesInTheBackgroundOnceAndRetriesAfterAFailure) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  HeadlessShell shell;
  ShellDesk desk(shell);
  Poller poller;
  ASSERT_TRUE(set_notifications(dir.path(), *sh->attention, true));
  broken_project(dir.path(), "Broken");

  // Seen while the window is in front: never notified later.
  ASSERT_TRUE(shell.focus("main"));
  // The last argument is the turn's time in seconds. This turn marks "Broken" as seen although it
  // shows no notice, which is why the hidden turn at 3 stays silent too.
  poller.turn(*sh, *sh->attention, desk, 0);
  EXPECT_TRUE(shell.notices().empty());
  Status status = attention_status(*sh->attention, false);
  EXPECT_EQ(status.count, std::optional<std::uint64_t>(0)) << "unreadable projects are not counted as items";
  EXPECT_EQ(status.errors, 1u);
  ASSERT_TRUE(shell.hide("main"));
  poller.turn(*sh, *sh->attention, desk, 3);
  EXPECT_TRUE(shell.notices().empty());

  broken_project(dir.path(), "Later");
  poller.turn(*sh, *sh->attention, desk, 6);
  ASSERT_EQ(shell.notices().size(), 1u);
  EXPECT_EQ(shell.notices()[0].id, kDecisionNotice);
  EXPECT_EQ(shell.notices()[0].title, "Fernhive needs your input");
  // Only "Later" is counted as new, although two broken projects now exist, because "Broken" was
  // seen earlier.
  EXPECT_NE(shell.notices()[0].body.find("1 new item needs your input."), std::string::npos) << shell.notices()[0].body;
  EXPECT_NE(shell.notices()[0].body.find("consequential"), std::string::npos) << shell.notices()[0].body;
  // 34 s after the notice at 6, the 30 s hold is over, so the silence here comes from the item
  // having been notified already.
  poller.turn(*sh, *sh->attention, desk, 40);
  EXPECT_EQ(shell.notices().size(), 1u) << "an item is notified once";

  broken_project(dir.path(), "Third");
  shell.refuse_notices(true);
  // The hold since the attempt at 6 has run out, so the request is really made and refused. A
  // refused item is not marked as notified and stays due.
  poller.turn(*sh, *sh->attention, desk, 43);
  EXPECT_EQ(attention_status(*sh->attention, false).last_error,
            std::optional<std::string>("A desktop notification could not be requested. Decisions remain in your inbox"));
  shell.refuse_notices(false);
  poller.turn(*sh, *sh->attention, desk, 60);
  EXPECT_EQ(shell.notices().size(), 1u) << "held back for 30 s after an attempt";
  // Exactly 30 s after the refused attempt at 43 the item is tried again, and the success clears
  // the message.
  poller.turn(*sh, *sh->attention, desk, 73);
  ASSERT_EQ(shell.notices().size(), 2u);
  EXPECT_FALSE(attention_status(*sh->attention, false).last_error);

  // A busy app lock skips the turn and keeps the counts.
  broken_project(dir.path(), "Fourth");
  {
    // The turn runs on the thread that holds the lock, so it has to try the lock and give up;
    // waiting for it would never end.
    auto held = sh->app->lock();
    poller.turn(*sh, *sh->attention, desk, 200);
  }
  EXPECT_EQ(attention_status(*sh->attention, false).errors, 3u);
  // "Fourth" was not lost by the skipped turn: the next one that gets the lock raises the errors
  // from 3 to 4.
  poller.turn(*sh, *sh->attention, desk, 203);
  EXPECT_EQ(attention_status(*sh->attention, false).errors, 4u);
}

TEST(NoticeCommands, ThroughTheDispatcher) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  HeadlessShell shell;
  Dispatcher dispatcher(sh, &shell);
  register_program_commands(dispatcher);
  // Connects the shell's calls to the dispatcher, so the answers below pass through the same
  // argument checks and JSON conversion as a page's call.
  shell.on_invoke([&](Call call) { return dispatcher.invoke(std::move(call)); });
  auto call = [&](std::string name, json::Value args) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot));
    // A slot that is still empty after the wait becomes an error, so the checks have a value to
    // look at.
    return slot->value_or(std::unexpected(json::Value("no answer")));
  };
  // The status goes out with its keys in their declared order, not sorted.
  auto status = call("attention_status", json::Value::object());
  ASSERT_TRUE(status);
  // Compared as text because comparing parsed objects could hide a change in the order of the
  // keys.
  EXPECT_EQ(json::compact(*status),
            R"({"enabled":false,"count":null,"errors":0,"last_error":null,"open_inbox":false,"names":false})");
  EXPECT_EQ(json::compact(*call("set_notifications", {{"on", true}})),
            R"({"enabled":true,"count":null,"errors":0,"last_error":null,"open_inbox":false,"names":false})");
  auto named = json::written_record(*call("set_notification_names", {{"on", true}}));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["names"], true);
  EXPECT_FALSE(call("notify_run", json::Value::object())) << "the outcome is required";
  ASSERT_TRUE(shell.hide("main"));
  EXPECT_EQ(*call("notify_run", {{"outcome", "finished"}}), true);
  EXPECT_EQ(*call("test_notification", json::Value::object()), nullptr);
  // One notice from the finished run and one from the test command, which answers null on success.
  EXPECT_EQ(shell.notices().size(), 2u);
}

}  // namespace
}  // namespace noxel_app::attention

namespace noxel_app::attention {
namespace {

TEST(Tray, EntriesAtStartRefreshWhenTheLockIsFreeAndOpenBringsTheWindow) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  HeadlessShell shell;
  ASSERT_TRUE(menu_bar(shell, sh));
  auto texts = [&] {
    std::vector<std::string> shown;
    // Kept in a local because the loop walks what it points to; a temporary inside the range
    // expression could be gone before the first pass.
    const auto tray = shell.tray();
    for (const auto& entry : *tray) shown.push_back(entry.separator ? "---" : entry.text);
    return shown;
  };
  // Placeholders stand here until a tick gets the app lock, so building the menu does not depend
  // on a finished sweep.
  EXPECT_EQ(texts(), (std::vector<std::string>{"Today: ...", "...", "---", "Open Fernhive"}));
  const auto entries = *shell.tray();
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_TRUE(entries[3].enabled);
  {
    auto held = sh->app->lock();
    shell.tick();
  }
  EXPECT_EQ(texts()[1], "...") << "a busy app lock keeps the texts";
  shell.tick();
  // Only the disappearance of the placeholder is checked, since the spend books in this state are
  // unreadable.
  EXPECT_NE(texts()[0], "Today: ...");
  EXPECT_EQ(texts()[1], "Nothing is waiting for you");

  ASSERT_TRUE(shell.hide("main"));
  // The "today" line is for information only, so its event must leave the hidden window alone.
  shell.tray_event("today");
  EXPECT_FALSE(shell.window("main")->visible);
  shell.tray_event("open");
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
}

TEST(NoticeStart, ThePollerAndTheClickReachTheState) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  HeadlessShell shell;
  start(shell, sh);
  ASSERT_TRUE(set_notifications(dir.path(), *sh->attention, true));
  ASSERT_TRUE(shell.hide("main"));
  broken_project(dir.path(), "Broken");
  // One tick runs the poller's turn. Nothing was seen before and the window is hidden, so "Broken"
  // is notified on this first turn.
  shell.tick();
  EXPECT_EQ(attention_status(*sh->attention, false).errors, 1u);
  ASSERT_EQ(shell.notices().size(), 1u);
  shell.click_notice();
  EXPECT_TRUE(attention_status(*sh->attention, true).open_inbox);
  EXPECT_TRUE(shell.window("main")->visible);
}

namespace plan = noxel_core::plan;

// A project whose coordinator chat holds its reader: a sweep that reads it waits there (through the
// coordinator's seam) until the test lets it go, so the test knows the sweep is under way.
class WaitingChat {
 public:
  // Makes a project with a one-stage plan that nobody has approved, which the sweeps report as one
  // item, and an empty coordinator chat for them to read. The object registers itself last, so
  // reads during the setup are not held.
  explicit WaitingChat(const fs::path& dir) {
    auto app = noxel_core::app::App{};
    app.root = dir / "projects";
    EXPECT_TRUE(app.create_project("Waiting", "A brief.", 1'700'000'000));
    plan::Plan p;
    p.brief = "Write the update.";
    p.stages = {plan::Stage{"s1", "Draft", "writer", "Write it.", {}, std::nullopt}};
    p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}};
    EXPECT_TRUE(app.studio->set_plan(p, 1));
    const fs::path chat = app.root / "Waiting" / "chats" / "_coordinator.json";
    fs::create_directories(chat.parent_path());
    testkit::write_file(chat, "[]");
    const std::lock_guard<std::mutex> held(lock_);
    waiting_ = this;
    chat_ = chat.string();
  }
  ~WaitingChat() {
    // Readers are let go before the pointer is cleared, so a test that ends early does not leave a
    // sweep waiting.
    release();
    const std::lock_guard<std::mutex> held(lock_);
    waiting_ = nullptr;
  }
  // Waits until the sweep came to read the chat (whether it did within a generous time); the sweep
  // then waits for `release`.
  bool wait_for_the_sweep() {
    std::unique_lock<std::mutex> held(lock_);
    // Gives the flag's value at the end of the wait, so false means that the time ran out.
    return changed_.wait_for(held, std::chrono::minutes(5), [&] { return reading_; });
  }
  void release() {
    const std::lock_guard<std::mutex> held(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // The seam's call: holds a reader of this chat until it is released.
  static void reading(const char* chat) {
    std::unique_lock<std::mutex> held(lock_);
    // The path has to match exactly. Reads of other chats, and reads while no helper exists,
    // return at once.
    if (waiting_ == nullptr || waiting_->chat_ != chat) return;
    waiting_->reading_ = true;
    changed_.notify_all();
    // Null is tested before the flag because the helper may be destroyed before the reader wakes;
    // the destructor clears the pointer under this same lock.
    changed_.wait(held, [] { return waiting_ == nullptr || waiting_->released_; });
  }

 private:
  // Static because the seam is a plain C function that carries no object. It allows one helper at
  // a time, and this lock also guards the flags of that helper.
  static inline std::mutex lock_;
  static inline std::condition_variable changed_;
  static inline WaitingChat* waiting_ = nullptr;
  std::string chat_;
  bool reading_ = false;
  bool released_ = false;
};

TEST(NoticeSweeps, NoSweepHoldsTheAppLock) {
  struct Case {
    std::string what;
    std::function<void(const std::shared_ptr<Shared>&, HeadlessShell&)> sweep;
  };
  const std::vector<Case> cases = {
      {"the poller's turn",
       [](const std::shared_ptr<Shared>& sh, HeadlessShell& shell) {
         Poller poller;
         ShellDesk desk(shell);
         poller.turn(*sh, *sh->attention, desk, 0);
         EXPECT_EQ(attention_status(*sh->attention, false).count, 1u) << "the plan waits for approval";
       }},
      {"the tray's lines",
       [](const std::shared_ptr<Shared>& sh, HeadlessShell&) {
         auto lines = tray_lines(*sh, 1'700'000'000);
         ASSERT_TRUE(lines);
         EXPECT_EQ(lines->second, "1 item is waiting for you");
       }},
      {"the decision_inbox command",
       [](const std::shared_ptr<Shared>& sh, HeadlessShell& shell) {
         Dispatcher dispatcher(sh, &shell);
         register_project_commands(dispatcher);
         shell.on_invoke([&](Call call) { return dispatcher.invoke(std::move(call)); });
         auto answer = shell.invoke("decision_inbox");
         EXPECT_TRUE(shell.wait_answer(answer, 60));
         EXPECT_EQ((**answer)->at("items").size(), 1u);
         dispatcher.drain();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    auto sh = notice_state(dir.path());
    HeadlessShell shell;
    WaitingChat chat(dir.path());
    // The sweep needs its own thread, because it stops inside the chat read while this thread
    // looks at the lock.
    std::thread sweeping([&] { c.sweep(sh, shell); });
    // Stored and checked with EXPECT, since an ASSERT would return past the join, and destroying a
    // joinable thread ends the program.
    const bool reading = chat.wait_for_the_sweep();
    EXPECT_TRUE(reading) << "the sweep never reached the chat";
    EXPECT_TRUE(sh->app->try_lock().has_value()) << "the app lock is free while the sweep reads";
    // Must come before the join, which would otherwise wait for a sweep that is itself waiting for
    // this release.
    chat.release();
    sweeping.join();
  }
}

TEST(NoticeStart, ALiveShellRunsItsTurnsUntilItEnds) {
  testkit::TempDir dir;
  auto sh = notice_state(dir.path());
  auto turns = std::make_shared<std::atomic<int>>(0);
  {
    HeadlessShell shell(true);
    // The turn holds its own copy of the pointer, so the use count later shows whether the shell
    // still keeps the turn.
    shell.every(std::chrono::milliseconds(5), [turns] { turns->fetch_add(1); });
    // Ends as soon as three turns have run; the limit of 24000 waits of 5 ms gives a slow machine
    // about two minutes.
    for (int wait = 0; wait < 24000 && turns->load() < 3; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int seen = turns->load();
  EXPECT_GE(seen, 3);
  // The ended shell holds no copy of the turn any more, so none can run again.
  EXPECT_EQ(turns.use_count(), 1) << "the shell let go of its turn when it ended";
  EXPECT_EQ(turns->load(), seen) << "no turn after the shell ended";
}

}  // namespace
}  // namespace noxel_app::attention

// The coordinator's seam, defined only in this test program.
extern "C" void noxel_coordinator_before_chat_read(const char* chat) {
  noxel_app::attention::WaitingChat::reading(chat);
}
