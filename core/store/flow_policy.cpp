// The run ledger: the action policy in force, its view, authorizing actions and recording a
// person's decisions on them. Every call reads the journal afresh.
#include <algorithm>
#include <set>

#include "store/flow.hpp"
#include "store/flow_internal.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

using detail::policy_in;
using detail::refuse;
using detail::str;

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
  if (!plan_) return refuse(say::kNoPlan);
  auto events = TRY(journal_.events_since(0));
  return policy_in(*plan_, events);
}

Result<void> Studio::set_policy(const policy::Matrix& matrix, std::int64_t at) {
  if (!plan_) return refuse(say::kNoPlan);
  TRY_VOID(policy::validate(*plan_, matrix));
  json::Value payload = json::Value::object();
  payload["matrix"] = policy::to_json(matrix);
  TRY(journal_.append("policy.set", payload, at));
  return {};
}

Result<json::Value> Studio::policy_view() const {
  if (!plan_) return json::Value();
  const std::string scope = TRY(approval_hash());
  auto events = TRY(journal_.events_since(0));
  json::Value counts = json::Value::object();
  counts["allowed"] = 0;
  counts["asked"] = 0;
  counts["denied"] = 0;
  for (const auto& e : events) {
    if (e.kind != "policy.action") continue;
    if (auto outcome = str(e.payload, "outcome")) {
      json::Value& n = counts[std::string(*outcome)];
      n = n.is_number() ? n.get<std::uint64_t>() + 1 : 1;
    }
  }
  const policy::Matrix matrix = TRY(policy_in(*plan_, events));
  json::Value view = json::Value::object();
  view["matrix"] = policy::to_json(matrix);
  view["guardrails"] = policy::to_json(policy::guardrails(matrix));
  view["scope_hash"] = scope;
  view["pending"] = policy::pending(events, scope);
  view["counts"] = std::move(counts);
  view["assurance"] = "Guarded";
  return view;
}

Result<void> Studio::authorize_action(const policy::Action& action, std::int64_t at) {
  TRY_VOID(open_gate());
  const std::string scope = TRY(approval_hash());
  const auto stage = std::find_if(plan_->stages.begin(), plan_->stages.end(),
                                  [&](const plan::Stage& s) { return s.id == action.stage; });
  if (stage == plan_->stages.end()) return refuse(say::kNoSuchStep);
  const policy::Matrix matrix = TRY(policy());
  const policy::Permission decision = policy::evaluate(matrix, stage->owner_role, action);
  const std::string id = action.id(scope);
  auto events = TRY(journal_.events_since(0));
  const std::string_view tool = policy::display_name(action.tool);

  if (decision == policy::Permission::Allow) {
    TRY(journal_.append("policy.action", action_event(action, id, "allowed", stage->owner_role, scope), at));
    return {};
  }
  if (decision == policy::Permission::Deny) {
    TRY(journal_.append("policy.action", action_event(action, id, "denied", stage->owner_role, scope), at));
    return refuse(say::policy_refusal("denied", tool, action.stage));
  }
  const journal::Event* decided = nullptr;
  for (const auto& e : events)
    if ((e.kind == "policy.approved" || e.kind == "policy.consumed" || e.kind == "policy.rejected") &&
        str(e.payload, "id") == id)
      decided = &e;
  if (decided && decided->kind == "policy.approved") {
    json::Value consumed = json::Value::object();
    consumed["id"] = id;
    consumed["scope"] = scope;
    TRY(journal_.append("policy.consumed", consumed, at));
    return {};
  }
  const auto waiting = policy::pending(events, scope);
  const bool already_asked =
      std::any_of(waiting.begin(), waiting.end(), [&](const json::Value& p) { return str(p, "id") == id; });
  if (!already_asked)
    TRY(journal_.append("policy.action", action_event(action, id, "asked", stage->owner_role, scope), at));
  return refuse(say::policy_refusal("asked", tool, action.stage));
}

Result<void> Studio::decide_actions(std::span<const std::string> ids, bool approve, std::string_view by,
                                    std::int64_t at) {
  TRY_VOID(open_gate());
  const std::string name(text::trim(by));
  if (ids.empty() || name.empty()) return refuse(say::kNameDecider);
  const std::string scope = TRY(approval_hash());
  const auto waiting = TRY(policy::pending(journal_, scope));

  const bool batch = approve && ids.size() > 1;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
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
    TRY(journal_.append(approve ? "policy.approved" : "policy.rejected", payload, at));
  }
  return {};
}

}  // namespace noxel_core::flow
