// When to tell the person that new decisions wait in the decision inbox, and the words of those
// notices and of the notice at the end of a run. Holds no timer, thread or window: the desktop
// shell's notice poller drives the tracker every few seconds and shows what it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "review/decision_inbox.hpp"
#include "store/policy.hpp"

namespace noxel_core::attention {

// Notices are spaced at least this many seconds apart.
inline constexpr std::uint64_t kSpacing = 30;

// Items not announced yet: how many, and the most urgent of their tiers.
struct Notice {
  std::uint64_t count = 0;
  policy::Tier tier = policy::Tier::Reversible;

  // "{n} new item(s) need(s) your input.{tier note} Open the Decision inbox to review."
  std::string body() const;

  bool operator==(const Notice&) const = default;
};

// The lower-case hex SHA-256 of the item's compact JSON form: any change of any field (the
// revision included) makes a new key.
std::string key(const decision_inbox::Item& item);

// The poller's notification memory; lives only in memory, owned by the poller thread.
class Tracker {
 public:
  // Forgets keys of items that left the inbox. While `quiet`, everything now in the inbox counts
  // as announced and nothing is given. Otherwise, within 30 s of the last attempt nothing is
  // given; after that, the items not announced yet (if any) make the notice. Marks nothing: that
  // is `attempted`'s work.
  std::optional<Notice> observe(std::span<const decision_inbox::Item> items, bool quiet, std::uint64_t now);
  // Records an attempt at `now`; a delivered notice makes every given item count as announced,
  // an undelivered one leaves them to be offered again after the spacing.
  void attempted(std::span<const decision_inbox::Item> items, std::uint64_t now, bool delivered);

  const std::optional<std::uint64_t>& last_attempt() const { return last_attempt_; }
  const std::set<std::string>& seen() const { return seen_; }

 private:
  std::optional<std::uint64_t> last_attempt_;
  std::set<std::string> seen_;
};

// How a run ended.
enum class Outcome { Finished, Stopped, Failed, Waiting };

// The title and body of the run-end notice. `failure_kind` (read only for a failed run) is the
// rate-limit classification word of the latest failed step; `project` (when the person allows
// names in notices) is shown cut to 60 characters.
std::pair<std::string, std::string> run_text(Outcome outcome, std::optional<std::string_view> failure_kind,
                                             std::optional<std::string_view> project);

}  // namespace noxel_core::attention
