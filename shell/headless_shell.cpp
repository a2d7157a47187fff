/*
 * Keeps the shell's state in plain fields behind one mutex and turns outside events into calls of
 * the registered handlers. A call goes from `invoke` through `deliver` and `offer` to the invoke
 * handler, and its answer comes back through a Responder into the slot that `wait_answer` watches.
 * Handlers, sinks and background turns run with the mutex released, because they may call the
 * shell again. One condition variable serves answers, exits and the end of the background threads,
 * so each wait checks a condition of its own and each notification wakes all waiters.
 */
#include "shell/headless_shell.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace noxel_app {

// Copies of a Responder share this state, so an answer given through one copy counts for all of
// them.
Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Responder::answer(Reply reply) const {
  // The exchange lets the first answer through and drops later ones, even when two threads answer
  // at once. The mark is set before `deliver` runs, so `answered` can be true a moment before the
  // reply has arrived.
  if (state_->used.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(reply));
}

bool Responder::answered() const { return state_->used.load(); }

HeadlessShell::HeadlessShell(bool live) : live_(live) { windows_.emplace("main", Window{}); }

// Joins the background threads first, which waits for a turn in progress to finish, and only then
// lets go of the managed state.
HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard held(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  // The managed state goes before the rest of the shell, which it may still use while it ends.
  std::shared_ptr<void> state;
  {
    std::lock_guard held(mutex_);
    state = std::move(state_);
  }
  // Released without the mutex: if this was the last owner, the state's destructor runs here and
  // may call shell methods that lock it.
  state.reset();
}

// These four handlers are stored and read without the mutex, so they must be set before another
// thread can use the shell.
void HeadlessShell::on_invoke(InvokeHandler handler) { invoke_ = std::move(handler); }
void HeadlessShell::on_window(WindowHandler handler) { window_handler_ = std::move(handler); }
void HeadlessShell::on_run(RunHandler handler) { run_handler_ = std::move(handler); }
void HeadlessShell::on_menu(MenuHandler handler) { menu_handler_ = std::move(handler); }

void HeadlessShell::manage(std::shared_ptr<void> state) {
  std::lock_guard held(mutex_);
  state_ = std::move(state);
}

std::shared_ptr<void> HeadlessShell::managed() const {
  std::lock_guard held(mutex_);
  return state_;
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard held(mutex_);
  return windows_.contains(label);
}

// Runs `change` with the mutex held, so it may touch only the window it is given; a call back into
// the shell would lock the same mutex twice.
Result<void> HeadlessShell::change_window(std::string_view label, const std::function<void(Window&)>& change) {
  std::lock_guard held(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return noxel_core::fail(fmt::format("there is no window {}", label));
  change(found->second);
  return {};
}

Result<void> HeadlessShell::show(std::string_view label) {
  return change_window(label, [](Window& window) { window.visible = true; });
}

Result<void> HeadlessShell::hide(std::string_view label) {
  return change_window(label, [](Window& window) {
    window.visible = false;
    // Hiding also takes the focus away, and a later `show` does not give it back.
    window.focused = false;
  });
}

Result<void> HeadlessShell::focus(std::string_view label) {
  return change_window(label, [](Window& window) { window.focused = true; });
}

void HeadlessShell::send(std::uint64_t channel, json::Value message) {
  ChannelSink sink;
  {
    std::lock_guard held(mutex_);
    if (!channel_sink_) {
      sent_.emplace_back(channel, std::move(message));
      return;
    }
    // Copied under the lock and called after it, so the sink may use the shell and a concurrent
    // `send_to` cannot replace it during the call. `emit` works the same way.
    sink = channel_sink_;
  }
  sink(channel, message);
}

// Messages kept before the sink was set stay in `sent_` and are not passed on to it; an empty sink
// makes `send` keep messages again.
void HeadlessShell::send_to(ChannelSink sink) {
  std::lock_guard held(mutex_);
  channel_sink_ = std::move(sink);
}

void HeadlessShell::emit(std::string_view event, json::Value payload) {
  EventSink sink;
  {
    std::lock_guard held(mutex_);
    if (!event_sink_) {
      emitted_.emplace_back(std::string(event), std::move(payload));
      return;
    }
    sink = event_sink_;
  }
  sink(event, payload);
}

std::vector<std::pair<std::string, json::Value>> HeadlessShell::emitted() const {
  std::lock_guard held(mutex_);
  return emitted_;
}

void HeadlessShell::emit_to(EventSink sink) {
  std::lock_guard held(mutex_);
  event_sink_ = std::move(sink);
}

Result<void> HeadlessShell::set_menu(MenuBar menu) {
  std::lock_guard held(mutex_);
  menu_ = std::move(menu);
  return {};
}

void HeadlessShell::on_notice_click(std::function<void()> handler) {
  std::lock_guard held(mutex_);
  click_handler_ = std::move(handler);
}

Result<void> HeadlessShell::start_tray(std::vector<TrayEntry> entries) {
  std::lock_guard held(mutex_);
  tray_ = std::move(entries);
  return {};
}

void HeadlessShell::on_tray(MenuHandler handler) {
  std::lock_guard held(mutex_);
  tray_handler_ = std::move(handler);
}

void HeadlessShell::set_tray_text(std::string_view id, std::string text) {
  std::lock_guard held(mutex_);
  // Before the tray has started the text is dropped, not kept for later.
  if (!tray_) return;
  for (auto& entry : *tray_) {
    if (entry.id == id) entry.text = text;
  }
}

// In a shell that is not live the period is ignored and the turn waits for `tick`.
void HeadlessShell::every(std::chrono::milliseconds period, std::function<void()> turn) {
  std::lock_guard held(mutex_);
  if (!live_) {
    turns_.push_back(std::move(turn));
    return;
  }
  threads_.emplace_back([this, period, turn = std::move(turn)] {
    std::unique_lock waiting(mutex_);
    while (!ending_) {
      waiting.unlock();
      // The first turn runs at once, and the period counts from the end of a turn: with 1000 ms
      // and a turn that takes 200 ms, turns start about 1200 ms apart.
      turn();
      waiting.lock();
      // The condition keeps a notification meant for other waiters from starting a turn early,
      // while `ending_` cuts the wait short.
      changed_.wait_for(waiting, period, [this] { return ending_; });
    }
  });
}

void HeadlessShell::click_notice() {
  std::function<void()> handler;
  {
    std::lock_guard held(mutex_);
    handler = click_handler_;
  }
  if (handler) handler();
}

void HeadlessShell::tray_event(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard held(mutex_);
    handler = tray_handler_;
  }
  if (handler) handler(*this, id);
}

std::optional<std::vector<TrayEntry>> HeadlessShell::tray() const {
  std::lock_guard held(mutex_);
  return tray_;
}

void HeadlessShell::tick() {
  std::vector<std::function<void()>> turns;
  {
    std::lock_guard held(mutex_);
    // Works on a copy, so a turn may itself call `every`; what it adds first runs at the next
    // tick.
    turns = turns_;
  }
  for (auto& turn : turns) turn();
}

Result<void> HeadlessShell::notify(std::uint32_t id, std::string_view title, std::string_view body) {
  NoticeSink sink;
  {
    std::lock_guard held(mutex_);
    if (refuse_notices_) return std::unexpected(std::string("no notification server"));
    // A refused notice is not recorded, but one that reaches the sink is, even if the sink then
    // fails.
    notices_.push_back({id, std::string(title), std::string(body)});
    sink = notice_sink_;
  }
  if (sink) return sink(id, title, body);
  return {};
}

void HeadlessShell::send_notices_to(NoticeSink sink) {
  std::lock_guard held(mutex_);
  notice_sink_ = std::move(sink);
}

std::optional<bool> HeadlessShell::is_focused(std::string_view label) const {
  auto shown = window(label);
  if (!shown) return std::nullopt;
  return shown->focused;
}

std::optional<bool> HeadlessShell::is_visible(std::string_view label) const {
  auto shown = window(label);
  if (!shown) return std::nullopt;
  return shown->visible;
}

std::vector<HeadlessShell::Notice> HeadlessShell::notices() const {
  std::lock_guard held(mutex_);
  return notices_;
}

void HeadlessShell::refuse_notices(bool refuse) {
  std::lock_guard held(mutex_);
  refuse_notices_ = refuse;
}
// A live shell's resources lie beside the program; a test shell has none.
fs::path HeadlessShell::resource_folder() const {
  if (!live_) return {};
  std::error_code failure;
  fs::path program = fs::read_symlink("/proc/self/exe", failure);
  // A link that cannot be read gives an empty path, the same answer as a shell that is not live.
  return failure ? fs::path() : program.parent_path();
}
std::string HeadlessShell::default_icon() const { return {}; }

void HeadlessShell::exit(int code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  // A run handler that returns true holds the exit back, and the shell goes on.
  if (run_handler_ && run_handler_(*this, event)) return;
  std::lock_guard held(mutex_);
  // The first code stays: after `exit(3)` and then `exit(0)`, `run` gives 3.
  if (!exit_code_) exit_code_ = code;
  changed_.notify_all();
}

bool HeadlessShell::offer(Call call) { return invoke_ && invoke_(std::move(call)); }

void HeadlessShell::deliver(Call call) {
  // Name and responder are copied before the call is moved away; the copy still reaches the
  // caller, as it shares the original's state.
  std::string name = call.name;
  Responder respond = call.respond;
  if (offer(std::move(call))) return;
  respond.answer(std::unexpected(json::Value(fmt::format("Command {} not found", name))));
}

std::shared_ptr<std::optional<Reply>> HeadlessShell::invoke(std::string name, json::Value args) {
  auto slot = std::make_shared<std::optional<Reply>>();
  // The answer may come from another thread, so the slot is filled under the mutex that
  // `wait_answer` reads it with. The responder holds `this`, so the shell must outlive any answer
  // still to come.
  Call call{std::move(name), std::move(args), std::nullopt, {}, Responder([this, slot](Reply reply) {
              std::lock_guard held(mutex_);
              *slot = std::move(reply);
              changed_.notify_all();
            })};
  deliver(std::move(call));
  return slot;
}

bool HeadlessShell::wait_answer(const std::shared_ptr<std::optional<Reply>>& slot, double seconds) const {
  std::unique_lock held(mutex_);
  return changed_.wait_for(held, std::chrono::duration<double>(seconds), [&] { return slot->has_value(); });
}

void HeadlessShell::close_window(std::string_view label) {
  // A window handler that returns true keeps the window open; otherwise it is removed, and later
  // lookups of its label find nothing.
  if (window_handler_ && window_handler_(*this, label, WindowEvent::CloseRequested)) return;
  std::lock_guard held(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

void HeadlessShell::request_exit(std::optional<int> code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (run_handler_ && run_handler_(*this, event)) return;
  std::lock_guard held(mutex_);
  // The handler above sees a missing code as missing; only the stored exit code turns it into 0.
  if (!exit_code_) exit_code_ = code.value_or(0);
  changed_.notify_all();
}

void HeadlessShell::reopen() {
  if (run_handler_) run_handler_(*this, RunEvent{RunEvent::Kind::Reopen, std::nullopt});
}

void HeadlessShell::menu_event(std::string_view id) {
  if (menu_handler_) menu_handler_(*this, id);
}

int HeadlessShell::run() {
  std::unique_lock held(mutex_);
  // The code is never cleared, so an exit that went through before `run` makes it return at once.
  changed_.wait(held, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

std::optional<int> HeadlessShell::wait_exit(double seconds) const {
  std::unique_lock held(mutex_);
  // The result of the wait is not needed: after a timeout `exit_code_` is still empty and is
  // returned as such.
  changed_.wait_for(held, std::chrono::duration<double>(seconds), [&] { return exit_code_.has_value(); });
  return exit_code_;
}

std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard held(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::optional<MenuBar> HeadlessShell::menu() const {
  std::lock_guard held(mutex_);
  return menu_;
}

std::vector<std::pair<std::uint64_t, json::Value>> HeadlessShell::sent() const {
  std::lock_guard held(mutex_);
  return sent_;
}

}  // namespace noxel_app
