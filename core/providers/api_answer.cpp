/*
 * Turns one API reply into an Attempt: either an answer with its text, usage entries and cited
 * pages, or a failure with a note, plus an ending and, for a readable answer, the cost if known.
 * read() sorts replies by rate limit first and then by status, and passes 2xx bodies to
 * read_answer. Where a request may have been charged without proof, the note is built by
 * unconfirmed_charge. The remaining functions work on answer text and page lists and share no
 * state with the reading.
 */
#include "providers/api_answer.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <fmt/format.h>

#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::api_answer {

namespace {

namespace say {
std::string key_refused(std::uint16_t status) {
  return fmt::format("billing route stop: the API key was refused (status {})", status);
}
std::string unavailable(std::uint16_t status) { return fmt::format("the API is unavailable (status {})", status); }
std::string answered_status(std::uint16_t status) { return fmt::format("the API answered status {}", status); }

// The clause lands in mid-sentence, between "stopped: " and ", so", so the helpers below return it
// without a capital or a full stop.
std::string unconfirmed(std::string_view clause) {
  return fmt::format(
      "stopped: {}, so Fernhive cannot tell whether the request was charged. It counted the most the request could "
      "have cost and stopped all AI work, so nothing more is spent until you have checked.",
      clause);
}
std::string timed_out(std::string_view who) { return fmt::format("{} did not answer within {} minutes", who, 5); }
std::string server_error(std::string_view who) {
  return fmt::format("{} had a server error after receiving the request", who);
}
std::string connection_ended(std::string_view who) {
  return fmt::format("the connection to {} ended before its answer arrived", who);
}
std::string cancelled_at_quit(std::string_view who) {
  return fmt::format("the request to {} was cancelled because Fernhive was quitting", who);
}

constexpr std::string_view kPagesHeading = "Pages the search used";
std::string page_line(std::string_view text, std::string_view url) { return fmt::format("- [{}]({})\n", text, url); }
constexpr std::string_view kNoPages = "- (none)\n";
// The two leading newlines set the heading off from the answer it is appended to; the lines bring
// their own line ends.
std::string pages_section(std::string_view lines) { return fmt::format("\n\n## {}\n\n{}", kPagesHeading, lines); }
}  // namespace say

// The three entries of one attempt.
std::vector<meters::Entry> entries(std::string_view task, std::string_view model,
                                   std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> cost_micro,
                                   meters::Status cost_status) {
  // The order is fixed: tokens, dollars, plan window. Each entry starts with no value and status
  // Unknown, so a missing figure stays distinct from a real zero; the plan window entry is left
  // that way.
  std::vector<meters::Entry> out(3);
  out[0] = meters::Entry{std::string(task), meters::Meter::Tokens, std::nullopt, meters::Status::Unknown,
                         std::string(model)};
  if (tokens) {
    out[0].value = static_cast<double>(*tokens);
    out[0].status = meters::Status::Reported;
  }
  out[1] = meters::Entry{std::string(task), meters::Meter::ApiDollars, std::nullopt, meters::Status::Unknown, "api"};
  if (cost_micro) {
    // Micro-dollars to dollars: 1250000 becomes 1.25.
    out[1].value = static_cast<double>(*cost_micro) / 1'000'000.0;
    out[1].status = cost_status;
  }
  out[2] = meters::Entry{std::string(task), meters::Meter::PlanWindow, std::nullopt, meters::Status::Unknown, "api"};
  return out;
}

// A 2xx answer read: its text, usage and cited pages, and its cost in what the route counts.
Attempt read_answer(apiroute::Provider provider, const json::Value& body, const engine::RunRequest& request,
                    bool counts_tokens, const apiroute::Prices& prices) {
  auto answer = apiroute::parse(provider, body);
  if (!answer) return {failed(unusable(answer.error()), request, true), Ending::Unreadable};
  // One count alone would understate the usage, so the total stays unknown unless both are
  // present.
  bool both_counts = answer->input_tokens && answer->output_tokens;
  std::optional<std::uint64_t> tokens;
  if (both_counts) tokens = saturating::add(*answer->input_tokens, *answer->output_tokens);

  std::optional<std::uint64_t> cost;     // what the route counts: tokens, or dollars
  std::optional<std::uint64_t> dollars;  // the dollar entry's amount
  meters::Status dollar_status = meters::Status::Unknown;
  // A route that counts tokens has its cost in tokens, and dollars are entered only if the
  // provider reported them. Otherwise cost and dollars are the same amount, marked Reported or
  // Estimated according to where it came from. With 900 input and 100 output tokens, the first
  // kind of route gets a cost of 1000.
  if (counts_tokens) {
    cost = tokens;
    if (answer->cost_micro) {
      dollars = answer->cost_micro;
      dollar_status = meters::Status::Reported;
    }
  } else {
    auto actual = apiroute::actual_micro(*answer, prices, answer->web_searches);
    if (actual.kind != apiroute::ActualCost::Missing) {
      cost = actual.micro;
      dollars = actual.micro;
      dollar_status =
          actual.kind == apiroute::ActualCost::Reported ? meters::Status::Reported : meters::Status::Estimated;
    }
  }

  Answered out;
  out.text = std::move(answer->text);
  out.usage = entries(request.task, request.model, tokens, dollars, dollar_status);
  for (auto& c : answer->citations) out.pages.emplace_back(std::move(c.url), std::move(c.title));
  // The cost may still be empty here although the text was readable, so the ending is derived from
  // it rather than fixed.
  return {std::move(out), read_ending(cost), cost};
}

}  // namespace

std::vector<meters::Entry> unknown_usage(std::string_view task, std::string_view model) {
  return entries(task, model, std::nullopt, std::nullopt, meters::Status::Unknown);
}

// Usage is listed only for a request that was sent, and then as unknown; an unsent one has an
// empty list. The limit starts empty and is filled in by read() when there is one.
Failed failed(std::string note, const engine::RunRequest& request, bool sent) {
  std::vector<meters::Entry> usage;
  if (sent) usage = unknown_usage(request.task, request.model);
  return Failed{std::move(note), std::move(usage), std::nullopt, sent};
}

// Picks the cause by searching the message, case-sensitively, and the first match wins: timeout,
// then server error, then quitting. Anything else is told as a lost connection. "the API is
// unavailable (status 503)" matches the second test. Rewording the messages in say can therefore
// change which cause is given.
std::string unconfirmed_charge(apiroute::Provider provider, std::string_view message) {
  std::string_view who = provider.display_name();
  if (message.find("timeout") != std::string_view::npos || message.find("timed out") != std::string_view::npos)
    return say::unconfirmed(say::timed_out(who));
  if (message.find("status 5") != std::string_view::npos || message.find("unavailable") != std::string_view::npos)
    return say::unconfirmed(say::server_error(who));
  if (message.find("Fernhive is quitting") != std::string_view::npos) return say::unconfirmed(say::cancelled_at_quit(who));
  return say::unconfirmed(say::connection_ended(who));
}

Attempt read(apiroute::Provider provider, const api_transport::HintedReply& reply,
             const engine::RunRequest& request, bool counts_tokens, const apiroute::Prices& prices,
             std::uint64_t now_ms) {
  // Asked before the status is looked at, so that a limit is not reported as an ordinary refusal.
  // The note stays empty, as the kind and the hints travel in the limit field.
  if (auto kind = api_limits::classify(reply.status, reply.hints, reply.body, now_ms)) {
    Failed limited = failed("", request, true);
    limited.limit = RateLimit{*kind, reply.hints};
    return {std::move(limited), Ending::Declined};
  }

  if (reply.status >= 200 && reply.status <= 299)
    return read_answer(provider, reply.body, request, counts_tokens, prices);

  if (reply.status == 401 || reply.status == 403)
    return {failed(say::key_refused(reply.status), request, true), Ending::Declined};
  // The server may have done the work before it failed, so the charge is reported as unconfirmed,
  // unlike the refusals above and below.
  if (reply.status >= 500 && reply.status <= 599)
    return {failed(unconfirmed_charge(provider, say::unavailable(reply.status)), request, true), Ending::ServerError};
  // Takes the statuses below 500 not handled above, such as 404 or a redirect. What is left after
  // it is 600 or more, treated like a server error.
  if (reply.status < 500) return {failed(say::answered_status(reply.status), request, true), Ending::Declined};
  return {failed(unconfirmed_charge(provider, say::answered_status(reply.status)), request, true),
          Ending::ServerError};
}

// An estimated amount does not count and gives nothing. A reported entry is turned back from
// dollars, so 1.25 gives 1250000.
std::optional<std::uint64_t> reported_micro(const Answered& answered) {
  for (const auto& e : answered.usage)
    if (e.meter == meters::Meter::ApiDollars && e.status == meters::Status::Reported)
      return e.value ? std::optional(saturating::micro_from_usd(*e.value)) : std::nullopt;
  return std::nullopt;
}

std::string unusable(std::string_view why) { return fmt::format("the answer was unusable: {}", why); }

// Takes the span from the first opening to the last closing brace, so prose around an object is
// ignored. Two separate objects fall into one span, which does not parse and gives nothing.
std::optional<json::Value> braced_json(std::string_view text) {
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto value = json::parse(text.substr(open, close - open + 1));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// True for "Done." and "DONE!!", and also for an empty answer or one of punctuation alone; "Done,
// see below" is false.
bool says_only_done(std::string_view answer) {
  std::string lowered = text::to_lower(text::trim(answer));
  std::string_view rest = lowered;
  while (!rest.empty() && std::ispunct(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  // Trimmed again because removing the mark from "done !" leaves a space at the end.
  rest = text::trim(rest);
  return rest.empty() || rest == "done";
}

std::string cited_pages(const std::vector<Page>& pages) {
  std::string lines;
  // A set, not a list searched for each page: an answer may cite as many pages as its bytes allow.
  std::unordered_set<std::string_view> seen;
  for (const auto& [url, title] : pages) {
    // Other schemes are left out of the list; if no page remains, the section says so.
    if (!url.starts_with("https://")) continue;
    // The first mention of an address keeps its place and title; the views stay valid because
    // pages outlives the set.
    if (!seen.insert(url).second) continue;
    std::string_view trimmed = text::trim(title);
    std::string link(trimmed.empty() ? std::string_view(url) : trimmed);
    // Square brackets would upset the Markdown link text: "[PDF] Report" becomes "PDF Report".
    std::erase(link, '[');
    std::erase(link, ']');
    lines += say::page_line(link, url);
  }
  return say::pages_section(lines.empty() ? std::string(say::kNoPages) : lines);
}

}  // namespace noxel_core::api_answer
