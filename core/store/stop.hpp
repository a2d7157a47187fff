// The stop latch: the one application-wide switch that halts all AI work with a reason until the
// program ends. Copies share one state, so a trip through any copy is seen by all of them. The
// first reason wins; nothing resets a tripped latch but the one thing its reason asks the person
// to do: a cap reached is lifted once the person approves a higher cap (`lift`).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::stop {

class StopLatch {
 public:
  using Clock = std::chrono::steady_clock;

  // An open latch: no reason, no poll stamp.
  StopLatch();

  // Stores the first 300 characters of the reason when the latch is still open; a tripped latch
  // keeps its first reason.
  void trip(std::string_view reason) const;
  // Opens the latch when its reason is one that `lifted` says the person has now dealt with (a
  // cap that was raised); whether it was open afterwards.
  bool lift(const std::function<bool(std::string_view reason)>& lifted) const;
  // The stored reason; none while open.
  std::optional<std::string> reason() const;
  // Succeeds while open; once tripped fails with the hold sentence built from the reason.
  Result<void> check() const;
  // Whether a periodic check is due: yes (stamping now) on the first call and whenever at least
  // `interval` has passed since the last stamp; no, leaving the stamp alone, otherwise.
  bool poll_due(Clock::duration interval) const;
  bool poll_due(Clock::duration interval, Clock::time_point now) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "stopped: AI work is on hold. {reason sentence} Check your usage with the provider, then quit and
// reopen Fernhive to go on." The reason loses a leading "stopped:", surrounding white space, the
// closing explanation that begins " It counted the most" and trailing full stops and spaces;
// its first character is upper-cased and one full stop ends it.
std::string hold_sentence(std::string_view reason);

}  // namespace noxel_core::stop
