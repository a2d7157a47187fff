// The run ledger: the action policy in force, its view, authorizing actions and recording a
// person's decisions on them.
#include <algorithm>
#include <set>

#include "store/flow.hpp"
#include "store/flow_internal.hpp"
#include "store/flow_replay.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

using detail::refuse;
using detail::str;

// The replay reads id, outcome and scope back from this payload, and decide_actions reads tier
// from it, so these member names must match in all three places.
json::Value action_event(const policy::Action& action, const std::string& id, std::string_view outcome,
                         const std::string& role, const std::string& scope) {
  json::Value p = json::Value::object();
  p["action"] = policy::to_json(action);
  p["id"] = id;
  p["outcome"] = std::string(outcome);
  p["role"] = role;
  p["scope"] = scope;
  p["tier"] = std::string(policy::name(action.tier()));
  return p;
}

}  // namespace

Result<policy::Matrix> Studio::policy() const {
  TRY_VOID(catch_up());
  return policy_now();
}

// Expects a caller that has already caught up, as policy and authorize_action have. The plan is
// needed even when a matrix was set, because the fallback is computed from the plan's team.
Result<policy::Matrix> Studio::policy_now() const {
  if (!memory_->plan) return refuse(say::kNoPlan);
  return memory_->matrix(*memory_->plan);
}

// Validation comes before recording because the replay takes a stored matrix without running
// validate. A refused matrix leaves no event behind.
Result<void> Studio::set_policy(const policy::Matrix& matrix, std::int64_t at) {
  TRY_VOID(catch_up());
  if (!memory_->plan) return refuse(say::kNoPlan);
  TRY_VOID(policy::validate(*memory_->plan, matrix));
  json::Value payload = json::Value::object();
  payload["matrix"] = policy::to_json(matrix);
  TRY(record("policy.set", payload, at));
  return {};
}

Result<std::vector<json::Value>> Studio::pending_actions(std::string_view scope) const {
  TRY_VOID(catch_up());
  return memory_->pending(scope);
}

Result<json::Value> Studio::policy_view() const {
  TRY_VOID(catch_up());
  const detail::Replay& memory = *memory_;
  // With no plan there is neither a matrix nor a hash to show, so the view is a null value and not
  // an error.
  if (!memory.plan) return json::Value();
  const std::string scope = TRY(hash_now());
  json::Value counts = json::Value::object();
  counts["allowed"] = 0;
  counts["asked"] = 0;
  counts["denied"] = 0;
  // Overwrites the three zeros and adds a key for an outcome outside them, so an event with
  // outcome "deferred" shows up as "deferred": 1.
  for (const auto& [outcome, n] : memory.outcomes) counts[outcome] = n;
  const policy::Matrix matrix = TRY(memory.matrix(*memory.plan));
  json::Value view = json::Value::object();
  view["matrix"] = policy::to_json(matrix);
  view["guardrails"] = policy::to_json(policy::guardrails(matrix));
  view["scope_hash"] = scope;
  // Pending covers the current hash alone, while the counts span the whole journal. Two questions
  // asked under different hashes give asked 2 with one pending.
  view["pending"] = memory.pending(scope);
  view["counts"] = std::move(counts);
  view["assurance"] = "Guarded";
  return view;
}

// Succeeds when the matrix allows the action or an unused approval exists for it. A denied action
// and one still to be decided both come back as refusals with their own sentence.
Result<void> Studio::authorize_action(const policy::Action& action, std::int64_t at) {
  TRY_VOID(catch_up());
  const std::string scope = TRY(open_gate_now());
  const detail::Replay& memory = *memory_;
  const auto stage = std::find_if(memory.plan->stages.begin(), memory.plan->stages.end(),
                                  [&](const plan::Stage& s) { return s.id == action.stage; });
  // An unknown step is refused before anything is recorded, as there is no owner role to judge it
  // by.
  if (stage == memory.plan->stages.end()) return refuse(say::kNoSuchStep);
  const std::string role = stage->owner_role;
  const policy::Matrix matrix = TRY(policy_now());
  const policy::Permission decision = policy::evaluate(matrix, role, action);
  // The scope goes into the id, so an approval given under another hash does not match here.
  const std::string id = action.id(scope);
  const std::string_view tool = policy::display_name(action.tool);

  if (decision == policy::Permission::Allow) {
    TRY(record("policy.action", action_event(action, id, "allowed", role, scope), at));
    return {};
  }
  if (decision == policy::Permission::Deny) {
    TRY(record("policy.action", action_event(action, id, "denied", role, scope), at));
    return refuse(say::policy_refusal("denied", tool, action.stage));
  }
  const auto decided = memory.decided.find(id);
  // An approval covers one run. The consumed event replaces "policy.approved" as the last
  // decision, so the next identical request is asked again.
  if (decided != memory.decided.end() && decided->second == "policy.approved") {
    json::Value consumed = json::Value::object();
    consumed["id"] = id;
    consumed["scope"] = scope;
    TRY(record("policy.consumed", consumed, at));
    return {};
  }
  const auto waiting = memory.asked.find(id);
  // Repeating a request while its question waits is refused again without a second event.
  const bool already_asked = waiting != memory.asked.end() && waiting->second.contains(scope);
  if (!already_asked) TRY(record("policy.action", action_event(action, id, "asked", role, scope), at));
  return refuse(say::policy_refusal("asked", tool, action.stage));
}

// Checks the whole list before recording the first decision, so one bad id leaves every action in
// the list undecided.
Result<void> Studio::decide_actions(std::span<const std::string> ids, bool approve, std::string_view by,
                                    std::int64_t at) {
  TRY_VOID(catch_up());
  const std::string scope = TRY(open_gate_now());
  const std::string name(text::trim(by));
  if (ids.empty() || name.empty()) return refuse(say::kNameDecider);
  const auto waiting = memory_->pending(scope);

  // The limit on batches concerns approvals. Several actions of any tier can be rejected together.
  const bool batch = approve && ids.size() > 1;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // The waiting list is a snapshot, so a repeated id would pass the next check twice and be
    // recorded twice.
    if (!seen.insert(id).second) return refuse(say::kDuplicateAction);
    const auto found = std::find_if(waiting.begin(), waiting.end(), [&](const json::Value& p) { return str(p, "id") == id; });
    if (found == waiting.end()) return refuse(say::kStaleAction);
    if (batch && str(*found, "tier") != "reversible") return refuse(say::kIndividualApproval);
  }
  for (const auto& id : ids) {
    json::Value payload = json::Value::object();
    payload["id"] = id;
    payload["by"] = name;
    payload["trigger"] = "explicit user decision";
    TRY(record(approve ? "policy.approved" : "policy.rejected", payload, at));
  }
  return {};
}

}  // namespace noxel_core::flow
