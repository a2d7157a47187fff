// What an AI command tells the page while it runs: its progress events on the command's channel,
// the pulse (a start line, a heartbeat every 30 s, the retry countdown of the run's engines), and
// the rewording of a failure note as a sentence for the person.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "providers/api_engine.hpp"
#include "shell/window_shell.hpp"

namespace noxel_app {

// One progress event. (The window shell's RunEvent is the run loop's own.)
struct RunStarted {
  std::string engine;  // the engine name the page asked for
  std::string what;    // what is being run ("stage s1", "lead plan", ...)
};
struct RunProgress {
  std::string line;
};
struct RunFinished {
  bool ok = false;
  std::string note;
};
using ChannelEvent = std::variant<RunStarted, RunProgress, RunFinished>;

// The event's compact JSON text: "event" first, then the fields in the order above.
std::string event_text(const ChannelEvent& event);

// A command's progress channel. A send never waits for the page, and a failed send is ignored.
// The message is the event's JSON text.
class EventChannel {
 public:
  EventChannel(WindowShell* shell, std::uint64_t id) : shell_(shell), id_(id) {}
  void send(const ChannelEvent& event) const;

 private:
  WindowShell* shell_;
  std::uint64_t id_;
};

// The failure note as a sentence: a leading "stopped:" or "paused:" dropped, white space trimmed,
// final full stops and spaces dropped, the first character upper-cased and one full stop added;
// the empty text when nothing is left.
std::string plain_note(std::string_view note);

// How a pulse tells time: `begin` notes the start on the pulse's thread, `elapsed` gives the whole
// seconds since then, and `sleep_turn` sleeps one turn.
struct PulseClock {
  std::function<void()> begin;
  std::function<std::uint64_t()> elapsed;
  std::function<void()> sleep_turn;

  // The monotonic clock and 500 ms turns.
  static PulseClock steady();
};

// Keeps the page informed while a run works: on a thread of its own, every turn sends at most one
// progress line: a new notice of the run's slot, "Trying again: {label}" once the slot empties, or
// else the heartbeat's line. Stopping sets a flag the thread sees within a turn, and waits only
// for a line being handed to the channel (a send only queues): once `stop` returns, the pulse
// sends nothing more, so the run's own last event is the last its channel carries.
class Pulse {
 public:
  // Starts the thread and returns at once. Throws std::runtime_error("failed to spawn thread")
  // when the system refuses one.
  static Pulse start(EventChannel channel, std::string label,
                     std::shared_ptr<const noxel_core::api_engine::NoticeSlot> notice,
                     PulseClock clock = PulseClock::steady());

  Pulse(Pulse&&) noexcept = default;
  Pulse& operator=(Pulse&&) = delete;
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;
  // Stops the pulse, so every way out of a command stops its pulse.
  ~Pulse();

  void stop() const;
  // Waits until the thread has ended (for tests and an orderly end); whether it did in time.
  bool wait_ended(std::chrono::milliseconds limit) const;

  // Pulse threads still running in the process.
  static std::size_t live();

  struct State;

 private:
  explicit Pulse(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace noxel_app
