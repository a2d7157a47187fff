// Shared by the run ledger's source files only: its sentences and small helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::flow::say {

inline constexpr std::string_view kNoPlan = "there is no plan";
inline constexpr std::string_view kNoPlanToApprove = "there is no plan to approve";
inline constexpr std::string_view kNameApprover = "Name the person approving";
inline constexpr std::string_view kNotApproved = "the plan is not approved";
inline constexpr std::string_view kPlanChanged = "the plan changed after it was approved. Approve it again";
inline constexpr std::string_view kPerTask = "the per-task amount must be above zero and fit inside the budget";
inline constexpr std::string_view kNoBudget = "there is no token budget";
inline constexpr std::string_view kPaused = "the token budget is paused: it is spent. Raise it to continue";
inline constexpr std::string_view kInterrupted = "interrupted: the app stopped before this task finished";
inline constexpr std::string_view kDidNotFinish = "it did not finish";
inline constexpr std::string_view kNoSuchStep = "no such step";
inline constexpr std::string_view kNoTaskNumber = "no task number is left";
inline constexpr std::string_view kNameDecider = "Name the decision maker and actions";
inline constexpr std::string_view kDuplicateAction = "Duplicate action";
inline constexpr std::string_view kStaleAction = "This action is stale or already decided";
inline constexpr std::string_view kIndividualApproval =
    "Consequential and destructive actions require individual approval";

inline std::string plan_set(std::int64_t id, std::string_view reason) { return fmt::format("plan.set {}: {}", id, reason); }
inline std::string raise_above(std::uint64_t limit) { return fmt::format("the new limit must be above the current {}", limit); }
inline std::string no_room(std::uint64_t available, std::uint64_t per_task) {
  return fmt::format(
      "the token budget has room for {} and this task reserves {}. Raise the budget or wait for a running task to "
      "finish",
      available, per_task);
}
inline std::string no_stage(std::string_view id) { return fmt::format("no stage {} in the plan", text::debug_quote(id)); }
inline std::string blocked(std::string_view id, std::string_view reason) {
  return fmt::format("stage {} is blocked: {}", id, reason);
}
inline std::string policy_refusal(std::string_view outcome, std::string_view tool, std::string_view stage) {
  return fmt::format("Policy {}: {} at {}", outcome, tool, stage);
}

}  // namespace noxel_core::flow::say

namespace noxel_core::flow::detail {

// A failure sentence, named apart from Studio::fail.
inline std::unexpected<std::string> refuse(std::string_view sentence) { return noxel_core::fail(std::string(sentence)); }

// The string member `key` of a payload; none when absent or not a string.
inline std::optional<std::string_view> str(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// A whole, non-negative number of tokens from a double: fractions dropped, negatives and NaN give
// 0, values beyond the range give the largest amount.
inline std::uint64_t whole(double value) { return saturating::floor_u64(value); }

}  // namespace noxel_core::flow::detail

namespace noxel_core::flow {

// The reservations' name of the run's token budget.
inline constexpr std::string_view kTokens = "tokens";

}  // namespace noxel_core::flow
