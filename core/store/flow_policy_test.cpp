// The run ledger's action policy: the matrix in force, authorizing actions, decisions and the view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flow_test_support.hpp"

namespace noxel_core::flow {
namespace {

using policy::Action;
using policy::Tool;
using testing::LedgerTest;
using testing::two_step_plan;

using StudioPolicy = LedgerTest;

// The last field is the same for all actions made here, so equal arguments give equal ids under
// one scope, and actions differ by tool, target and stage alone.
Action act(Tool tool, std::string target = "out.md", std::string stage = "s1") {
  return Action{std::move(stage), tool, std::move(target), std::string(64, 'f')};
}

// Tells whether a repeated request wrote another event or was merely refused again.
std::size_t count_kind(const std::vector<std::string>& kinds, const std::string& kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

TEST_F(StudioPolicy, TheMatrixInForce) {
  Studio s = open();
  EXPECT_EQ(s.policy().error(), "there is no plan");
  // Even an empty matrix gets the plan's refusal, because set_policy looks for a plan before it
  // validates.
  EXPECT_EQ(s.set_policy({}, 1).error(), "there is no plan");
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  EXPECT_EQ(s.policy().value(), policy::defaults(two_step_plan()));

  policy::Matrix loose = policy::defaults(two_step_plan());
  // One permission beyond what a checking role may have is enough for set_policy to refuse. The
  // same matrix then goes into the journal directly, past that check.
  loose["reviewer"][Tool::Write] = policy::Permission::Allow;
  EXPECT_EQ(s.set_policy(loose, 2).error(), "Checking roles cannot change files or take external actions");
  // A stored matrix is used as it stands, even when it no longer validates.
  append(s, "policy.set", "{\"matrix\":" + policy::to_json(loose).dump() + "}");
  EXPECT_EQ(s.policy().value(), loose);
  // Reading the policy and hashing for approval differ here: the first returns the stored matrix,
  // the second refuses it.
  EXPECT_EQ(s.approval_hash().error(), "Checking roles cannot change files or take external actions");
  // An unreadable matrix does not stop the replay. The fold keeps the error as the policy in
  // force, and policy() reports it until a later "policy.set" replaces it.
  append(s, "policy.set", R"({"matrix":{"writer":{"read":"sometimes"}}})");
  EXPECT_EQ(s.policy().error(), "unknown variant `sometimes`, expected one of `allow`, `ask`, `deny`");
  append(s, "policy.set", R"({})");
  EXPECT_EQ(s.policy().error(), "missing field `matrix`");
}

// Follows the two outcomes that need no person, and checks that both leave an event while an
// unknown step leaves none.
TEST_F(StudioPolicy, AllowedAndDeniedActions) {
  Studio s = open();
  // The approval gate is checked before the matrix, so even a read is refused here.
  EXPECT_EQ(s.authorize_action(act(Tool::Read), 1).error(), "the plan is not approved");
  s = approved();
  ASSERT_TRUE(s.authorize_action(act(Tool::Write, "out/notes.md"), 3).has_value());
  auto last = events(s).back();
  EXPECT_EQ(last.kind, "policy.action");
  const std::string scope = s.approval_hash().value();
  // Comparing the whole payload also catches a member that was added or dropped.
  json::Value expected = json::Value::object();
  expected["action"] = policy::to_json(act(Tool::Write, "out/notes.md"));
  expected["id"] = act(Tool::Write, "out/notes.md").id(scope);
  expected["outcome"] = "allowed";
  expected["role"] = "writer";
  expected["scope"] = scope;
  expected["tier"] = "reversible";
  EXPECT_EQ(last.payload, expected);

  EXPECT_EQ(s.authorize_action(act(Tool::Shell), 4).error(), "Policy denied: Shell at s1");
  EXPECT_EQ(events(s).back().payload["outcome"], "denied");
  // The tool that was allowed at s1 is denied at s2, because the permission follows the role that
  // owns the step.
  EXPECT_EQ(s.authorize_action(act(Tool::Write, "x.md", "s2"), 4).error(), "Policy denied: Write at s2");
  const auto before = events(s).size();
  EXPECT_EQ(s.authorize_action(act(Tool::Read, "", "s9"), 5).error(), "no such step");
  EXPECT_EQ(events(s).size(), before);
}

// Walks one action through its whole cycle. The number of "policy.action" events goes 1, 2, 3: one
// for the first question, one after the approval is used up and one after the rejection.
TEST_F(StudioPolicy, AskApproveConsumeAskAgain) {
  Studio s = approved();
  const Action remove = act(Tool::Delete, "old.md");
  const std::string id = remove.id(s.approval_hash().value());
  EXPECT_EQ(s.authorize_action(remove, 3).error(), "Policy asked: Delete at s1");
  // The second request finds the question still waiting, so the count below stays at 1.
  EXPECT_EQ(s.authorize_action(remove, 3).error(), "Policy asked: Delete at s1");
  EXPECT_EQ(count_kind(kinds(s), "policy.action"), 1u);

  const std::vector<std::string> ids = {id};
  ASSERT_TRUE(s.decide_actions(ids, true, "  Ada ", 4).has_value());
  // The name is stored trimmed, without the spaces passed in.
  EXPECT_EQ(events(s).back().payload,
            json::Value::parse(R"({"by":"Ada","trigger":"explicit user decision","id":")" + id + "\"}"));
  ASSERT_TRUE(s.authorize_action(remove, 5).has_value());
  EXPECT_EQ(kinds(s).back(), "policy.consumed");
  // The same action under the same scope is asked again, since its last decision is now
  // "policy.consumed".
  EXPECT_EQ(s.authorize_action(remove, 6).error(), "Policy asked: Delete at s1");
  EXPECT_EQ(count_kind(kinds(s), "policy.action"), 2u);

  ASSERT_TRUE(s.decide_actions(ids, false, "Ada", 7).has_value());
  EXPECT_EQ(kinds(s).back(), "policy.rejected");
  // A rejection does not turn into a standing denial. The action is no longer waiting, so the next
  // request asks once more.
  EXPECT_EQ(s.authorize_action(remove, 8).error(), "Policy asked: Delete at s1");
  EXPECT_EQ(count_kind(kinds(s), "policy.action"), 3u);

  // A changed approval gives the action a new id: the earlier question does not carry over.
  std::filesystem::create_directories(root() / "sources");
  // The new source file makes the next approval's hash differ from the one the waiting question
  // was asked under.
  testkit::write_file(root() / "sources/new.txt", "x");
  ASSERT_TRUE(s.approve("Ada", 9).has_value());
  // The third question is still undecided under the old hash, but the view lists the new hash's
  // questions, of which there are none.
  EXPECT_TRUE(s.policy_view().value()["pending"].empty());
  EXPECT_EQ(s.decide_actions(ids, true, "Ada", 10).error(), "This action is stale or already decided");
}

// Runs each refusal of decide_actions against three waiting actions, then shows that the same
// actions can still be decided one at a time or rejected together.
TEST_F(StudioPolicy, DecisionRefusals) {
  Studio s = approved();
  const Action send = act(Tool::ExternalSend, "the client");
  const Action write_out = act(Tool::Write, "../shared/notes.md");
  const Action write_far = act(Tool::Write, "/etc/notes");
  // All three must be asked for the cases below. A write to out/notes.md is allowed by default,
  // but these two write targets are not.
  for (const Action& a : {send, write_out, write_far}) ASSERT_FALSE(s.authorize_action(a, 3).has_value());
  const std::string scope = s.approval_hash().value();
  const std::string send_id = send.id(scope);
  const std::string out_id = write_out.id(scope);
  EXPECT_EQ(s.policy_view().value()["pending"].size(), 3u);

  struct Case {
    std::vector<std::string> ids;
    bool approve;
    std::string by;
    std::string sentence;
  };
  // The fourth case pairs a waiting id with an unknown one. The valid id comes first, so recording
  // while checking would leave an event that the size check below would notice.
  const std::vector<Case> cases = {
      {{}, true, "Ada", "Name the decision maker and actions"},
      {{send_id}, true, " \t", "Name the decision maker and actions"},
      {{send_id, send_id}, false, "Ada", "Duplicate action"},
      {{send_id, "f00d"}, false, "Ada", "This action is stale or already decided"},
      {{out_id, send_id}, true, "Ada", "Consequential and destructive actions require individual approval"},
      {{write_far.id(scope), out_id}, true, "Ada", "Consequential and destructive actions require individual approval"},
  };
  const auto before = events(s).size();
  for (const auto& c : cases) EXPECT_EQ(s.decide_actions(c.ids, c.approve, c.by, 4).error(), c.sentence);
  EXPECT_EQ(events(s).size(), before);

  // The action refused in a batch is approved on its own.
  const std::vector<std::string> alone = {send_id};
  ASSERT_TRUE(s.decide_actions(alone, true, "Ada", 5).has_value());
  // Two actions that could not be approved together are rejected in one call, which writes one
  // event for each.
  const std::vector<std::string> both = {out_id, write_far.id(scope)};
  ASSERT_TRUE(s.decide_actions(both, false, "Ada", 6).has_value());
  EXPECT_EQ(count_kind(kinds(s), "policy.rejected"), 2u);
  // A decided action has left the waiting list, so deciding it again is refused as stale.
  EXPECT_EQ(s.decide_actions(alone, true, "Ada", 7).error(), "This action is stale or already decided");
}

// Mixes real requests with appended events to separate what is counted over the journal from what
// is pending under the current hash.
TEST_F(StudioPolicy, TheView) {
  Studio s = open();
  EXPECT_TRUE(s.policy_view().value().is_null());
  s = approved();
  ASSERT_TRUE(s.authorize_action(act(Tool::Read), 3).has_value());
  ASSERT_FALSE(s.authorize_action(act(Tool::Delete), 3).has_value());
  // Counts as asked, giving 2 in all, but its scope is not the current hash, so one action stays
  // pending.
  append(s, "policy.action", R"({"id":"zz","outcome":"asked","scope":"an earlier approval"})");
  // An outcome outside the usual three gets its own count and is not held as a question.
  append(s, "policy.action", R"({"id":"yy","outcome":"deferred","scope":"x"})");
  const json::Value view = s.policy_view().value();
  EXPECT_EQ(view["assurance"], "Guarded");
  EXPECT_EQ(view["scope_hash"], s.approval_hash().value());
  EXPECT_EQ(view["matrix"], policy::to_json(policy::defaults(two_step_plan())));
  EXPECT_EQ(view["guardrails"], policy::to_json(policy::guardrails(policy::defaults(two_step_plan()))));
  EXPECT_EQ(view["counts"], json::Value::parse(R"({"allowed":1,"asked":2,"deferred":1,"denied":0})"));
  ASSERT_EQ(view["pending"].size(), 1u);
  EXPECT_EQ(view["pending"][0]["id"], act(Tool::Delete).id(s.approval_hash().value()));
  // What the ledger keeps is what a read of the whole journal finds, under any scope.
  for (const std::string& scope : {s.approval_hash().value(), std::string("an earlier approval"), std::string("x")})
    EXPECT_EQ(s.pending_actions(scope).value(), policy::pending(s.journal(), scope).value()) << scope;
}

}  // namespace
}  // namespace noxel_core::flow
