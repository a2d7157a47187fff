// Failure classification and fallback choice. A failed AI call leaves only its failure sentence;
// this reads the sentence back into a kind, words the kind, and decides whether the step may run
// once more on the fallback assignment the person approved in the plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace noxel_core::fallback
