/*
 * Turns a run's events into JSON text for the page, and keeps a detached thread reporting while
 * the run works. The command and the thread share one State block: `stop` sets its done flag under
 * the mutex, and the thread checks that flag under the same mutex right before it sends a line.
 * The thread holds its own reference to the State, so it may outlive the Pulse that started it,
 * and a process-wide counter tracks such threads. Rewording a note for the person is separate and
 * touches no channel.
 */
#include "shell/commands/run_events.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "process/heartbeat.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace {

std::atomic<std::size_t> live_pulse_threads{0};

template <class... Ts>
struct EventVisitor : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
EventVisitor(Ts...) -> EventVisitor<Ts...>;

}  // namespace

std::string event_text(const ChannelEvent& event) {
  json::Ordered out = std::visit(
      EventVisitor{
          [](const RunStarted& e) {
            return json::Ordered{{"event", "started"}, {"engine", e.engine}, {"what", e.what}};
          },
          [](const RunProgress& e) { return json::Ordered{{"event", "progress"}, {"line", e.line}}; },
          [](const RunFinished& e) {
            return json::Ordered{{"event", "finished"}, {"ok", e.ok}, {"note", e.note}};
          },
      },
      event);
  return noxel_core::json::compact(out);
}

void EventChannel::send(const ChannelEvent& event) const {
  if (shell_ == nullptr) return;
  try {
    shell_->send(id_, json::Value(event_text(event)));
  } catch (...) {
    // A channel the page closed or that cannot take the message never stops the work.
  }
}

std::string plain_note(std::string_view note) {
  if (note.size() >= 8 && note.starts_with("stopped:")) {
    note.remove_prefix(8);
  } else if (note.size() >= 7 && note.starts_with("paused:")) {
    note.remove_prefix(7);
  }
  // The trim comes first because the loop below knows only the ASCII full stop and space; a mix of
  // the two, as in " . . ", shrinks to nothing.
  note = noxel_core::text::trim(note);
  while (!note.empty() && (note.back() == '.' || note.back() == ' ')) note.remove_suffix(1);
  if (note.empty()) return "";
  std::size_t pos = 0;
  // Moves `pos` past the first character, so `substr(pos)` is the rest. The character is
  // upper-cased as text because it may grow: "ß" becomes "SS".
  char32_t first = noxel_core::text::next_scalar(note, pos);
  std::string head;
  noxel_core::text::append_utf8(head, first);
  return noxel_core::text::to_upper(head) + std::string(note.substr(pos)) + ".";
}

PulseClock PulseClock::steady() {
  // Copies of the clock share this one time point, so the `begin` called on the thread sets the
  // start that `elapsed` reads.
  auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return PulseClock{
      [started] { *started = std::chrono::steady_clock::now(); },
      [started] {
        auto spent = std::chrono::steady_clock::now() - *started;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(spent).count());
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); },
  };
}

struct Pulse::State {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

namespace {

void pulse_turns(Pulse::State& state, const EventChannel& channel, const std::string& label,
                 const noxel_core::api_engine::NoticeSlot* notice, const PulseClock& clock) {
  if (clock.begin) clock.begin();
  noxel_core::heartbeat::Heartbeat beat(label, 0);
  if (state.done.load(std::memory_order_seq_cst)) return;
  std::optional<std::string> last;
  // A line goes out only while the pulse runs, checked under the lock that `stop` takes: once
  // `stop` has returned, nothing of the pulse follows what its run sends next.
  auto send = [&](std::string line) {
    std::lock_guard held(state.mutex);
    if (!state.done.load(std::memory_order_seq_cst)) channel.send(RunProgress{std::move(line)});
  };
  for (;;) {
    std::optional<std::string> now = notice != nullptr ? notice->get() : std::nullopt;
    // A notice is sent when its text changes. While the same notice stands, the heartbeat branch
    // still gets its turn; a new notice puts the heartbeat off to a later turn.
    if (now && now != last) {
      send(*now);
    } else if (!now && last) {
      send("Trying again: " + label);
    } else if (auto line = beat.line(clock.elapsed())) {
      send(std::move(*line));
    }
    last = std::move(now);
    clock.sleep_turn();
    if (state.done.load(std::memory_order_seq_cst)) return;
  }
}

}  // namespace

Pulse Pulse::start(EventChannel channel, std::string label,
                   std::shared_ptr<const noxel_core::api_engine::NoticeSlot> notice, PulseClock clock) {
  auto state = std::make_shared<State>();
  // Counted before the thread exists: its own decrement could otherwise come first and wrap the
  // unsigned count.
  live_pulse_threads.fetch_add(1, std::memory_order_seq_cst);
  try {
    std::thread([state, channel, label = std::move(label), notice = std::move(notice), clock = std::move(clock)] {
      try {
        pulse_turns(*state, channel, label, notice.get(), clock);
      } catch (...) {
      }
      {
        // Set under the mutex so that `wait_ended` cannot miss the wake-up between its check and
        // its sleep.
        std::lock_guard held(state->mutex);
        state->ended = true;
      }
      state->changed.notify_all();
      // Falls after `ended` is set, so `live` may still count a thread whose `wait_ended` has
      // returned.
      live_pulse_threads.fetch_sub(1, std::memory_order_seq_cst);
    }).detach();
  } catch (const std::system_error&) {
    live_pulse_threads.fetch_sub(1, std::memory_order_seq_cst);
    throw std::runtime_error("failed to spawn thread");
  }
  return Pulse(std::move(state));
}

Pulse::~Pulse() { stop(); }

void Pulse::stop() const {
  // A moved-from pulse has no state, and its destructor still comes through here.
  if (!state_) return;
  std::lock_guard held(state_->mutex);
  state_->done.store(true, std::memory_order_seq_cst);
}

bool Pulse::wait_ended(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock held(state_->mutex);
  return state_->changed.wait_for(held, limit, [&] { return state_->ended; });
}

std::size_t Pulse::live() { return live_pulse_threads.load(std::memory_order_seq_cst); }

}  // namespace noxel_app
