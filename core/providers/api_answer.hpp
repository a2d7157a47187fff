// What an API call comes to: the outcome of an attempt, how it ended as far as what it may have
// cost goes, the usage it reports, and the reading of a provider's answer (its text, tokens and
// cost, the pages it cites, a JSON reply between braces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "providers/api_transport.hpp"
#include "providers/apiroute.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine.hpp"
#include "store/meters.hpp"
#include "util/json.hpp"

namespace noxel_core::api_answer {

// A page an answer cites: (url, title).
using Page = std::pair<std::string, std::string>;

struct Answered {
  std::string text;
  std::vector<meters::Entry> usage;
  std::vector<Page> pages;
  friend bool operator==(const Answered&, const Answered&) = default;
};

struct RateLimit {
  api_limits::Kind kind;
  api_limits::Hints hints;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

struct Failed {
  std::string note;  // one finished sentence; empty for a rate limit still to be retried
  std::vector<meters::Entry> usage;
  std::optional<RateLimit> limit;  // set when the attempt ended in a rate limit
  // Whether the request may have reached the provider (and may be charged): set for a send
  // failure the transport says may have been sent and for every answer with a status; clear for
  // refusals, budget stops, a missing key and a send that certainly never left this machine.
  bool sent = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using Outcome = std::variant<Answered, Failed>;

// How an attempt ended, as far as what it may have cost goes. What becomes of the holds it was
// made under is the settle rule (api_send.cpp): released, charged the worst case, or charged
// the actual cost.
enum class Ending : std::uint8_t {
  NotSent,           // certainly never left this machine: refused, no key, a send that never left
  NoAnswer,          // may have reached the provider, and no answer came back
  Declined,          // answered with a status that charges nothing: a rate limit, a refused key,
                     // any other status below 500
  ServerError,       // answered with a server error (5xx) or a status past 599
  Unreadable,        // answered 2xx with a body that is not an answer
  ReadUsageKnown,    // an answer was read, and what it cost is known
  ReadUsageUnknown,  // an answer was read, and what it cost is not
};

// What one attempt came to: its outcome, how it ended, and what it cost when that is known.
struct Attempt {
  Attempt(Outcome o, Ending e, std::optional<std::uint64_t> c = std::nullopt)
      : outcome(std::move(o)), ending(e), cost(c) {}

  Outcome outcome;
  Ending ending;
  std::optional<std::uint64_t> cost;
};

// An answer's ending by whether what it cost is known.
constexpr Ending read_ending(const std::optional<std::uint64_t>& cost) {
  return cost ? Ending::ReadUsageKnown : Ending::ReadUsageUnknown;
}

// The three usage entries of an attempt that got no usable answer: "tokens" (detail: the model),
// "api_dollars" and "plan_window" (detail: "api"), each without a value and "unknown".
std::vector<meters::Entry> unknown_usage(std::string_view task, std::string_view model);

// A failure of the request with `note`: its usage unknown once it was sent, and none when it never
// left (a request that was not sent used nothing and is no request to count).
Failed failed(std::string note, const engine::RunRequest& request, bool sent = false);

// The safety stop for a request that may have been charged without an answer: "stopped: …, so
// Fernhive cannot tell whether the request was charged. …" with a clause chosen by the message.
std::string unconfirmed_charge(apiroute::Provider provider, std::string_view message);

// Reads the provider's answer to the request: a rate limit to be retried, the answer's text,
// usage and cited pages (its cost in what the route counts: tokens when `counts_tokens`, else
// dollars at `prices`), or the failure its status means. `now_ms` dates the rate-limit hints.
Attempt read(apiroute::Provider provider, const api_transport::HintedReply& reply,
             const engine::RunRequest& request, bool counts_tokens, const apiroute::Prices& prices,
             std::uint64_t now_ms);

// The dollars the provider reported for an answer, in micro-dollars, if it did.
std::optional<std::uint64_t> reported_micro(const Answered& answered);

// The sentence an answer without text reads as.
std::string unusable(std::string_view why);

// The text from the first "{" to the last "}" read as JSON, or none.
std::optional<json::Value> braced_json(std::string_view text);

// An owner's answer that changes nothing: blank, or only "done" (case aside, trailing full stops
// and other punctuation dropped).
bool says_only_done(std::string_view answer);

// The section listing the https pages an answer cites, each once, in the order cited.
std::string cited_pages(const std::vector<Page>& pages);

}  // namespace noxel_core::api_answer
