// Failure classification and fallback choice. A failed AI call leaves only its failure sentence;
// this reads the sentence back into a kind, words the kind, and decides whether the step may run
// once more on the fallback assignment the person approved in the plan.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/plan.hpp"

namespace noxel_core::fallback {

class Failure {
 public:
  // In declaration order. The first four are recoverable (a fallback may run); the rest are
  // safety stops (the result is reported and no other route is tried).
  enum Kind {
    Timeout,
    ProcessFailed,
    Unavailable,
    RateLimited,
    BillingRouteMismatch,
    StopRule,
    OutsideWrite,
    PolicyViolation,
    Cancelled,
  };

  Failure(Kind kind) : kind_(kind) {}  // NOLINT: a failure without text is its kind
  // A stop rule, holding the first 80 characters of its sentence.
  static Failure stop_rule(std::string_view text);

  // The kind of a failure sentence, or none when the system does not recognise it. Rate-limit
  // sentences are read first (unless the sentence begins "paused"); an out-of-credit or
  // key-limit sentence has no kind. Then words are sought in the lower-cased sentence, the
  // first rule that matches deciding.
  static std::optional<Failure> from_note(std::string_view note);

  Kind kind() const { return kind_; }
  // The sentence text a stop rule holds; empty for other kinds.
  const std::string& text() const { return text_; }
  bool recoverable() const { return kind_ <= RateLimited; }
  bool safety_stop() const { return !recoverable(); }

  // "timed out", "stopped unexpectedly", "was unavailable", "hit its rate limit", else "stopped".
  std::string_view words() const;
  // The written name: the variant's name, and for a stop rule its text debug-quoted in
  // parentheses, e.g. StopRule("stopped: budget").
  std::string name() const;

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The outcome of a fallback decision: the assignment to run the step on once more, or none.
using Decision = std::optional<plan::Assignment>;

// Whether a step owned by `role` that failed with `failure` runs again on its fallback. None when
// the team has no member with the role, the failure is a safety stop, a fallback was already used
// for the task, the plan has no fallback for the role, or that fallback is on the member's route.
// Otherwise a copy of the plan's first fallback for the role.
Decision decide(const plan::Plan& plan, std::string_view role, const Failure& failure, bool already_used);

// The counterpart of a team member on the other model family at the same size: route and model
// from a fixed table, effort the member's or the highest lower one the counterpart route takes.
// None for a member the table does not know or whose effort is not ultra, high, medium or low.
std::optional<plan::Assignment> suggest(const plan::Assignment& member);

// The suggested fallbacks of a team: the counterparts of its writing roles, in team order.
// Checkers and the web researcher get none.
std::vector<plan::Assignment> stand_ins(std::span<const plan::Assignment> team);

}  // namespace noxel_core::fallback
