// The run ledger: replay, the plan, the approval hash and the gate.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flow_test_support.hpp"
#include "util/hash.hpp"

namespace noxel_core::flow {
namespace {

namespace fs = std::filesystem;
using testing::LedgerTest;
using testing::two_step_plan;
using testkit::write_file;

using StudioReplay = LedgerTest;
using StudioApproval = LedgerTest;

TEST_F(StudioApproval, NewProjectIsNotApproved) {
  Studio s = open();
  EXPECT_EQ(s.gate(), plan::Gate::NotApproved);
  EXPECT_EQ(s.open_gate().error(), "the plan is not approved");
  EXPECT_EQ(s.approval_hash().error(), "there is no plan");
  EXPECT_EQ(s.approve("Ada", 1).error(), "there is no plan to approve");
  EXPECT_EQ(s.dispatch("s1", 1).error(), "the plan is not approved");
  EXPECT_TRUE(fs::exists(root() / "journal.db"));
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  EXPECT_EQ(s.gate(), plan::Gate::NotApproved);
}

TEST_F(StudioApproval, ApproveTrimsTheNameAndOpensTheGate) {
  Studio s = open();
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  EXPECT_EQ(s.approve(" \t ", 2).error(), "Name the person approving");
  ASSERT_TRUE(s.approve("  Ada  ", 2).has_value());
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  EXPECT_TRUE(s.open_gate().has_value());
  const std::string hash = s.approval_hash().value();
  EXPECT_EQ(s.approval(), (plan::Approval{hash, "Ada"}));
  const auto last = events(s).back();
  EXPECT_EQ(last.kind, "plan.approved");
  EXPECT_EQ(last.payload["by"], "Ada");
  EXPECT_EQ(last.payload["hash"], hash);
  EXPECT_EQ(last.payload["trigger"], "explicit plan approval");
  EXPECT_EQ(last.payload["plan"], plan::to_value(two_step_plan()));
  EXPECT_EQ(last.payload["policy"], policy::to_json(policy::defaults(two_step_plan())));
}

TEST_F(StudioApproval, EveryCoveredInputChangesTheGate) {
  struct Case {
    const char* what;
    std::function<void(Studio&)> change;
  };
  const std::vector<Case> cases = {
      {"a source file", [&](Studio&) { fs::create_directories(root() / "sources/src-1"); write_file(root() / "sources/src-1/original.txt", "x"); }},
      {"exercise.json", [&](Studio&) { write_file(root() / "exercise.json", "{\"rules\":[\"short\"]}"); }},
      {"source_roles.json", [&](Studio&) { write_file(root() / "source_roles.json", "{}"); }},
      {"selection.json", [&](Studio&) { write_file(root() / "selection.json", "{}"); }},
      {"route settings", [&](Studio&) { write_file(app() / "api-routes.json", "{}"); }},
      {"a budget", [&](Studio& s) { ASSERT_TRUE(s.set_token_budget(10'000, 1'000).has_value()); }},
      {"a raised budget", [&](Studio& s) { ASSERT_TRUE(s.raise_token_budget(20'000).has_value()); }},
      {"the same policy again", [&](Studio& s) { ASSERT_TRUE(s.set_policy(policy::defaults(two_step_plan()), 3).has_value()); }},
      {"another plan", [&](Studio& s) {
         plan::Plan p = two_step_plan();
         p.brief = "Write the yearly update.";
         ASSERT_TRUE(s.set_plan(p, 3).has_value());
       }},
  };
  Studio s = approved();
  for (const auto& c : cases) {
    ASSERT_EQ(s.gate(), plan::Gate::Allowed) << c.what;
    c.change(s);
    EXPECT_EQ(s.gate(), plan::Gate::PlanChanged) << c.what;
    EXPECT_EQ(s.dispatch("s1", 4).error(), "the plan changed after it was approved. Approve it again") << c.what;
    ASSERT_TRUE(s.approve("Ada", 5).has_value());
  }
}

TEST_F(StudioApproval, RestoredInputsAndTheSamePlanKeepTheApproval) {
  Studio s = approved();
  write_file(root() / "exercise.json", "{\"a\":1}");
  ASSERT_TRUE(s.approve("Ada", 3).has_value());
  write_file(root() / "exercise.json", "{\"a\":2}");
  EXPECT_EQ(s.gate(), plan::Gate::PlanChanged);
  write_file(root() / "exercise.json", "{\"a\":1}");
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  ASSERT_TRUE(s.set_plan(two_step_plan(), 4).has_value());
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  EXPECT_EQ(kinds(s).back(), "plan.set");
}

TEST_F(StudioApproval, TheHashIsReproducedAfterARestart) {
  std::string hash;
  {
    Studio s = approved();
    fs::create_directories(root() / "sources/src-1");
    write_file(root() / "sources/src-1/original.md", "notes");
    ASSERT_TRUE(s.approve("Ada", 3).has_value());
    hash = s.approval_hash().value();
  }
  Studio again = open();
  EXPECT_EQ(again.approval_hash().value(), hash);
  EXPECT_EQ(again.gate(), plan::Gate::Allowed);
  EXPECT_EQ(again.approval()->by, "Ada");
}

TEST_F(StudioApproval, TheHashedText) {
  Studio s = open();
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  fs::create_directories(root() / "sources/src-1");
  write_file(root() / "sources/src-1/original.txt", "x");
  fs::create_symlink("../elsewhere \"q\"", root() / "sources/link");
  write_file(root() / "selection.json", "");
  write_file(app() / "api-routes.json", "{\"routes\":[]}");
  ASSERT_TRUE(s.set_token_budget(5'000, 1'000).has_value());  // event 2

  json::Value input = json::Value::object();
  input["version"] = 1;
  input["plan"] = plan::to_value(two_step_plan());
  input["policy"] = policy::to_json(policy::defaults(two_step_plan()));
  input["revision"] = 0;
  input["sources"] = "{\"link\": Link(\"../elsewhere \\\"q\\\"\"), \"src-1\": Dir, \"src-1/original.txt\": File(\"" +
                     hash::sha256_hex("x") + "\")}";
  input["content"] = {{"source_roles.json", ""}, {"selection.json", hash::sha256_hex("")}, {"exercise.json", ""}};
  input["budget_revision"] = 2;
  input["api_revision"] = hash::sha256_hex("{\"routes\":[]}");
  EXPECT_EQ(s.approval_hash().value(), hash::sha256_hex(json::compact(input)));
}

TEST_F(StudioApproval, MissingAndEmptyInputs) {
  Studio s = open();
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  const std::string without = s.approval_hash().value();
  fs::create_directories(root() / "sources");
  EXPECT_EQ(s.approval_hash().value(), without);  // an empty folder is like none
  write_file(root() / "selection.json", "");
  EXPECT_NE(s.approval_hash().value(), without);  // an empty file is not
  fs::remove(root() / "selection.json");
  fs::create_directory(root() / "exercise.json");
  EXPECT_EQ(s.approval_hash().error(), "Is a directory (os error 21)");
  EXPECT_EQ(s.gate(), plan::Gate::NotApproved);
}

TEST_F(StudioReplay, PlanBlocksAndDispatchCount) {
  {
    Studio s = open();
    ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
    append(s, "stage.blocked", R"({"stage":"s1","reason":"waiting for data"})");
    append(s, "stage.blocked", R"({"stage":"s2","reason":"first"})");
    append(s, "stage.blocked", R"({"stage":"s2","reason":"second"})");
    append(s, "stage.unblocked", R"({"stage":"s2"})");
    append(s, "stage.blocked", R"({"reason":7})");
    append(s, "worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})");
    append(s, "worker.dispatched", R"({"task":"t2","stage":"s2","kind":"stage"})");
  }
  Studio s = open();
  EXPECT_EQ(s.plan(), two_step_plan());
  EXPECT_EQ(s.blocked(), (Pairs{{"s1", "waiting for data"}, {"", ""}}));
  EXPECT_EQ(s.dispatched(), 2u);
  EXPECT_EQ(s.approval(), std::nullopt);
}

TEST_F(StudioReplay, BudgetsThatLeaveNoBudgetInForce) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> journals = {
      {{"budget.raised", R"({"limit":9000})"}},
      {{"budget.set", R"({"limit":5000,"per_task":0})"}},
      {{"budget.set", R"({"limit":5000,"per_task":6000})"}},
      {{"budget.set", R"({"limit":-5,"per_task":1})"}},
      {{"budget.set", R"({"limit":5000.0,"per_task":1000})"}},
  };
  for (const auto& events : journals) {
    fs::remove(root() / "journal.db");
    {
      Studio s = open();
      for (const auto& [kind, payload] : events) append(s, kind, payload);
    }
    Studio s = open();
    EXPECT_EQ(s.budget_status(), std::nullopt) << events.front().second;
    EXPECT_EQ(s.per_task(), std::nullopt);
  }
}

TEST_F(StudioReplay, RunningTasksCountAgainstAReplayedBudget) {
  {
    Studio s = open();
    append(s, "budget.set", R"({"limit":5000,"per_task":1000})");
    append(s, "budget.raised", R"({"limit":10000})");
    append(s, "worker.dispatched", R"({"task":"t1"})");
    append(s, "worker.dispatched", R"({"task":"t2"})");
    append(s, "worker.finished", R"({"task":"t1"})");
  }
  Studio s = open();
  EXPECT_EQ(s.budget_status(), (BudgetStatus{10'000, 1'000, 9'000, 0, false}));
  EXPECT_EQ(s.per_task(), 1'000u);
}

TEST_F(StudioReplay, AnUnreadablePlanStopsTheOpen) {
  {
    Studio s = open();
    append(s, "note", R"({})");
    append(s, "plan.set", R"({"hash":"x"})");
  }
  auto project = workspace::Project::open(root());
  auto s = Studio::open(*project);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "plan.set 2: invalid type: null, expected struct Plan");
}

TEST_F(StudioReplay, AMalformedUsageEventStopsABudgetedOpen) {
  {
    Studio s = open();
    append(s, "budget.set", R"({"limit":5000,"per_task":1000})");
    append(s, "usage", R"({"meter":"tokens","status":"unknown","value":5,"step":"t1","detail":""})");
  }
  auto project = workspace::Project::open(root());
  auto s = Studio::open(*project);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "malformed usage event 2");
}

TEST_F(StudioReplay, SetPlanRefusesAnInvalidPlanAndRebasesAPolicyThatNoLongerFits) {
  Studio s = open();
  plan::Plan bad = two_step_plan();
  bad.brief = " ";
  bad.team.clear();
  auto refused = s.set_plan(bad, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), validate_plan(bad));
  EXPECT_GE(refused.error().size(), 2u);
  EXPECT_TRUE(events(s).empty());

  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  policy::Matrix strict = policy::defaults(two_step_plan());
  strict["writer"][policy::Tool::Delete] = policy::Permission::Deny;
  ASSERT_TRUE(s.set_policy(strict, 2).has_value());
  plan::Plan solo = two_step_plan();
  solo.stages.pop_back();
  solo.team.pop_back();
  ASSERT_TRUE(s.set_plan(solo, 3).has_value());
  const auto all = events(s);
  ASSERT_EQ(kinds(s), (std::vector<std::string>{"plan.set", "policy.set", "plan.set", "policy.set"}));
  EXPECT_EQ(all.back().payload["matrix"], policy::to_json(policy::defaults(solo)));
  EXPECT_EQ(s.policy().value(), policy::defaults(solo));

  // A plan that still fits keeps the explicit policy.
  ASSERT_TRUE(s.set_policy([&] {
    auto m = policy::defaults(solo);
    m["writer"][policy::Tool::Delete] = policy::Permission::Deny;
    return m;
  }(), 4).has_value());
  ASSERT_TRUE(s.set_plan(solo, 5).has_value());
  EXPECT_EQ(kinds(s).back(), "plan.set");
  EXPECT_EQ(s.policy().value().at("writer").at(policy::Tool::Delete), policy::Permission::Deny);
}

}  // namespace
}  // namespace noxel_core::flow
