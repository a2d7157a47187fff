/*
 * Reads rate-limit hints from response headers, sorts a refused answer into a kind, and words that
 * kind for the person. Headers become a Hints value, which classify weighs together with the
 * status, the JSON body and the current time. sentence then turns the kind into text, and kind_of
 * goes the other way by generating the same sentences and comparing prefixes. A change to a
 * sentence therefore also changes which saved notes are recognised.
 */
#include "stage/api_limits.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_core::api_limits {
namespace {

// An optional '+' and one or more decimal digits that fit in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed first. "+5" reads as 5, while "++5"
  // still starts with '+' and fails.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  const char* end = s.data() + s.size();
  auto [stop, error] = std::from_chars(s.data(), end, n);  // no sign, no space: digits only
  // Empty input and overflow set error. Text after the digits, as in "5.0", leaves stop short of
  // end instead, so both checks are needed.
  if (error != std::errc() || stop != end) return std::nullopt;
  return n;
}

// body.error.<key> when the path exists, else nullptr.
const json::Value* error_member(const json::Value& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return nullptr;
  auto member = error->find(std::string(key));
  return member == error->end() ? nullptr : &*member;
}

const json::Value* metadata_member(const json::Value& body, std::string_view key) {
  const json::Value* metadata = error_member(body, "metadata");
  if (metadata == nullptr || !metadata->is_object()) return nullptr;
  auto member = metadata->find(std::string(key));
  return member == metadata->end() ? nullptr : &*member;
}

// error.message lower-cased (ASCII), or empty when it is not a text.
std::string error_message(const json::Value& body) {
  const json::Value* message = error_member(body, "message");
  if (message == nullptr || !message->is_string()) return {};
  return text::ascii_lower(message->get_ref<const std::string&>());
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::optional<Kind> classify_too_many(const Hints& hints, const json::Value& body, std::uint64_t now_ms) {
  // This comes before the message, so a named provider wins even when the text says "per day". An
  // empty string counts as a name, a number does not.
  for (std::string_view key : {"provider_code", "provider_name"}) {
    const json::Value* v = metadata_member(body, key);
    if (v != nullptr && v->is_string()) return Kind::UpstreamBusy;
  }
  std::string message = error_message(body);
  // The message outranks the numeric hints: "daily" with a limit of 20 is still DailyCap.
  if (contains(message, "per-day") || contains(message, "per day") || contains(message, "daily"))
    return Kind::DailyCap;
  if (contains(message, "per-min") || contains(message, "per min")) return Kind::PerMinute;
  if (hints.limit) {
    if (*hints.limit == 20) return Kind::PerMinute;
    if (*hints.limit == 50 || *hints.limit == 1000) return Kind::DailyCap;
  }
  if (hints.reset) {
    // A reset already past counts as 0 ahead, which also keeps the unsigned subtraction from
    // wrapping.
    std::uint64_t ahead = *hints.reset > now_ms ? *hints.reset - now_ms : 0;
    // The bound is in milliseconds and inclusive: 120,999 ahead is PerMinute, 121,000 is DailyCap.
    return ahead > 120'999 ? Kind::DailyCap : Kind::PerMinute;
  }
  return Kind::Other;
}

// kind_of searches only this list, so a kind missing here could not be read back from a note.
constexpr std::array kKinds{Kind::PerMinute,    Kind::DailyCap, Kind::UpstreamBusy,
                            Kind::OutOfCredits, Kind::KeyLimit, Kind::Other};

}  // namespace

Hints Hints::from_headers(std::span<const std::pair<std::string, std::string>> headers) {
  Hints hints;
  for (const auto& [name, value] : headers) {
    std::string lower = text::ascii_lower(name);
    std::optional<std::uint64_t>* field = nullptr;
    if (lower == "retry-after") field = &hints.retry_after;
    else if (lower == "x-ratelimit-limit") field = &hints.limit;
    else if (lower == "x-ratelimit-reset") field = &hints.reset;
    // The result is assigned even when it is nullopt, so "10" followed by "soon" under the same
    // name ends up absent.
    if (field != nullptr) *field = read_number(text::trim(value));
  }
  return hints;
}

std::string_view text(Kind kind) {
  switch (kind) {
    case Kind::PerMinute: return "per_minute";
    case Kind::DailyCap: return "daily_cap";
    case Kind::UpstreamBusy: return "upstream_busy";
    case Kind::OutOfCredits: return "out_of_credits";
    case Kind::KeyLimit: return "key_limit";
    case Kind::Other: return "other";
  }
  // Reached only by a value that is not one of the enumerators, since each of those returns above.
  return "other";
}

std::optional<Kind> classify(std::uint16_t status, const Hints& hints, const nlohmann::json& body,
                             std::uint64_t now_ms) {
  switch (status) {
    case 429: return classify_too_many(hints, body, now_ms);
    case 403:
      // error_message has lower-cased the text, so the needle must be lower case too. Any other
      // 403 is not a rate limit.
      if (contains(error_message(body), "key limit exceeded")) return Kind::KeyLimit;
      return std::nullopt;
    case 402: return Kind::OutOfCredits;
    default: return std::nullopt;
  }
}

std::string sentence(Kind kind, bool openrouter, bool free) {
  std::string_view name = openrouter ? "OpenRouter" : "The provider";
  std::string_view account = openrouter ? "OpenRouter" : "provider";
  switch (kind) {
    case Kind::PerMinute:
      // free is tested before name is used, so this wording ignores openrouter.
      if (free) return "OpenRouter's free models allow 20 requests a minute, and this step hit that limit.";
      return fmt::format("{} is limiting how many requests can be sent each minute.", name);
    case Kind::DailyCap:
      if (free)
        return "Today's free allowance on OpenRouter is used up: 50 requests a day, or 1,000 once the "
               "account has bought $10 of credit.";
      return fmt::format("{} has a daily limit on this account, and it is used up.", name);
    case Kind::UpstreamBusy: return "The service running this model is busy right now.";
    case Kind::OutOfCredits: return fmt::format("Your {} account is out of credit.", account);
    case Kind::KeyLimit: return "This API key has reached the spending limit set for it.";
    case Kind::Other: return fmt::format("{} refused the request because of a rate limit.", name);
  }
  return {};
}

std::optional<Kind> kind_of(std::string_view note) {
  constexpr std::string_view paused = "paused: ";
  if (note.starts_with(paused)) note.remove_prefix(paused.size());
  // The pair {false, true} is left out because it adds no wording: where free matters the text
  // equals {true, true}, elsewhere it equals {false, false}.
  constexpr std::array<std::pair<bool, bool>, 3> wordings{{{true, true}, {true, false}, {false, false}}};
  // The order of kinds does not affect the answer, as no sentence is the beginning of another
  // kind's sentence.
  for (Kind kind : kKinds)
    for (auto [openrouter, free] : wordings)
      if (note.starts_with(sentence(kind, openrouter, free))) return kind;
  return std::nullopt;
}

}  // namespace noxel_core::api_limits
