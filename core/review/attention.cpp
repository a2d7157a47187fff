/*
 * Decides when items in the decision inbox deserve a notice and words that notice and the one at
 * the end of a run. The tracker recognises items by a hash of their content. Its observe method
 * only proposes a notice; the caller has to report back through attempted, or the same items are
 * offered again at the next call. The run-end text depends on its arguments alone.
 */
#include "review/attention.hpp"

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::attention {

namespace {

// Filled in order with the count, noun, verb and tier note. The notes start with their own space,
// so an empty one leaves no gap.
constexpr std::string_view kNoticeBody = "{} new {} {} your input.{} Open the Decision inbox to review.";
constexpr std::string_view kDestructiveNote = " Includes a destructive decision.";
constexpr std::string_view kConsequentialNote = " Includes a consequential decision or stopped step.";

// A project name is shown with at most this many characters.
constexpr std::size_t kNoticePlaceLimit = 60;

// The phrase of each known failure kind: the rate-limit words of a failed provider call.
struct KindPhrase {
  std::string_view kind;
  std::string_view phrase;
};
// Three kinds share one phrase because they are all told as a rate limit.
constexpr KindPhrase kKindPhrases[] = {
    {"per_minute", "it reached a provider's rate limit"},
    {"daily_cap", "it reached a provider's rate limit"},
    {"upstream_busy", "it reached a provider's rate limit"},
    {"key_limit", "the API key reached its spending limit"},
    {"out_of_credits", "the provider account is out of credit"},
};

std::set<std::string> item_keys(std::span<const decision_inbox::Item> items) {
  std::set<std::string> keys;
  for (const auto& item : items) keys.insert(key(item));
  return keys;
}

}  // namespace

std::string Notice::body() const {
  const bool one = count == 1;
  std::string_view note;
  // A reversible tier matches neither line, so its note stays empty.
  if (tier == policy::Tier::Destructive) note = kDestructiveNote;
  if (tier == policy::Tier::Consequential) note = kConsequentialNote;
  return fmt::format(fmt::runtime(kNoticeBody), count, one ? "item" : "items", one ? "needs" : "need", note);
}

std::string key(const decision_inbox::Item& item) { return hash::sha256_hex(decision_inbox::compact(item)); }

std::optional<Notice> Tracker::observe(std::span<const decision_inbox::Item> items, bool quiet, std::uint64_t now) {
  std::set<std::string> current = item_keys(items);
  // Done before the early returns, so an item that leaves during the spacing is also forgotten and
  // counts as new when it returns.
  std::erase_if(seen_, [&](const std::string& k) { return !current.contains(k); });
  if (quiet) {
    seen_ = std::move(current);
    return std::nullopt;
  }
  // The comparison guards the unsigned subtraction: with a last attempt at 100 and now at 50 it
  // would wrap to a huge number and end the spacing at once.
  if (last_attempt_ && (now > *last_attempt_ ? now - *last_attempt_ : 0) < kSpacing) return std::nullopt;

  std::optional<Notice> notice;
  for (const auto& item : items) {
    if (seen_.contains(key(item))) continue;
    if (!notice) notice = Notice{0, item.tier};
    ++notice->count;
    // Tiers are declared most urgent first.
    if (item.tier < notice->tier) notice->tier = item.tier;
  }
  return notice;
}

void Tracker::attempted(std::span<const decision_inbox::Item> items, std::uint64_t now, bool delivered) {
  // Set for a failed delivery too, so retries also wait out the spacing.
  last_attempt_ = now;
  if (delivered) seen_ = item_keys(items);
}

std::pair<std::string, std::string> run_text(Outcome outcome, std::optional<std::string_view> failure_kind,
                                             std::optional<std::string_view> project) {
  // Carries its own leading " in ", so the sentences also read correctly without a project.
  const std::string place = project ? " in " + text::cut(*project, kNoticePlaceLimit) : std::string();
  switch (outcome) {
    case Outcome::Finished:
      return {"Fernhive run finished",
              fmt::format("Every step that could run{} has finished. Open Fernhive to read the results.", place)};
    case Outcome::Stopped:
      return {"Fernhive run stopped", fmt::format("The run{} was stopped. Nothing more is running.", place)};
    case Outcome::Waiting:
      return {"Fernhive is waiting",
              fmt::format("A step{} is waiting for a provider's rate limit and will try again shortly.", place)};
    case Outcome::Failed:
      break;
  }
  constexpr std::string_view kFailedTitle = "A Fernhive step did not finish";
  // Kinds are matched exactly; an unknown one falls through to the general text.
  if (failure_kind)
    for (const auto& known : kKindPhrases)
      if (known.kind == *failure_kind)
        return {std::string(kFailedTitle),
                fmt::format("A step{} stopped: {}. Open Fernhive to choose what to do.", place, known.phrase)};
  return {std::string(kFailedTitle), fmt::format("A step{} did not finish. Open Fernhive to see why.", place)};
}

}  // namespace noxel_core::attention
