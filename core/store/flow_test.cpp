// The run ledger: replay, the plan, the approval hash and the gate.
#include <filesystem>
#include <functional>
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

// Drives Studio against a real project folder, and checks what it answers and what it writes to
// journal.db. The approval tests change files, budget, policy or plan, and expect the gate to
// compare a freshly computed hash with the approved one. The replay tests plant events through one
// Studio, then open another on the same folder to see what it rebuilds. Later tests keep several
// Studios open at once, so the journal is the state they share and each must catch up with what
// the others appended. The last one compares long-lived Studios with a newly opened one.
TEST_F(StudioApproval, NewProjectIsNotApproved) {
  Studio s = open();
  EXPECT_EQ(s.gate(), plan::Gate::NotApproved);
  EXPECT_EQ(s.open_gate().error(), "the plan is not approved");
  EXPECT_EQ(s.approval_hash().error(), "there is no plan");
  // With no plan set, approve is refused even though the name is good, while the gate and dispatch
  // already answer that the plan is not approved.
  EXPECT_EQ(s.approve("Ada", 1).error(), "there is no plan to approve");
  EXPECT_EQ(s.dispatch("s1", 1).error(), "the plan is not approved");
  EXPECT_TRUE(fs::exists(root() / "journal.db"));
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  // Setting a plan does not open the gate; that takes an explicit approval.
  EXPECT_EQ(s.gate(), plan::Gate::NotApproved);
}

// Checks the name rule, the opened gate and the full contents of the event that an approval leaves
// behind.
TEST_F(StudioApproval, ApproveTrimsTheNameAndOpensTheGate) {
  Studio s = open();
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  // Spaces and a tab trim away to nothing, so this counts as no name and the approval is refused.
  EXPECT_EQ(s.approve(" \t ", 2).error(), "Name the person approving");
  ASSERT_TRUE(s.approve("  Ada  ", 2).has_value());
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  EXPECT_TRUE(s.open_gate().has_value());
  // The hash is read after the approval and still equals the recorded one, so recording an
  // approval must not itself change the hashed input.
  const std::string hash = s.approval_hash().value();
  EXPECT_EQ(s.approval(), (plan::Approval{hash, "Ada"}));
  const auto last = events(s).back();
  EXPECT_EQ(last.kind, "plan.approved");
  EXPECT_EQ(last.payload["by"], "Ada");
  EXPECT_EQ(last.payload["hash"], hash);
  EXPECT_EQ(last.payload["trigger"], "explicit plan approval");
  EXPECT_EQ(last.payload["plan"], plan::to_value(two_step_plan()));
  // No policy was set in this test, so the event carries the defaults derived from the plan.
  EXPECT_EQ(last.payload["policy"], policy::to_json(policy::defaults(two_step_plan())));
}

// Writes new bytes of the same length into `file` and puts its modification time back.
void rewrite_keeping_time(const fs::path& file, const std::string& bytes) {
  // The time is taken before the write, which would otherwise replace it. With size and time both
  // unchanged, a change check that trusted file metadata would miss the new bytes.
  const auto modified = fs::last_write_time(file);
  // A failed ASSERT leaves this helper alone and the caller carries on; the caller's own gate
  // check then fails, because the file was not rewritten.
  ASSERT_EQ(fs::file_size(file), bytes.size());
  write_file(file, bytes);
  fs::last_write_time(file, modified);
}

// Walks one Studio through a table of changes. Each must turn an open gate into PlanChanged and
// block dispatch until somebody approves again.
TEST_F(StudioApproval, EveryCoveredInputChangesTheGate) {
  struct Case {
    const char* what;
    std::function<void(Studio&)> change;
  };
  // The order of the rows matters, because they share one project. A rewrite needs the file that
  // an earlier row created, and the raise needs the budget set just before it. Setting a policy
  // equal to the defaults also closes the gate, although the permissions stay the same.
  const std::vector<Case> cases = {
      {"a source file", [&](Studio&) { fs::create_directories(root() / "sources/src-1"); write_file(root() / "sources/src-1/original.txt", "x"); }},
      {"the source file rewritten with its old size and time", [&](Studio&) { rewrite_keeping_time(root() / "sources/src-1/original.txt", "y"); }},
      {"exercise.json", [&](Studio&) { write_file(root() / "exercise.json", "{\"rules\":[\"short\"]}"); }},
      {"exercise.json rewritten with its old size and time", [&](Studio&) { rewrite_keeping_time(root() / "exercise.json", "{\"rules\":[\"Short\"]}"); }},
      {"source_roles.json", [&](Studio&) { write_file(root() / "source_roles.json", "{}"); }},
      {"selection.json", [&](Studio&) { write_file(root() / "selection.json", "{}"); }},
      {"route settings", [&](Studio&) { write_file(app() / "api-routes.json", "{}"); }},
      {"a budget", [&](Studio& s) { ASSERT_TRUE(s.set_token_budget(10'000, 1'000).has_value()); }},
      {"a raised budget", [&](Studio& s) { ASSERT_TRUE(s.raise_token_budget(20'000).has_value()); }},
      {"the same policy again", [&](Studio& s) { ASSERT_TRUE(s.set_policy(policy::defaults(two_step_plan()), 3).has_value()); }},
      {"another plan", [&](Studio& s) {
         // Only the brief differs here, so the roles still match the policy and the plan text
         // alone accounts for the closed gate.
         plan::Plan p = two_step_plan();
         p.brief = "Write the yearly update.";
         ASSERT_TRUE(s.set_plan(p, 3).has_value());
       }},
  };
  Studio s = approved();
  for (const auto& c : cases) {
    // This stops the whole test, since a row that starts with a closed gate would prove nothing
    // about its own change.
    ASSERT_EQ(s.gate(), plan::Gate::Allowed) << c.what;
    c.change(s);
    EXPECT_EQ(s.gate(), plan::Gate::PlanChanged) << c.what;
    EXPECT_EQ(s.dispatch("s1", 4).error(), "the plan changed after it was approved. Approve it again") << c.what;
    // Approving again records the hash of the changed inputs, which gives the next row its open
    // gate.
    ASSERT_TRUE(s.approve("Ada", 5).has_value());
  }
}

// Shows that the approval is tied to content and not to the number of changes: going back to the
// approved bytes opens the gate without a new approval.
TEST_F(StudioApproval, RestoredInputsAndTheSamePlanKeepTheApproval) {
  Studio s = approved();
  write_file(root() / "exercise.json", "{\"a\":1}");
  // This approval covers the value 1. Writing 2 closes the gate below, and writing 1 again brings
  // back the approved hash.
  ASSERT_TRUE(s.approve("Ada", 3).has_value());
  write_file(root() / "exercise.json", "{\"a\":2}");
  EXPECT_EQ(s.gate(), plan::Gate::PlanChanged);
  write_file(root() / "exercise.json", "{\"a\":1}");
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  // The same plan is written as a new event, as the last check confirms, yet the gate stays open.
  // The hash therefore must not depend on which event set the plan.
  ASSERT_TRUE(s.set_plan(two_step_plan(), 4).has_value());
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  EXPECT_EQ(kinds(s).back(), "plan.set");
}

// The second Studio has to reach the same hash from the journal and the files on disk, with
// nothing carried over in memory.
TEST_F(StudioApproval, TheHashIsReproducedAfterARestart) {
  std::string hash;
  {
    // The inner scope destroys this Studio before the next one opens, so only the hash string
    // survives for the comparison.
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

// Pins the exact text that is hashed. Changing a key, a format or a default here changes the hash,
// so approvals already recorded in journals would stop matching.
TEST_F(StudioApproval, TheHashedText) {
  Studio s = open();
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  fs::create_directories(root() / "sources/src-1");
  write_file(root() / "sources/src-1/original.txt", "x");
  // The link points at nothing and has quotes in its target. The listing must hold the target text
  // with the quotes escaped, without following the link.
  fs::create_symlink("../elsewhere \"q\"", root() / "sources/link");
  // An existing file of zero bytes, to be told apart from the two content files that are absent.
  write_file(root() / "selection.json", "");
  write_file(app() / "api-routes.json", "{\"routes\":[]}");
  ASSERT_TRUE(s.set_token_budget(5'000, 1'000).has_value());  // event 2

  json::Value input = json::Value::object();
  input["version"] = 1;
  input["plan"] = plan::to_value(two_step_plan());
  input["policy"] = policy::to_json(policy::defaults(two_step_plan()));
  // The revision is 0 because no policy was set, while the policy field above still holds the
  // defaults.
  input["revision"] = 0;
  // The listing is one string, not nested JSON, with its entries in path order: the link, the
  // folder, then the file inside it with the hash of its bytes.
  input["sources"] = "{\"link\": Link(\"../elsewhere \\\"q\\\"\"), \"src-1\": Dir, \"src-1/original.txt\": File(\"" +
                     hash::sha256_hex("x") + "\")}";
  input["content"] = {{"source_roles.json", ""}, {"selection.json", hash::sha256_hex("")}, {"exercise.json", ""}};
  // The plan was event 1 and the budget event 2, so the budget is tied in by its event number and
  // not by its amounts.
  input["budget_revision"] = 2;
  // The route settings are hashed from their raw bytes, and they come from the app folder rather
  // than the project.
  input["api_revision"] = hash::sha256_hex("{\"routes\":[]}");
  EXPECT_EQ(s.approval_hash().value(), hash::sha256_hex(json::compact(input)));
}

// Covers the edges of the hashed inputs: absent, empty, and present but not a regular file.
TEST_F(StudioApproval, MissingAndEmptyInputs) {
  Studio s = open();
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  const std::string without = s.approval_hash().value();
  fs::create_directories(root() / "sources");
  EXPECT_EQ(s.approval_hash().value(), without);  // an empty folder is like none
  write_file(root() / "selection.json", "");
  EXPECT_NE(s.approval_hash().value(), without);  // an empty file is not
  fs::remove(root() / "selection.json");
  // A folder under a content file's name makes the hash fail with an error that names the path,
  // instead of passing for a missing file.
  fs::create_directory(root() / "exercise.json");
  EXPECT_EQ(s.approval_hash().error(), (root() / "exercise.json").string() + " is not a regular file and was not read");
  // Nothing was approved in this test, so the gate can still answer although the hash cannot be
  // computed.
  EXPECT_EQ(s.gate(), plan::Gate::NotApproved);
}

// Plants raw events through one Studio and checks what a second one rebuilds from them.
TEST_F(StudioReplay, PlanBlocksAndDispatchCount) {
  {
    Studio s = open();
    ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
    append(s, "stage.blocked", R"({"stage":"s1","reason":"waiting for data"})");
    append(s, "stage.blocked", R"({"stage":"s2","reason":"first"})");
    append(s, "stage.blocked", R"({"stage":"s2","reason":"second"})");
    // A single unblock clears s2 although it was blocked twice, so s2 is absent from the result
    // below.
    append(s, "stage.unblocked", R"({"stage":"s2"})");
    // With no stage and a number for a reason, the event does not stop the open; both parts replay
    // as empty text.
    append(s, "stage.blocked", R"({"reason":7})");
    append(s, "worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})");
    append(s, "worker.dispatched", R"({"task":"t2","stage":"s2","kind":"stage"})");
  }
  Studio s = open();
  EXPECT_EQ(s.plan(), two_step_plan());
  EXPECT_EQ(s.blocked(), (Pairs{{"s1", "waiting for data"}, {"", ""}}));
  EXPECT_EQ(s.dispatched(), 2u);
  // The journal holds a plan but no approval event, so replay must report none.
  EXPECT_EQ(s.approval(), std::nullopt);
}

// Each journal holds one budget event that must be ignored without failing the open: a raise with
// nothing to raise, a zero share per task, a share of 6000 above the limit of 5000, a negative
// limit, and a limit written as a decimal.
TEST_F(StudioReplay, BudgetsThatLeaveNoBudgetInForce) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> journals = {
      {{"budget.raised", R"({"limit":9000})"}},
      {{"budget.set", R"({"limit":5000,"per_task":0})"}},
      {{"budget.set", R"({"limit":5000,"per_task":6000})"}},
      {{"budget.set", R"({"limit":-5,"per_task":1})"}},
      {{"budget.set", R"({"limit":5000.0,"per_task":1000})"}},
  };
  for (const auto& events : journals) {
    // Each journal starts from an empty ledger. The Studios of the previous round are already
    // destroyed when the file is removed.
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

// Replays a budget together with its tasks and expects unfinished work to hold its share of the
// limit.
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
  // The raise lifts the limit to 10'000. Task t1 has finished and t2 has not, so one share of
  // 1'000 stays held and 9'000 is left.
  EXPECT_EQ(s.budget_status(), (BudgetStatus{10'000, 1'000, 9'000, 0, false}));
  EXPECT_EQ(s.per_task(), 1'000u);
}

// A plan event that cannot be read must fail the open, with an error that names the event.
TEST_F(StudioReplay, AnUnreadablePlanStopsTheOpen) {
  {
    Studio s = open();
    // This harmless event takes number 1, so the 2 in the error proves that the event's own number
    // is reported.
    append(s, "note", R"({})");
    append(s, "plan.set", R"({"hash":"x"})");
  }
  // Opens by hand, because the fixture's open() throws on failure and the error could not be
  // inspected.
  auto project = workspace::Project::open(root());
  auto s = Studio::open(*project);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "plan.set 2: invalid type: null, expected struct Plan");
}

// A budget makes the usage events matter, so a bad one must stop the open rather than leave the
// spending miscounted.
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

// Follows set_plan through a refusal, a plan that drops a role named in the policy, and a plan
// that keeps the roles.
TEST_F(StudioReplay, SetPlanRefusesAnInvalidPlanAndRebasesAPolicyThatNoLongerFits) {
  Studio s = open();
  plan::Plan bad = two_step_plan();
  bad.brief = " ";
  bad.team.clear();
  auto refused = s.set_plan(bad, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), validate_plan(bad));
  // The blank brief and the empty team give one sentence each, and both stages have lost their
  // owners as well.
  EXPECT_GE(refused.error().size(), 2u);
  // The refusal comes before anything is written, so an invalid plan leaves no trace in the
  // journal.
  EXPECT_TRUE(events(s).empty());

  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  policy::Matrix strict = policy::defaults(two_step_plan());
  strict["writer"][policy::Tool::Delete] = policy::Permission::Deny;
  ASSERT_TRUE(s.set_policy(strict, 2).has_value());
  // Dropping the reviewer leaves the strict policy with a role the new plan lacks. set_plan then
  // adds a policy.set event with the new plan's defaults, and the writer's Deny is lost with the
  // old matrix.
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
  // The roles are unchanged, so no policy event follows the plan event and the Deny survives.
  ASSERT_TRUE(s.set_plan(solo, 5).has_value());
  EXPECT_EQ(kinds(s).back(), "plan.set");
  EXPECT_EQ(s.policy().value().at("writer").at(policy::Tool::Delete), policy::Permission::Deny);
}

// Opens a second ledger, changes the project through the first, and expects the second to notice
// without being reopened.
TEST_F(StudioReplay, TwoLedgersOnOneProjectSeeEachOthersChangesAtTheirNextCheck) {
  const policy::Action remove{"s1", policy::Tool::Delete, "old.md", std::string(64, 'f')};
  struct Case {
    const char* what;
    std::function<void(Studio&)> before;  // through the first ledger, before the second opens
    std::function<void(Studio&)> change;  // through the first ledger
    std::function<void(Studio&)> seen;    // the second ledger's next check
  };
  const std::vector<Case> cases = {
      {"an approval",
       [](Studio& a) { ASSERT_TRUE(a.set_plan(two_step_plan(), 1).has_value()); },
       [](Studio& a) { ASSERT_TRUE(a.approve("Ada", 2).has_value()); },
       [](Studio& b) {
         EXPECT_EQ(b.gate(), plan::Gate::Allowed);
         EXPECT_EQ(b.approval()->by, "Ada");
       }},
      {"a budget raise",
       [](Studio& a) {
         // The limit equals one task's share. Setting a budget also closes the gate, hence the new
         // approval.
         ASSERT_TRUE(a.set_token_budget(1'000, 1'000).has_value());
         ASSERT_TRUE(a.approve("Ada", 2).has_value());
       },
       [](Studio& a) { ASSERT_TRUE(a.raise_token_budget(5'000).has_value()); },
       [](Studio& b) {
         EXPECT_EQ(b.budget_status(), (BudgetStatus{5'000, 0, 5'000, 0, false}));
         // The raise changed the hashed inputs, so b must approve again before it can dispatch.
         ASSERT_TRUE(b.approve("Ada", 3).has_value());
         EXPECT_EQ(b.dispatch("s1", 3).value().task, "t1");
       }},
      {"a task start",
       [](Studio& a) {
         ASSERT_TRUE(a.set_token_budget(5'000, 1'000).has_value());
         ASSERT_TRUE(a.approve("Ada", 2).has_value());
       },
       [](Studio& a) { ASSERT_TRUE(a.dispatch("s1", 3).has_value()); },
       [](Studio& b) {
         // The task started by a holds 1'000 of the 5'000 in b's view too. The dispatch by b then
         // holds another 1'000, which leaves 3'000.
         EXPECT_EQ(b.budget_status(), (BudgetStatus{5'000, 1'000, 4'000, 0, false}));
         auto d = b.dispatch("s2", 4);
         ASSERT_TRUE(d.has_value()) << d.error();
         // Task numbers continue across ledgers: b must count the t1 that a started, or two tasks
         // would share an id.
         EXPECT_EQ(d->task, "t2");
         EXPECT_EQ(b.dispatched(), 2u);
         EXPECT_EQ(b.budget_status()->available, 3'000u);
       }},
      {"a policy decision",
       [&](Studio& a) { EXPECT_EQ(a.authorize_action(remove, 3).error(), "Policy asked: Delete at s1"); },
       [&](Studio& a) {
         // The action's id is derived from the approval hash as well, so a decision belongs to the
         // inputs approved at that time.
         const std::vector<std::string> ids = {remove.id(a.approval_hash().value())};
         ASSERT_TRUE(a.decide_actions(ids, true, "Ada", 4).has_value());
       },
       [&](Studio& b) {
         // The question a raised has left b's pending list, and the same action now passes where
         // it was asked about before.
         EXPECT_TRUE(b.policy_view().value()["pending"].empty());
         EXPECT_TRUE(b.authorize_action(remove, 5).has_value());
       }},
      {"a policy change",
       [](Studio&) {},
       [](Studio& a) {
         policy::Matrix strict = policy::defaults(two_step_plan());
         strict["writer"][policy::Tool::Delete] = policy::Permission::Deny;
         ASSERT_TRUE(a.set_policy(strict, 3).has_value());
       },
       [](Studio& b) {
         EXPECT_EQ(b.policy().value().at("writer").at(policy::Tool::Delete), policy::Permission::Deny);
         EXPECT_EQ(b.open_gate().error(), "the plan changed after it was approved. Approve it again");
       }},
  };
  // Each case starts with a new journal and an empty tasks folder, so task numbers begin at t1
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root() / "journal.db");
    fs::remove_all(root() / "tasks");
    fs::create_directory(root() / "tasks");
    // The approval case needs a project without a plan, because its own setup sets one; the other
    // cases start approved.
    Studio a = std::string_view(c.what) == "an approval" ? open() : approved();
    c.before(a);
    // Opening b after the setup and before the change means that b can learn of the change only by
    // catching up.
    Studio b = open();
    (void)b.gate();  // b has caught up to here
    c.change(a);
    c.seen(b);
  }
}

// Measures catching up through the Journal's read counters, so that a check that quietly rereads
// the whole journal fails.
TEST_F(StudioReplay, AfterOpeningEachCheckReadsOnlyTheNewEvents) {
  using journal::Journal;
  {
    Studio s = approved();
    for (int i = 0; i < 50; ++i) append(s, "note", R"({"text":"filler"})");
  }
  // The counters also include reads by earlier Studios, so the test compares differences from a
  // snapshot taken just before the open.
  std::uint64_t reads = Journal::reads_made();
  std::uint64_t read = Journal::events_read();
  Studio s = open();
  EXPECT_EQ(Journal::reads_made(), reads + 1);
  // Setting the plan and approving it wrote two events, and the loop added 50, which makes 52.
  EXPECT_EQ(Journal::events_read(), read + 52);
  EXPECT_EQ(s.gate(), plan::Gate::Allowed);
  EXPECT_EQ(Journal::events_read(), read + 52);

  Studio other = open();
  ASSERT_TRUE(other.dispatch("s1", 3).has_value());  // one event
  // Opening the other ledger and dispatching through it moved the counters, so they are taken
  // again here.
  reads = Journal::reads_made();
  read = Journal::events_read();
  auto d = s.dispatch("s2", 4);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->task, "t2");
  EXPECT_EQ(Journal::reads_made(), reads + 1);
  EXPECT_EQ(Journal::events_read(), read + 1);  // its own dispatch is folded without reading it back

  // The failure goes into this Studio's memory as it is written. The next two checks see its
  // effect while the number of events read stays the same.
  ASSERT_TRUE(s.fail(d->task, "stopped", {}, 5).has_value());
  EXPECT_EQ(s.failed_stages().value(), (Pairs{{"s2", "stopped"}}));
  EXPECT_EQ(Journal::events_read(), read + 1);
}

// Interleaves two long-lived ledgers, then demands that both give the answers of a ledger that
// replays the finished journal.
TEST_F(StudioReplay, MemoryAnswersAsAReopenedLedgerDoes) {
  Studio a = approved();
  Studio b = open();
  ASSERT_TRUE(a.set_token_budget(50'000, 1'000).has_value());
  // The budget set through a closed the gate, and b approves the new state, so a has to pick up an
  // approval it did not make.
  ASSERT_TRUE(b.approve("Bo", 3).has_value());
  const meters::Entry used{"", meters::Meter::Tokens, 700.0, meters::Status::Reported, "x"};
  for (int round = 0; round < 3; ++round) {
    // The roles swap each round: b leads in rounds 0 and 2, a in round 1. Both ledgers thus start,
    // fail and finish tasks.
    Studio& one = round % 2 ? a : b;
    Studio& two = round % 2 ? b : a;
    auto first = one.dispatch("s1", 10 + round);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(one.record_timing(first->task, "R3", "claude-sonnet-5-5", 1.5 + round, 10).has_value());
    meters::Entry mine = used;
    mine.step = first->task;
    ASSERT_TRUE(one.fail(first->task, "the model timed out", std::span(&mine, 1), 11).has_value());
    json::Value fallback = {{"stage", "s1"}, {"to_route", "R5"}};
    // This event goes straight into the journal and not through a Studio method, so both ledgers
    // must take it in from there.
    ASSERT_TRUE(two.journal().append("fallback.used", fallback, 12).has_value());
    auto second = two.dispatch("s1", 13);
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(two.finish_task(second->task, "stage", {}, 14).has_value());
    // This task is never finished. With three dispatches a round, t3, t6 and t9 are still running
    // at the end.
    auto third = one.dispatch("s2", 15);
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(two.authorize_action(policy::Action{"s1", policy::Tool::Delete, "x.md", std::string(64, 'a')}, 16).error(),
              "Policy asked: Delete at s1");
  }
  append(a, "usage", R"({"step":"t2","meter":"api_dollars","status":"reported","value":0.25,"detail":""})");
  append(a, "stage.blocked", R"({"stage":"s2","reason":"later"})");

  // Opened after the last append, so its state comes from replay alone and serves as the
  // reference.
  Studio fresh = open();
  for (Studio* s : {&a, &b}) {
    EXPECT_EQ(s->approval_hash().value(), fresh.approval_hash().value());
    EXPECT_EQ(s->plan(), fresh.plan());
    EXPECT_EQ(s->approval(), fresh.approval());
    EXPECT_EQ(s->blocked(), fresh.blocked());
    EXPECT_EQ(s->dispatched(), fresh.dispatched());
    EXPECT_EQ(s->failed_stages().value(), fresh.failed_stages().value());
    EXPECT_EQ(s->stand_ins_used().value(), fresh.stand_ins_used().value());
    EXPECT_EQ(s->cost_by_route().value(), fresh.cost_by_route().value());
    EXPECT_EQ(s->tokens_by_model().value(), fresh.tokens_by_model().value());
    EXPECT_EQ(s->timings().value(), fresh.timings().value());
    EXPECT_EQ(s->ledger().value().entries, fresh.ledger().value().entries);
    // Sets the totals kept up to date in memory against those worked out from the whole list of
    // entries.
    const meters::Totals* kept = s->usage_totals().value();
    const meters::Ledger whole = fresh.ledger().value();
    EXPECT_EQ(kept->step_rows(), whole.step_rows());
    for (auto meter : {meters::Meter::Tokens, meters::Meter::ApiDollars, meters::Meter::PlanWindow})
      EXPECT_EQ(kept->display(meter), whole.display(meter));
    EXPECT_EQ(s->policy_view().value(), fresh.policy_view().value());
  }
  // The running tasks: each ledger holds its own, and counts the other's as opening would.
  EXPECT_EQ(a.budget_status()->available, fresh.budget_status()->available);
  EXPECT_EQ(b.budget_status()->available, fresh.budget_status()->available);
  // Recovery through a returns b's unfinished t3 and t9 along with its own t6, and so leaves
  // nothing for b to recover.
  EXPECT_EQ(a.recover(20).value(), (std::vector<std::string>{"t3", "t6", "t9"}));
  EXPECT_TRUE(b.recover(21).value().empty());
}

}  // namespace
}  // namespace noxel_core::flow
