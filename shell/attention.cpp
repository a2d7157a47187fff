/*
 * Decides when a desktop notice is due and keeps the status that goes with it. One timer sweeps
 * the pending decisions and another refreshes the tray's text; both only try the app lock and skip
 * their turn when it is busy. The status has its own lock, which is released before the desktop is
 * called. A click leaves a flag in the status, which a later status request can take and clear.
 */
#include "shell/attention.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "review/decision_inbox.hpp"
#include "store/workspace.hpp"
#include "util/clock.hpp"
#include "util/fileio.hpp"
#include "util/oserror.hpp"

namespace noxel_app::attention {

namespace {

namespace core = noxel_core;

// Writes "true" or "false" as the whole of `name`, through the synced atomic writer.
core::Result<void> store_switch(const fs::path& dir, std::string_view name, bool on) {
  return core::workspace::write_atomic(dir / name, on ? "true" : "false");
}

std::optional<core::attention::Outcome> outcome_of(std::string_view text) {
  using core::attention::Outcome;
  if (text == "finished") return Outcome::Finished;
  if (text == "stopped") return Outcome::Stopped;
  if (text == "failed") return Outcome::Failed;
  if (text == "waiting") return Outcome::Waiting;
  return std::nullopt;
}

}  // namespace

core::Result<void> ShellDesk::notify(std::uint32_t id, std::string_view title, std::string_view body) {
  return shell_.notify(id, title, body);
}

bool ShellDesk::window_in_front() {
  if (!shell_.has_window("main")) return false;
  // On a desktop that answers neither question, an existing window therefore counts as in front,
  // and the notices that ask this are held back.
  return shell_.is_focused("main").value_or(true) && shell_.is_visible("main").value_or(true);
}

void ShellDesk::bring_forward() {
  if (!shell_.has_window("main")) return;
  (void)shell_.unminimize("main");
  (void)shell_.show("main");
  (void)shell_.focus("main");
}


// The copy is made before the flag is cleared, so the caller that takes the flag still sees it
// set. Both happen under one lock, so two callers cannot take the same click.
Status attention_status(Attention& attention, bool take_open) {
  auto held = attention.status.lock();
  Status copy = *held;
  if (take_open) held->open_inbox = false;
  return copy;
}

core::Result<Status> set_notifications(const fs::path& dir, Attention& attention, bool on) {
  auto held = attention.status.lock();
  // The file is written first and the lock is held throughout. A failed write leaves the status as
  // it was, and two calls at once cannot leave the file and the status with different values.
  if (auto stored = store_switch(dir, "notifications.json", on); !stored) return std::unexpected(stored.error());
  held->enabled = on;
  held->last_error.reset();
  return *held;
}

core::Result<Status> set_notification_names(const fs::path& dir, Attention& attention, bool on) {
  auto held = attention.status.lock();
  if (auto stored = store_switch(dir, "notifications-names.json", on); !stored) return std::unexpected(stored.error());
  held->names = on;
  return *held;
}

core::Result<void> test_notification(Desk& desk, Attention& attention) {
  const bool enabled = attention.status.with([](Status& s) { return s.enabled; });
  if (!enabled) return std::unexpected(std::string(kTurnOnFirst));
  // Unlike the other notices, this one is requested even while the window is in front.
  if (!desk.notify(kTestNotice, "Fernhive test notification",
                   "Notifications open your Decision inbox. They never approve work.")) {
    return std::unexpected(std::string(kRequestFailed));
  }
  return {};
}

core::Result<bool> notify_run(Desk& desk, Shared& sh, Attention& attention, std::string_view outcome,
                              std::chrono::steady_clock::time_point now) {
  auto code = outcome_of(outcome);
  if (!code) return std::unexpected(std::string("that is not a way a run can end"));
  auto [enabled, names] = attention.status.with([](Status& s) { return std::pair{s.enabled, s.names}; });
  // False means the notice was held back, not that it failed.
  if (!enabled || desk.window_in_front()) return false;
  // Waiting notices are at least 300 seconds apart: after one at 1000 s, one at 1299 s is dropped
  // and one at 1300 s goes on. A dropped one does not move the time, and the other outcomes have
  // no such limit.
  if (*code == core::attention::Outcome::Waiting) {
    auto held = attention.last_waiting.lock();
    if (held->has_value() && now - **held < std::chrono::seconds(300)) return false;
    *held = now;
  }
  auto [project, kind] = sh.app->with([](core::app::App& app) { return std::pair{app.open_name(), app.latest_failure_kind()}; });
  // These are views into project and kind, which must stay in scope until run_text has returned.
  // The project is named only when the names switch is on.
  std::optional<std::string_view> shown;
  if (names && project) shown = *project;
  std::optional<std::string_view> failure;
  if (kind) failure = *kind;
  auto [title, body] = core::attention::run_text(*code, failure, shown);
  if (!desk.notify(kRunNotice, title, body)) return std::unexpected(std::string(kRequestFailed));
  return true;
}

void clicked(Desk& desk, Attention& attention) {
  try {
    // The flag is set before the window comes forward, so the page can find it as soon as it is in
    // front.
    attention.status.with([](Status& s) { s.open_inbox = true; });
  } catch (const std::runtime_error&) {
    return;  // a broken attention lock: this click does nothing more
  }
  desk.bring_forward();
}

namespace {

// What a background sweep needs of the App when the app lock is free now; none otherwise. The
// sweep itself runs without the app lock, and gives way to the page's own sweeps.
std::optional<core::app::Sweep> sweep_now(Shared& sh) {
  // Trying instead of waiting keeps a timer's turn from stalling behind a long holder of the app
  // lock.
  auto held = sh.app->try_lock();
  if (!held) return std::nullopt;
  return (*held)->sweep(true);
}

}  // namespace

void Poller::turn(Shared& sh, Attention& attention, Desk& desk, std::uint64_t seconds) {
  const auto sweep = sweep_now(sh);
  if (!sweep) return;
  json::Value inbox = sweep->decision_inbox();
  // Anything but an array counts as no errors, so the size and the loop below need no further
  // checks.
  const json::Value errors = inbox.contains("errors") && inbox["errors"].is_array() ? inbox["errors"] : json::Value::array();
  auto read = inbox.contains("items") ? core::decision_inbox::read_items(inbox["items"])
                                      : core::Result<std::vector<core::decision_inbox::Item>>(std::unexpected(std::string("no items")));
  if (!read) {
    // The count and the number of errors keep their values from the last turn that could read the
    // inbox.
    attention.status.with([](Status& s) { s.last_error = std::string(kInboxUnreadable); });
    return;
  }
  std::vector<core::decision_inbox::Item> items = std::move(*read);
  const bool enabled = attention.status.with([&](Status& s) {
    s.count = items.size();
    s.errors = errors.size();
    return s.enabled;
  });
  // Each error becomes an item of its own, so the tracker sees it beside the real decisions. The
  // status was filled before this: with 2 decisions and 1 error it shows a count of 2 and 1 error,
  // while the tracker gets 3 items.
  for (const auto& entry : errors) {
    core::decision_inbox::Item extra;
    extra.project = entry.is_object() && entry.contains("project") && entry["project"].is_string()
                        ? entry["project"].get<std::string>()
                        : std::string();
    extra.id = "inbox-unreadable";
    extra.tier = core::policy::Tier::Consequential;
    extra.kind = "error";
    extra.title = "Pending decisions could not be read";
    items.push_back(std::move(extra));
  }
  const bool quiet = !enabled || desk.window_in_front();
  // The tracker gets the items on quiet turns too, so it also learns of those that arrive while
  // the window is in front.
  auto notice = tracker_.observe(items, quiet, seconds);
  if (!notice) return;
  const bool delivered = desk.notify(kDecisionNotice, "Fernhive needs your input", notice->body()).has_value();
  // The tracker is told of a failed request as well as a delivered one, with the same items and
  // time it has just observed.
  tracker_.attempted(items, seconds, delivered);
  attention.status.with([&](Status& s) {
    if (delivered) s.last_error.reset();
    else s.last_error = std::string(kNoticeFailed);
  });
}

std::optional<std::pair<std::string, std::string>> tray_lines(Shared& sh, std::uint64_t now) {
  const auto sweep = sweep_now(sh);
  if (!sweep) return std::nullopt;
  return sweep->menu_bar_lines(now);
}

void start(WindowShell& app, const std::shared_ptr<Shared>& sh) {
  // The shell holds on to the callbacks, so a shared pointer in them would keep the program's
  // state alive. Locking the weak one keeps the state in place for the length of one call.
  std::weak_ptr<Shared> weak = sh;
  app.on_notice_click([&app, weak] {
    auto shared = weak.lock();
    if (!shared) return;
    ShellDesk desk(app);
    clicked(desk, *shared->attention);
  });
  // The callback shares the poller, so the tracker's memory lasts from turn to turn after this
  // function returns. Its seconds come from the steady clock, which a change of the system time
  // does not move.
  auto poller = std::make_shared<Poller>();
  const auto began = std::chrono::steady_clock::now();
  // The flag lives outside the callback because a lambda that is not mutable cannot change its own
  // captures. Once it is set, the timer still fires but each call returns at once.
  auto ended = std::make_shared<bool>(false);
  app.every(std::chrono::seconds(3), [&app, weak, poller, began, ended] {
    auto shared = weak.lock();
    if (!shared || *ended) return;
    ShellDesk desk(app);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    try {
      poller->turn(*shared, *shared->attention, desk, static_cast<std::uint64_t>(seconds.count()));
    } catch (const std::runtime_error&) {
      *ended = true;  // a broken attention lock: no further notices
    }
  });
}

core::Result<void> menu_bar(WindowShell& app, const std::shared_ptr<Shared>& sh) {
  // The timer below sets its texts by the ids "today" and "waiting", and the tray handler acts on
  // "open" alone, so an id changed here must change there too.
  std::vector<TrayEntry> entries{
      {.id = "today", .text = "Today: ...", .enabled = false, .separator = false},
      {.id = "waiting", .text = "...", .enabled = false, .separator = false},
      {.id = "", .text = "", .enabled = false, .separator = true},
      {.id = "open", .text = "Open Fernhive", .enabled = true, .separator = false},
  };
  // When the tray cannot start, the error is returned before a handler or timer is registered.
  if (auto built = app.start_tray(std::move(entries)); !built) return built;
  app.on_tray([](WindowShell& shell, std::string_view id) {
    if (id != "open") return;
    ShellDesk(shell).bring_forward();
  });
  std::weak_ptr<Shared> weak = sh;
  app.every(std::chrono::seconds(30), [&app, weak] {
    auto shared = weak.lock();
    if (!shared) return;
    auto lines = tray_lines(*shared, core::clock::now());
    // With the app lock busy, the old text stays until a later tick.
    if (!lines) return;
    app.set_tray_text("today", std::move(lines->first));
    app.set_tray_text("waiting", std::move(lines->second));
  });
  return {};
}

}  // namespace noxel_app::attention
