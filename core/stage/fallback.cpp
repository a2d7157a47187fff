/*
 * Turns a failure sentence back into a kind by searching it for known words, and gives each kind
 * its wording and written name. `from_note` asks the rate-limit reader first and then tries a
 * fixed list of rules, where the first match wins. The order therefore carries meaning: most
 * safety stops are tested before the recoverable kinds, so a sentence that fits both does not lead
 * to another run.
 */
#include "stage/fallback.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "providers/api_limits.hpp"
#include "util/text.hpp"

namespace noxel_core::fallback {
namespace {

// How much of a stop rule's sentence it keeps, in characters.
constexpr std::size_t kStopRuleChars = 80;

bool has_any(std::string_view haystack, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (haystack.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

Failure Failure::stop_rule(std::string_view text) { return Failure(StopRule, text::cut(text, kStopRuleChars)); }

std::optional<Failure> Failure::from_note(std::string_view note) {
  if (!note.starts_with("paused")) {
    if (auto limit = api_limits::kind_of(note)) {
      // Returns at once, because later words such as "timed out" in the same sentence would
      // otherwise give it a recoverable kind.
      if (*limit == api_limits::Kind::OutOfCredits || *limit == api_limits::Kind::KeyLimit) return std::nullopt;
      return Failure(RateLimited);
    }
  }
  // The words below must be lower case to match. Lower-casing can change the length, so positions
  // in `n` do not carry over to `note`.
  const std::string lower = text::to_lower(note);
  std::string_view n = lower;
  if (has_any(n, {"billing route", "not on the chatgpt route", "not openai"})) return Failure(BillingRouteMismatch);
  if (has_any(n, {"policy violation", "route violation"})) return Failure(PolicyViolation);
  if (has_any(n, {"outside"}) && has_any(n, {"write"})) return Failure(OutsideWrite);
  if (has_any(n, {"paused", "cancel"})) return Failure(Cancelled);
  // Passes `note`, not `n`, so the stored sentence keeps its capitals.
  if (has_any(n, {"stopped:", "usage blocks dispatch", "plan usage", "token budget"})) return stop_rule(note);
  if (has_any(n, {"timed out"})) return Failure(Timeout);
  if (has_any(n, {"rate limit"})) return Failure(RateLimited);
  if (has_any(n, {"unavailable", "overloaded", "503", "529"})) return Failure(Unavailable);
  // The blank after "exit" matters: "exit 1" matches, "exit-code 1" does not.
  if (has_any(n, {"cannot start", "did not finish", "exit "})) return Failure(ProcessFailed);
  return std::nullopt;
}

std::string_view Failure::words() const {
  switch (kind_) {
    case Timeout: return "timed out";
    case ProcessFailed: return "stopped unexpectedly";
    case Unavailable: return "was unavailable";
    case RateLimited: return "hit its rate limit";
    default: return "stopped";
  }
}

// Has no default case, so a compiler that checks enum switches can point out a kind added without
// a name.
std::string Failure::name() const {
  switch (kind_) {
    case Timeout: return "Timeout";
    case ProcessFailed: return "ProcessFailed";
    case Unavailable: return "Unavailable";
    case RateLimited: return "RateLimited";
    case BillingRouteMismatch: return "BillingRouteMismatch";
    case StopRule: return fmt::format("StopRule({})", text::debug_quote(text_));
    case OutsideWrite: return "OutsideWrite";
    case PolicyViolation: return "PolicyViolation";
    case Cancelled: return "Cancelled";
  }
  return {};
}

}  // namespace noxel_core::fallback
