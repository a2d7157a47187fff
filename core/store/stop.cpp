/*
 * Keeps a stop reason in state shared by all copies of a latch and words the refusal built from
 * it. `trip`, `lift`, `reason` and `check` go through one lock, while `poll_due` has its own lock
 * and stamp, so polling never waits for work on the reason. An exception that leaves either lock's
 * scope breaks that lock for good.
 */
#include "store/stop.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::stop {

namespace {

constexpr std::size_t kReasonLimit = 300;
constexpr std::string_view kReasonLock = "stop latch";
constexpr std::string_view kPollLock = "stop latch poll";

// A mutex that stays broken when a holder failed while holding it: every later use stops with
// the lock's name, as a programming error.
class NamedLock {
 public:
  explicit NamedLock(std::string_view name) : name_(name) {}

  class Held {
   public:
    // The members are set in declaration order, so the mutex is already held when `poisoned_` is
    // read. If the throw happens, `guard_` still unlocks.
    explicit Held(NamedLock& lock) : lock_(lock), guard_(lock.mutex_), failures_(std::uncaught_exceptions()) {
      if (lock_.poisoned_) throw std::runtime_error(std::string(lock_.name_));
    }
    ~Held() {
      // Compares with the count at entry, so a `Held` made while another exception is already
      // unwinding does not poison the lock. This runs before `guard_` unlocks.
      if (std::uncaught_exceptions() > failures_) lock_.poisoned_ = true;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    NamedLock& lock_;
    std::lock_guard<std::mutex> guard_;
    int failures_;
  };

 private:
  std::string_view name_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace

struct StopLatch::State {
  NamedLock reason_lock{kReasonLock};
  std::optional<std::string> reason;
  NamedLock poll_lock{kPollLock};
  std::optional<Clock::time_point> last_poll;
};

StopLatch::StopLatch() : state_(std::make_shared<State>()) {}

void StopLatch::trip(std::string_view reason) const {
  NamedLock::Held held(state_->reason_lock);
  if (!state_->reason) state_->reason = text::cut(reason, kReasonLimit);
}

bool StopLatch::lift(const std::function<bool(std::string_view reason)>& lifted) const {
  NamedLock::Held held(state_->reason_lock);
  // `lifted` runs under the lock: it must not call back into `trip`, `lift`, `reason` or `check`
  // of this latch, which would deadlock, and if it throws the lock stays broken.
  if (state_->reason && lifted(*state_->reason)) state_->reason.reset();
  return !state_->reason;
}

std::optional<std::string> StopLatch::reason() const {
  NamedLock::Held held(state_->reason_lock);
  return state_->reason;
}

Result<void> StopLatch::check() const {
  NamedLock::Held held(state_->reason_lock);
  if (!state_->reason) return {};
  return fail(hold_sentence(*state_->reason));
}

bool StopLatch::poll_due(Clock::duration interval) const { return poll_due(interval, Clock::now()); }

bool StopLatch::poll_due(Clock::duration interval, Clock::time_point now) const {
  NamedLock::Held held(state_->poll_lock);
  // Test and stamp share one lock, so of several threads asking at the same moment only one is
  // told yes.
  if (state_->last_poll && now - *state_->last_poll < interval) return false;
  state_->last_poll = now;
  return true;
}

std::string hold_sentence(std::string_view reason) {
  std::string_view r = reason;
  // Removed only at the very start, before trimming: " stopped: rule hit" keeps the word and
  // becomes "Stopped: rule hit."
  if (r.starts_with("stopped:")) r.remove_prefix(8);
  r = text::trim(r);
  if (auto cut = r.find(" It counted the most"); cut != std::string_view::npos) r = r.substr(0, cut);
  while (!r.empty() && (r.back() == '.' || r.back() == ' ')) r.remove_suffix(1);
  std::string sentence;
  if (!r.empty()) {
    std::size_t pos = 0;
    // Moves `pos` past the first whole character, which may be several bytes, so upper-casing
    // never splits it.
    text::next_scalar(r, pos);
    sentence = fmt::format("{}{}.", text::to_upper(r.substr(0, pos)), r.substr(pos));
  }
  return fmt::format(
      "stopped: AI work is on hold. {} Check your usage with the provider, then quit and reopen Fernhive to go on.",
      sentence);
}

}  // namespace noxel_core::stop
