// Rate limits of the AI providers: the hints an answer's headers carry, the six kinds of rate
// limit a refused answer can mean, the sentence that tells the person about each, and the kind
// read back from a saved failure note (failure notes begin with the kind's sentence).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace noxel_core::api_limits {

struct Hints {
  std::optional<std::uint64_t> retry_after;  // retry-after: seconds, as a whole number
  std::optional<std::uint64_t> limit;        // x-ratelimit-limit: the request allowance
  std::optional<std::uint64_t> reset;        // x-ratelimit-reset: Unix time in milliseconds

  // Reads the three headers (names in any case, values trimmed). A value that is not an optional
  // '+' and decimal digits fitting 64 bits leaves the field absent; a later header of the same
  // name replaces an earlier one.
  static Hints from_headers(std::span<const std::pair<std::string, std::string>> headers);

  friend bool operator==(const Hints&, const Hints&) = default;
};

enum class Kind { PerMinute, DailyCap, UpstreamBusy, OutOfCredits, KeyLimit, Other };

// "per_minute", "daily_cap", "upstream_busy", "out_of_credits", "key_limit", "other".
std::string_view text(Kind kind);

// The rate-limit kind of a refused answer, or none. `body` is the answer's JSON (null when it
// was not JSON); `now_ms` is the current Unix time in milliseconds.
std::optional<Kind> classify(std::uint16_t status, const Hints& hints, const nlohmann::json& body,
                             std::uint64_t now_ms);

// The person-facing sentence of a kind. `openrouter`: the request went to OpenRouter; `free`:
// the model is one of OpenRouter's free models.
std::string sentence(Kind kind, bool openrouter, bool free);

// The kind whose sentence (in any of its wordings) begins the note, after an optional "paused: ".
std::optional<Kind> kind_of(std::string_view note);

}  // namespace noxel_core::api_limits
