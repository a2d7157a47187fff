// The AI providers behind the API routes: route identifier, the name people see, the keyring
// account of the key and how the key travels in a request; how one step becomes a provider
// request (or is refused before anything is sent), and how a provider's answer is read back into
// text, citations, token counts and cost; and the check of a key before it is saved.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/provider.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::connector {
class Transport;
}

namespace noxel_core::apiroute {

// The provider table (store/provider.hpp).
using provider::Provider;

// The API version that every request to Anthropic names in its "anthropic-version" header.
inline constexpr std::string_view kAnthropicVersion = "2026-10-21";

// ---- Prices and limits of a route ----
//
// Amounts are micro-units: micro-dollars on a dollar route, tokens on a route that counts tokens
// (whose prices of 1,000,000 per million tokens make every computed cost equal its tokens).

struct Prices {
  std::uint64_t input_micro_per_mtok = 0;
  std::uint64_t output_micro_per_mtok = 0;
  std::uint64_t tool_call_micro = 0;
};

struct Limits {
  std::uint64_t max_input_tokens = 0;
  std::uint64_t max_output_tokens = 0;  // the answer length asked for; usable from 1 to 32,768
  std::uint64_t max_request_micro = 0;
  std::uint32_t max_tool_calls = 0;
  Prices prices;
};

// ---- Requests ----

// What one request asks of a provider.
struct Job {
  std::string model;
  std::string effort;  // "low", "medium" or "high" on API routes
  std::string prompt;
  std::vector<std::string> images;    // pictures as data URLs
  std::optional<std::string> system;  // the system instruction
  std::optional<std::string> endpoint;  // the own service's address as saved (the own service only)
  bool web_search = false;
  bool keep_nothing = false;  // the plan asks providers to keep nothing of the request
};

// A request ready to send. The key is not part of it: the sender reads it from the keyring by
// `key_account` and adds the header `key_header` ("Bearer " and the key when `bearer` is set).
struct Built {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
  json::Value body;  // members in byte order; sent as compact JSON
  std::string key_header;
  std::string key_account;
  std::uint64_t worst_micro = 0;  // the most this request can cost, held before it is sent
  bool bearer = false;
};

// Why a request is not sent. `plain()` is the sentence for the person.
struct Refusal {
  enum Kind {
    EmptyStep,             // nothing to send
    UnknownModel,          // text: the model name
    MissingPrice,          // text: "input", "output" or "tool call"
    TooLong,               // first: the counted size, second: the limit
    UnusableAnswerLength,  // first: the answer length set
    CannotUse,             // text: what cannot be used
    NoWebSearches,
    OverRequestLimit,   // first: the worst-case cost, second: the per-request limit (micro-units)
    CannotKeepNothing,  // text: who cannot promise it
    NoOwnAddress,
  };

  Kind kind;
  std::string text;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  std::string plain() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The size a request counts against the route's input limit: the bytes of the system text and
// the prompt, 2,000 per picture and 64 for the request's frame. Bytes stand in for tokens.
std::uint64_t input_count(const Job& job);

// The most a request can cost: its input and its longest answer at the route's prices (each
// rounded up to a whole micro-unit), plus every allowed web search when it may search.
// Saturates instead of wrapping.
std::uint64_t worst_case_micro(std::uint64_t input_count, std::uint64_t max_output_tokens,
                               std::uint32_t max_tool_calls, const Prices& prices, bool web_search);

// Checks the job against what the provider can do and the route's limits, then assembles the
// provider's address, headers and body. Pure: reads no file, sends nothing.
std::expected<Built, Refusal> build(Provider provider, const Job& job, const Limits& limits);

// ---- Answers ----

struct Citation {
  std::string url;
  std::string title;
  friend bool operator==(const Citation&, const Citation&) = default;
};

// One successful answer. A count is present only when the answer held it as a whole number of
// zero or more.
struct Answer {
  std::optional<std::uint64_t> input_tokens;  // Anthropic: cache reads and writes included
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cost_micro;  // the cost the provider reported
  std::string text;                         // the provider's text parts joined, not trimmed
  std::vector<Citation> citations;
  std::uint32_t web_searches = 0;
};

// Reads the JSON answer of a successful (2xx) request, or says in one sentence why it cannot be
// used (an error object, a cut-off or paused answer, a refusal, no content, no text).
Result<Answer> parse(Provider provider, const json::Value& answer);

// The sentence `parse` refuses an answer with when it has no text (or only white space).
inline constexpr std::string_view kNoTextAnswer = "the answer has no text";

struct ActualCost {
  enum Kind { Reported, Computed, Missing };
  Kind kind = Missing;
  std::uint64_t micro = 0;  // unused when Missing
  friend bool operator==(const ActualCost&, const ActualCost&) = default;
};

// The reported cost when there is one, else the cost of both token counts and the web searches
// at the route's prices, else Missing. Saturates instead of wrapping.
ActualCost actual_micro(const Answer& answer, const Prices& prices, std::uint32_t web_searches);

// ---- Key check ----

// Asks the provider, with one read-only request through `transport` (a model listing, or for
// OpenRouter the description of the key), whether it accepts the key. Fails with one sentence
// for the person, never holding the key: refused, could not check now (with the status), could
// not be reached (with the transport's message), or "{} keys are not checked here" for xAI,
// DeepSeek, Kimi and the own service, which sends nothing.
Result<void> check_key(Provider provider, std::string_view key, const connector::Transport& transport);

}  // namespace noxel_core::apiroute
