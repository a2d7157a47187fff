/*
 * Drives the project commands the way a window would: a test invokes a command by name with JSON
 * arguments through a headless shell, the dispatcher decodes and runs it, and the test waits for
 * the answer in a slot. Commands run on other threads, so a test can hold the app lock, a job
 * count, a network send or a git call and watch which commands wait, refuse or still answer. A
 * test must let go of the app lock before it waits for a command that needs it. Plans, drafts and
 * sources are often set up straight through the App under that lock.
 */
#include "shell/commands/project.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "code/code_review_test_support.hpp"
#include "review/coordinator.hpp"
#include "review/run_report.hpp"
#include "shell/commands/files.hpp"
#include "shell/headless_shell.hpp"
#include "shell/works_test_support.hpp"
#include "sources/sources.hpp"
#include "stage/engine_test_support.hpp"
#include "testkit/png_fixture.hpp"
#include "testkit/tempdir.hpp"
#include "testkit/zip_writer.hpp"
#include "util/artifact_name.hpp"
#include "util/hash.hpp"

// Every child process this program starts asks how to close what it was not given (util/spawn):
// counted while a test asks, and answered with the usual way.
namespace {
// Atomic, because children may be started from the threads that run commands while the test's own
// thread sets and reads these.
std::atomic<bool> counting_children = false;
std::atomic<int> children = 0;
}  // namespace
// C linkage gives the function a plain name, so code that declares it by that name alone links to
// this definition.
extern "C" int noxel_spawn_close_way() {
  if (counting_children) ++children;
  return 0;
}

namespace noxel_app {
namespace {

namespace spend = noxel_core::spend;
using noxel_core::app::App;

// A shell, shared state and dispatcher with the project-side commands installed.
struct ProjectRig {
  // The order of the members matters: the shared state is built in the folder, and the dispatcher
  // takes the state and the shell's address. Destruction runs the other way, so the dispatcher
  // goes first and the folder last.
  testkit::TempDir dir;
  std::shared_ptr<Shared> sh = make_shared_state(dir.path(), spend::SpendBook::unreadable(spend::Unit::Dollars, "t"),
                                                 spend::SpendBook::unreadable(spend::Unit::Tokens, "t"), {}, {});
  HeadlessShell shell;
  Dispatcher dispatcher{sh, &shell};

  // The shell's callback captures this, so a rig must stay where it was built and cannot be moved
  // or copied while in use.
  ProjectRig() {
    register_project_commands(dispatcher);
    shell.on_invoke([this](Call call) { return dispatcher.invoke(std::move(call)); });
  }

  // Invokes a command and waits for its slot to be filled. If no answer comes, the test is marked
  // failed and an error reply is given back, so a caller never reads an empty slot.
  Reply call(std::string name, json::Value args = json::Value::object()) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot, 30)) << "no answer";
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }

  // The call must succeed; its value.
  json::Value ok(std::string name, json::Value args = json::Value::object()) {
    // Copied because the name is moved into the call before the failure message needs it.
    const std::string shown = name;
    auto answer = call(std::move(name), std::move(args));
    EXPECT_TRUE(answer) << shown << ": " << (answer ? std::string() : answer.error().dump());
    return answer ? *answer : json::Value();
  }

  // The call must fail; its error as JSON.
  json::Value refused(std::string name, json::Value args = json::Value::object()) {
    const std::string shown = name;
    auto answer = call(std::move(name), std::move(args));
    EXPECT_FALSE(answer) << shown << " answered " << (answer ? answer->dump() : std::string());
    return answer ? json::Value() : answer.error();
  }

  // A project with the two-step plan, approved.
  void planned(const std::string& name) {
    // Runs before the lock is taken: the command needs the same lock, and waiting for it here
    // while holding it would never end. A failed ASSERT below leaves this helper alone, and the
    // calling test goes on.
    ok("create_project", {{"name", name}, {"brief", "A brief."}});
    auto app = sh->app->lock();
    auto set = app->studio->set_plan(noxel_core::engine::testing::two_steps(), 5);
    ASSERT_TRUE(set);
    ASSERT_TRUE(app->approve("Ada", 10));
  }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next command reads it.
  void running_code(const std::string& text) { std::ofstream(sh->dir / "running-code.json") << text; }

  // Takes the app lock itself, so the tests call it while they do not hold that lock. It lists the
  // kinds from the start of the journal in order, so back() is the latest event.
  std::vector<std::string> journal_kinds() {
    auto app = sh->app->lock();
    std::vector<std::string> out;
    const auto events = app->studio->journal().events_since(0).value();
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
};

// Matches just the start of the message, up to the key, so the tests tell which argument was
// turned away without fixing the rest of the wording.
bool is_decode_refusal(const json::Value& error, const std::string& key) {
  return error.is_string() && error.get<std::string>().starts_with(fmt::format("invalid args `{}`", key));
}

TEST(ProjectCommands, ArchivingWaitsForCountedWorkAndRestoringBringsTheProjectBack) {
  ProjectRig rig;
  rig.ok("create_project", {{"name", "alpha"}, {"brief", "A brief."}});
  rig.ok("create_project", {{"name", "beta"}, {"brief", "A brief."}});
  {
    // The job is counted until the end of this block. The same archive call is refused inside the
    // block and passes after it.
    CountedJob work(rig.sh->running);
    EXPECT_EQ(rig.refused("archive_project", {{"name", "alpha"}}),
              "Finish or stop the current work before you archive a project.");
    // The refused call must have left alpha in the list.
    EXPECT_EQ(rig.ok("list_projects"), json::Value({"alpha", "beta"}));
  }
  EXPECT_TRUE(rig.ok("archive_project", {{"name", "alpha"}}).is_null());
  EXPECT_EQ(rig.ok("list_projects"), json::Value({"beta"}));
  rig.ok("restore_project", {{"name", "alpha"}});
  EXPECT_EQ(rig.ok("list_projects"), json::Value({"alpha", "beta"}));
}

// A template is read from a source as a counted job (the reader runs without the app lock) and
// kept in the project it was read from.
TEST(ProjectCommands, ATemplateIsReadFromASourceAsACountedJob) {
  ProjectRig rig;
  rig.planned("alpha");
  // The heading font and the body font differ on purpose: the preview must report "Aptos", the
  // minor font, and not "Aptos Display".
  const std::string theme =
      "<a:theme><a:themeElements><a:clrScheme name=\"Office\"><a:accent1><a:srgbClr val=\"0F9ED5\"/>"
      "</a:accent1></a:clrScheme><a:fontScheme name=\"Office\"><a:majorFont><a:latin typeface=\"Aptos "
      "Display\"/></a:majorFont><a:minorFont><a:latin typeface=\"Aptos\"/></a:minorFont></a:fontScheme>"
      "</a:themeElements></a:theme>";
  // Built by hand in the form the source store commits. The hash is taken from the very bytes
  // stored, and the page text holds the headings "Aims" and "Method" that the outline is expected
  // to give.
  noxel_core::sources::Prepared file;
  file.name = "brand.pptx";
  file.ext = "pptx";
  file.data = testkit::zip_of({{"ppt/theme/theme1.xml", theme}, {"ppt/presentation.xml", "<p:presentation/>"}});
  file.sha256 = noxel_core::hash::sha256_hex(file.data);
  file.pages = {"# Aims\nWe write for the board every quarter.", "# Method\nMore."};
  {
    // The block ends the lock before the first command below, which would otherwise wait for it.
    // The file is the first one committed to this project, hence the id "src-1" used from here on.
    auto app = rig.sh->app->lock();
    auto store = noxel_core::sources::SourceStore::open(*app->project_root());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->commit(file));
  }
  const std::size_t before = rig.journal_kinds().size();
  // The preview reads the file in full but must add no journal event, so the count taken before it
  // is compared again after it.
  EXPECT_EQ(rig.ok("template_preview", {{"sourceId", "src-1"}})["look"]["font"], "Aptos");
  EXPECT_EQ(rig.journal_kinds().size(), before) << "a preview keeps nothing";
  const json::Value kept =
      rig.ok("use_template", {{"sourceId", "src-1"}, {"look", true}, {"outline", true}, {"style", false}});
  EXPECT_EQ(kept["from_id"], "src-1");
  EXPECT_EQ(kept["outline"], json::Value({"Aims", "Method"}));
  EXPECT_EQ(rig.journal_kinds().back(), "template.set");
  EXPECT_EQ(rig.refused("template_preview", {{"sourceId", "src-9"}}), json::Value("there is no source \"src-9\""));
  // The last call failed inside its job, so this also shows that a job that ends in an error gives
  // its count back.
  EXPECT_EQ(rig.sh->running->load(), 0u);
}

TEST(ProjectCommands, AssignmentsOnRoutesWithoutAnApiProviderAreRefused) {
  ProjectRig rig;
  // The lower case "r3" and the empty text show that a route has to match exactly; they are
  // refused with the same sentence as R1, R2 and R4.
  for (const char* route : {"R1", "R2", "R4", "r3", ""}) {
    EXPECT_EQ(rig.refused("check_assignment", {{"route", route}, {"model", "claude-sonnet-5-5"}, {"effort", "medium"}}),
              std::string(kNoApiProvider))
        << route;
  }
  // On a route with an API provider the command must answer just as App::check_assignment does.
  // Comparing the two, for a known and an unknown model, keeps the App's own rules out of this
  // test.
  for (const char* model : {"claude-sonnet-5-5", "no-such-model"}) {
    const auto direct = App::check_assignment("R12", model, "medium");
    auto answer = rig.call("check_assignment", {{"route", "R12"}, {"model", model}, {"effort", "medium"}});
    EXPECT_EQ(answer.has_value(), direct.has_value()) << model;
    if (!direct) {
      EXPECT_EQ(answer.error(), direct.error());
    }
  }
}

TEST(ProjectCommands, TheRunningCodeSettingFiltersUseCasesAndGuardsTheAppWorkflow) {
  struct Case {
    const char* file;  // running-code.json, or null for none
    bool on;
  };
  // A missing file, the text "true" and broken JSON all count as off; only the JSON boolean true
  // turns the setting on.
  for (const Case c : {Case{nullptr, false}, Case{R"({"allowed": "true"})", false}, Case{"{not json", false},
                       Case{R"({"allowed": true})", true}}) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    ProjectRig rig;
    if (c.file) rig.running_code(c.file);
    EXPECT_EQ(rig.ok("running_code_allowed"), c.on);
    std::vector<std::string> expected;
    // The expected list comes from the App's own, less the app workflow when the setting is off,
    // so the comparison also covers the order and the other use cases.
    for (const auto& item : App::use_cases())
      if (c.on || item["id"].get<std::string>() != kAppWorkflow) expected.push_back(item["id"].get<std::string>());
    std::vector<std::string> ids;
    for (const auto& item : rig.ok("use_cases")) ids.push_back(item["id"].get<std::string>());
    EXPECT_EQ(ids, expected);
    const json::Value triple = {"R3", "claude-sonnet-5-5", "medium"};
    // No project has been created, so with the setting on the call gets past the guard and fails
    // at the next check with "no project is open". That error is the sign that the guard let it
    // through.
    auto app_case = rig.call("use_workflow", {{"name", kAppWorkflow}, {"author", triple}, {"reviewer", triple}});
    if (c.on)
      EXPECT_EQ(app_case.error(), "no project is open");
    else
      EXPECT_EQ(app_case.error(), std::string(kRunningCodeOff));
  }
}

TEST(ProjectCommands, ApplyingACoordinatorProposalReadsTheRunningCodeSettingEachTime) {
  ProjectRig rig;
  rig.planned("alpha");
  {
    auto app = rig.sh->app->lock();
    noxel_core::plan::Plan plan = noxel_core::engine::testing::two_steps();
    // The two-step plan gets a builder, since the proposed step names that role as its owner.
    plan.team.push_back({"builder", "R3", "claude-sonnet-5-5", "medium"});
    ASSERT_TRUE(app->studio->set_plan(plan, 11));
    noxel_core::coordinator::Change add_app;
    add_app.op = "add_step";
    add_app.id = "app";
    add_app.title = "App";
    add_app.role = "builder";
    add_app.after = "s1";
    add_app.text = "Build the app.";
    noxel_core::coordinator::Proposal proposal;
    proposal.id = "p1";
    proposal.changes = {add_app};
    proposal.summary = {"Add App"};
    proposal.status = "pending";
    // Hashed from the plan set just above, builder included, so the proposal belongs to the plan
    // now in place. Change the plan after this and the hash no longer matches it.
    proposal.plan_hash = noxel_core::plan::plan_hash(plan);
    const std::vector<noxel_core::coordinator::Turn> turns = {
        {"user", "Add an app.", 12, "", std::nullopt},
        {"assistant", "Here it is.", 13, "lead (model)", proposal}};
    ASSERT_TRUE(noxel_core::coordinator::save(app->studio->project().root(), turns));
  }
  // The same proposal is tried twice with just the setting file written in between. The second try
  // passes, so the refused one left the proposal pending and the setting was read afresh.
  const std::string off = rig.refused("coordinator_apply", {{"id", "p1"}, {"by", "Ada"}}).get<std::string>();
  EXPECT_TRUE(off.starts_with("Projects that write running code are off.")) << off;
  rig.running_code(R"({"allowed": true})");
  EXPECT_TRUE(rig.ok("coordinator_apply", {{"id", "p1"}, {"by", "Ada"}}).is_array());
}

TEST(ProjectCommands, PlanProblemsComeAsAListAndReadyStagesStopsAtAFailedSkip) {
  ProjectRig rig;
  EXPECT_EQ(rig.refused("ready_stages"), "no project is open");
  rig.planned("alpha");
  EXPECT_EQ(rig.ok("ready_stages"), json::Value({"s1"}));
  // Three separate faults: an owner role that is not in the team, a changed "after" on the second
  // step, and a third step that waits for itself. The answer must list 3 problems and not stop at
  // the first.
  noxel_core::plan::Plan broken = noxel_core::engine::testing::two_steps();
  broken.stages[0].owner_role = "nobody";
  broken.stages[1].after = {"s2"};
  broken.stages.push_back(noxel_core::plan::Stage{"s3", "Again", "writer", "", {"s3"}, std::nullopt});
  const json::Value plan = noxel_core::plan::to_value(broken);
  auto problems = rig.refused("save_plan", {{"plan", plan}});
  ASSERT_TRUE(problems.is_array()) << problems.dump();
  EXPECT_EQ(problems.size(), 3u) << problems.dump();
  // A plan that cannot be decoded is answered as a list too, so callers of save_plan handle one
  // shape of error.
  EXPECT_TRUE(rig.refused("save_plan", {{"plan", "not a plan"}}).is_array());
}

// The hold on all AI work is the running program's: the state says whether it holds now, since a
// step's stored failure only tells what held when it failed.
TEST(ProjectCommands, TheStateSaysWhetherAllAiWorkIsOnHoldNow) {
  ProjectRig rig;
  rig.planned("alpha");
  EXPECT_TRUE(rig.ok("get_state", {{"engine", "live"}})["ai_hold"].is_null());
  // The hold is tripped on the shared state, not on a step, and the next state view shows it. The
  // reason is put into the message as its own sentence, with its first letter raised to a capital.
  rig.sh->latch.trip("the provider refused the key");
  EXPECT_EQ(rig.ok("get_state", {{"engine", "live"}})["ai_hold"],
            "stopped: AI work is on hold. The provider refused the key. Check your usage with the provider, then quit "
            "and reopen Fernhive to go on.");
}

TEST(ProjectCommands, NotesWithAReplacedIdKeepTheirOwnStep) {
  ProjectRig rig;
  rig.planned("alpha");
  // A missing stage fails at decoding, while an unknown one reaches the App and gets its sentence.
  // The empty stage sent below is valid and stands for every step.
  EXPECT_TRUE(is_decode_refusal(rig.refused("add_note", {{"text", "Hello"}}), "stage"));
  EXPECT_EQ(rig.refused("add_note", {{"stage", "nope"}, {"text", "Hello"}}), R"(there is no step "nope" in the plan)");
  const json::Value note = rig.ok("add_note", {{"stage", ""}, {"text", "For every step"}});
  // The stage "nope" would be refused for a new note. Here the id decides, so it is ignored and
  // the note keeps its empty stage.
  const json::Value changed =
      rig.ok("add_note", {{"stage", "nope"}, {"text", "Changed"}, {"replaceId", note["id"]}});
  EXPECT_EQ(changed["id"], note["id"]);
  EXPECT_EQ(changed["stage"], "");
  EXPECT_EQ(changed["text"], "Changed");
  // A null id counts as absent, so this adds a note on s1 and replaces nothing.
  const json::Value same = rig.ok("add_note", {{"stage", "s1"}, {"text", "On s1"}, {"replaceId", nullptr}});
  EXPECT_EQ(same["stage"], "s1");
}

TEST(ProjectCommands, GuardrailsAndPolicyRefuseWhileWorkRunsAndDecodeTheirToolsFirst) {
  ProjectRig rig;
  rig.planned("alpha");
  {
    // Work is counted before the calls, so the two malformed ones show the order of the checks:
    // decoding comes first and its refusal wins over the busy sentence. The well-formed calls
    // after them get the busy one.
    CountedJob work(rig.sh->running);
    EXPECT_TRUE(is_decode_refusal(rig.refused("set_guardrail", {{"tool", "network"}, {"ask", true}}), "tool"));
    EXPECT_TRUE(is_decode_refusal(rig.refused("set_action_policy", {{"matrix", {{"writer", {{"read", "maybe"}}}}}}),
                                  "matrix"));
    EXPECT_EQ(rig.refused("set_guardrail", {{"tool", "write"}, {"ask", true}}),
              "Stop the current work before changing guardrails");
    EXPECT_EQ(rig.refused("set_action_policy", {{"matrix", json::Value::object()}}),
              "Stop the current work before changing policy");
  }
  // Counted before the guardrail call that the App refuses; the same count afterwards shows that a
  // refusal writes nothing to the journal.
  const auto before = rig.journal_kinds().size();
  EXPECT_EQ(rig.refused("set_guardrail", {{"tool", "write"}, {"ask", true}}),
            "Only sending outside, deleting and installing are set this way");
  EXPECT_EQ(rig.journal_kinds().size(), before);
  EXPECT_TRUE(rig.ok("set_guardrail", {{"tool", "delete"}, {"ask", false}}).is_null());
  auto app = rig.sh->app->lock();
  const auto matrix = app->studio->policy().value();
  // Without this an empty matrix would pass the loop below with nothing checked.
  ASSERT_FALSE(matrix.empty());
  // Turning the question off for deleting means Deny, not Allow, in the entry of each role that
  // policy::checking does not pick out.
  for (const auto& [role, entry] : matrix)
    if (!noxel_core::policy::checking(role)) {
      EXPECT_EQ(entry.at(noxel_core::policy::Tool::Delete), noxel_core::policy::Permission::Deny) << role;
    }
}

TEST(ProjectCommands, BudgetsAndSourcesAnswerTheAppsSentences) {
  ProjectRig rig;
  rig.ok("create_project", {{"name", "alpha"}, {"brief", "A brief."}});
  const std::string fit = "the per-task amount must be above zero and fit inside the budget";
  struct Case {
    std::uint64_t limit, per_task;
    bool passes;
  };
  // The edges of the rule: with a limit of 1000 a per-task amount of 1 or 1000 fits, while 0 and
  // 1001 do not. The passing cases come last, so a budget with a limit of 1000 is in place for the
  // raise below.
  for (const Case c : {Case{1000, 0, false}, Case{1000, 1001, false}, Case{0, 0, false}, Case{1000, 1000, true},
                       Case{1000, 1, true}}) {
    auto answer = rig.call("set_budget", {{"limit", c.limit}, {"perTask", c.per_task}});
    EXPECT_EQ(answer.has_value(), c.passes) << c.limit << "/" << c.per_task;
    if (!c.passes) {
      EXPECT_EQ(answer.error(), fit);
    }
  }
  // Equal to the current limit, so not a raise.
  EXPECT_EQ(rig.refused("raise_budget", {{"newLimit", 1000}}), "the new limit must be above the current 1000");
  EXPECT_TRUE(is_decode_refusal(rig.refused("set_budget", {{"limit", -1}, {"perTask", 1}}), "limit"));
  EXPECT_TRUE(is_decode_refusal(rig.refused("set_budget", {{"limit", 2.5}, {"perTask", 1}}), "limit"));
  // The project has no files, so the well-formed "src-1" gets the same sentence as the malformed
  // ids.
  for (const char* id : {"src-", "src-1a", "SRC-1", "src-1"})
    EXPECT_EQ(rig.refused("remove_source", {{"id", id}}), fmt::format("\"{}\" is not a file in this project", id));
}

TEST(ProjectCommands, WritesTakeTheDefaultApproverAndOptionalArgumentsAsAbsent) {
  ProjectRig rig;
  rig.planned("alpha");
  const std::string page = "https://www.notion.so/Plans-" + std::string(32, 'b');
  // Looks the write up in the store and gives the approver's name. A write that is missing or in
  // another status gives "not approved", which matches none of the cases, so such a case fails
  // with a clear value.
  auto approver_of = [&](const std::string& id) {
    auto app = rig.sh->app->lock();
    const auto store = app->writes().value();
    for (const auto& item : store.items)
      if (item.id == id)
        if (const auto* approved = std::get_if<noxel_core::writes::Status::Approved>(&item.status.value))
          return approved->by;
    return std::string("not approved");
  };
  struct Case {
    json::Value by;  // null: the key is left out
    // as the writes store keeps it: it trims a name itself
    std::string recorded;
  };
  // A missing name and one of blanks alone both become the default approver. The ideographic space
  // U+3000 counts as blank too, so the trimming is not limited to ASCII.
  for (const Case& c : {Case{nullptr, "Local user"}, Case{"   ", "Local user"}, Case{" Grace ", "Grace"},
                        Case{"\u3000", "Local user"}}) {
    json::Value args = {{"parent", page}, {"title", "Plan"}, {"body", "Body."}};
    const json::Value id = rig.ok("propose_notion", args);
    ASSERT_TRUE(id.is_string());
    json::Value approve = {{"id", id}};
    // A null case leaves the key out altogether instead of sending null.
    if (!c.by.is_null()) approve["by"] = c.by;
    rig.ok("approve_write", approve);
    EXPECT_EQ(approver_of(id.get<std::string>()), c.recorded) << c.by.dump();
  }
  const json::Value id = rig.ok("propose_notion", {{"parent", page}, {"title", "P"}, {"body", "B"}, {"append", nullptr}});
  // Both calls must fail, and with the same error: a null "arrived" is treated as if the key were
  // not there.
  EXPECT_EQ(rig.refused("resolve_write", {{"id", id}, {"arrived", nullptr}}),
            rig.refused("resolve_write", {{"id", id}}));
}

TEST(ProjectCommands, CodeBundlesAreDecodedStrictlyBeforeTheLock) {
  ProjectRig rig;
  const json::Value file = {{"path", "a.py"}, {"content", "x = 1\n"}};
  struct Case {
    json::Value bundle;
    bool decodes;
  };
  // A bundle may come as an object or as an array by position. An extra key at either level, a
  // missing key, an array that is too short and plain text must all be turned away.
  for (const Case& c : {
           Case{{{"summary", "S"}, {"files", {file}}}, true},
           Case{json::Value::array({"S", json::Value::array({json::Value::array({"a.py", "x"})})}), true},
           Case{{{"summary", "S"}, {"files", {file}}, {"extra", 1}}, false},
           Case{{{"summary", "S"}}, false},
           Case{{{"summary", "S"}, {"files", {{{"path", "a.py"}}}}}, false},
           Case{{{"summary", "S"}, {"files", {{{"path", "a.py"}, {"content", "x"}, {"mode", "755"}}}}}, false},
           Case{json::Value::array({"S"}), false},
           Case{"text", false},
       }) {
    // The app lock is held: a bundle that decodes waits for it, one that does not answers at once.
    auto held = std::make_unique<NamedLock<App>::Guard>(rig.sh->app->lock());
    auto slot = rig.shell.invoke("reconcile_code", {{"task", "t1"}, {"base", "abc"}, {"bundle", c.bundle}});
    if (c.decodes) {
      // Still unanswered after a short wait: the bundle was decoded and the command now stands at
      // the lock held above.
      EXPECT_FALSE(rig.shell.wait_answer(slot, 0.2)) << c.bundle.dump();
      held.reset();
      ASSERT_TRUE(rig.shell.wait_answer(slot));
      // The rig has no project, so this error comes from beyond the lock and shows that decoding
      // passed.
      EXPECT_EQ(slot->value().error(), "no project is open");
    } else {
      // Answered while the test still holds the lock, so the refusal cannot have needed the App.
      // The lock is let go only after that.
      ASSERT_TRUE(rig.shell.wait_answer(slot)) << c.bundle.dump();
      EXPECT_TRUE(is_decode_refusal(slot->value().error(), "bundle")) << c.bundle.dump();
      held.reset();
    }
  }
}

// A transport that waits until it is let go, then answers every request with `status` and a url.
class HeldTransport final : public noxel_core::writes::WriteTransport {
 public:
  // A status of 0 stands for a transport that fails without an answer; other values are returned
  // as the answer's status.
  explicit HeldTransport(std::uint16_t status) : status_(status) {}
  noxel_core::Result<noxel_core::writes::Answer> send(std::string_view, std::string_view,
                                                      const std::vector<noxel_core::writes::Header>&,
                                                      const std::optional<json::Value>&) const override {
    std::unique_lock held(mutex_);
    // Set and announced before the wait, so the test can tell that the send has begun. The wait
    // gives up the mutex, which lets wait_entered and release take it meanwhile.
    entered_ = true;
    changed_.notify_all();
    // The condition checks the flag, so a release that came before the wait is not lost. The flag
    // is never set back, so later sends pass straight through.
    changed_.wait(held, [&] { return released_; });
    if (status_ == 0) return std::unexpected(std::string("the network is down"));
    return noxel_core::writes::Answer{status_, {{"url", "https://www.notion.so/written-1"}, {"message", "busy"}}};
  }
  // Returns at once if a send has already come in, so it does not matter which thread gets there
  // first.
  void wait_entered() const {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return entered_; });
  }
  void release() const {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::uint16_t status_;
  // Mutable because the interface declares send const, yet here it must lock the mutex and set the
  // flags.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

class KeyFor final : public noxel_core::connector::Credentials {
 public:
  // Gives one made-up credential whatever name is asked for, so the send gets as far as the
  // transport.
  noxel_core::connector::Lookup get(std::string_view) const override {
    return noxel_core::connector::Credential{"secret_abcdefghijklmnop", {}};
  }
};

// Forwards to a transport the test keeps.
class BorrowedTransport final : public noxel_core::writes::WriteTransport {
 public:
  // The write link owns its transport and may destroy it, while the test needs to reach the held
  // one to wait on it and release it. This thin copy is given away instead; the held transport
  // must outlive it.
  explicit BorrowedTransport(const HeldTransport& to) : to_(to) {}
  noxel_core::Result<noxel_core::writes::Answer> send(std::string_view m, std::string_view u,
                                                      const std::vector<noxel_core::writes::Header>& h,
                                                      const std::optional<json::Value>& b) const override {
    return to_.send(m, u, h, b);
  }

 private:
  const HeldTransport& to_;
};

class SendWriteCommand : public ::testing::Test {
 protected:
  // The link maker is global and its lambda refers to a test's local transport. Left in place, it
  // would point to a destroyed object once the test has ended, even one that stopped at a failed
  // ASSERT.
  void TearDown() override { set_write_link_maker({}); }
};

TEST_F(SendWriteCommand, CountsLastExactlyWhileTheSendRuns) {
  struct Case {
    std::uint16_t status;  // 0: the transport fails
    bool sent;
  };
  for (const Case c : {Case{200, true}, Case{500, false}, Case{0, false}}) {
    SCOPED_TRACE(c.status);
    ProjectRig rig;
    rig.planned("alpha");
    const std::string page = "https://www.notion.so/Plans-" + std::string(32, 'b');
    const json::Value id = rig.ok("propose_notion", {{"parent", page}, {"title", "Plan"}, {"body", "Body."}});
    // A write that is not approved is refused and leaves no count behind.
    EXPECT_EQ(rig.refused("send_write", {{"id", id}}), "This exact write is not approved");
    EXPECT_EQ(rig.sh->running->load(), 0u);
    rig.ok("approve_write", {{"id", id}, {"by", "Grace"}});

    HeldTransport transport(c.status);
    // Captures this round's transport by reference; each round sets a new maker before it sends,
    // so an earlier round's transport is not used again.
    set_write_link_maker([&] {
      return WriteLink{std::make_unique<BorrowedTransport>(transport), std::make_unique<KeyFor>()};
    });
    auto slot = rig.shell.invoke("send_write", {{"id", id}});
    // Waits until the send is inside the transport, so the checks below run while it is surely
    // under way and do not depend on timing.
    transport.wait_entered();
    EXPECT_EQ(rig.sh->running->load(), 2u);
    EXPECT_EQ(rig.refused("archive_project", {{"name", "alpha"}}),
              "Finish or stop the current work before you archive a project.");
    // The state view needs the app lock, so its answer shows that the send does not hold it while
    // it waits for the network.
    EXPECT_TRUE(rig.ok("get_state", {{"engine", "live"}}).is_object());
    transport.release();
    ASSERT_TRUE(rig.shell.wait_answer(slot, 30));
    // An answered slot does not by itself say that the job has given its counts back, so the
    // dispatcher is drained before the count is expected to be 0.
    rig.dispatcher.drain();
    EXPECT_EQ(slot->value().has_value(), c.sent) << (slot->value() ? slot->value()->dump() : slot->value().error().dump());
    if (c.sent) {
      EXPECT_EQ(*slot->value(), "https://www.notion.so/written-1");
    }
    EXPECT_EQ(rig.sh->running->load(), 0u);
  }
}

// Work bound to the open project keeps it open: the same project answers at once, another one and
// a new one are refused until the work has ended.
TEST(ProjectSwitching, WaitsForWorkBoundToTheOpenProject) {
  ProjectRig rig;
  // Created first, so that alpha, made next, is the project left open.
  rig.ok("create_project", {{"name", "beta"}, {"brief", "A brief."}});
  rig.planned("alpha");
  const std::string refusal(kOpenWhileBusy);
  std::optional<noxel_core::engine::Prepared> prepared;
  {
    auto app = rig.sh->app->lock();
    auto began = app->begin_stage("s1", std::nullopt, 0, 20);
    ASSERT_TRUE(began) << began.error();
    // Moved out of the locked block, so the prepared step outlives the lock and can be run and
    // ended further down, as a real step would be.
    prepared.emplace(std::move(*began));
  }
  {
    ProjectJob step(*rig.sh);  // the step waits in its provider call
    // Kept to show that asking for the project already open adds no event, so it was not opened a
    // second time.
    const auto kinds = rig.journal_kinds();
    EXPECT_TRUE(rig.ok("open_project", {{"name", "alpha"}}).is_null());
    EXPECT_EQ(rig.journal_kinds(), kinds) << "opened again";
    EXPECT_EQ(rig.refused("open_project", {{"name", "beta"}}), refusal);
    EXPECT_EQ(rig.refused("create_project", {{"name", "gamma"}, {"brief", "b"}}), refusal);
    // The refused create must not have left a gamma behind.
    EXPECT_EQ(rig.ok("list_projects"), json::Value({"alpha", "beta"}));
    // Held from here to the end of the block, so no command may be called in it any more. The step
    // then ends in alpha, which the refusals above kept open.
    auto app = rig.sh->app->lock();
    EXPECT_EQ(app->open_name(), "alpha");
    noxel_core::engine::testing::FakeEngine engine({noxel_core::engine::testing::Reply::writes("# Draft\n")});
    auto timed = noxel_core::engine::run_prepared(engine, *prepared, *app->studio);
    auto finished = app->end_stage(std::move(*prepared), timed.result, 30, timed.secs);
    ASSERT_TRUE(finished) << finished.error();
  }
  EXPECT_FALSE(rig.ok("get_state", {{"engine", "live"}})["artifacts"].empty());
  rig.ok("open_project", {{"name", "beta"}});
  rig.ok("create_project", {{"name", "gamma"}, {"brief", "b"}});

  // Work that is not bound to a project does not hold the switch.
  {
    // Raises the running count but not the count of project work, and only the latter keeps a
    // project open.
    CountedJob key_check(rig.sh->running);
    rig.ok("open_project", {{"name", "alpha"}});
  }

  // A count raised while the open waits for the app lock is still seen.
  auto held = std::make_unique<NamedLock<App>::Guard>(rig.sh->app->lock());
  // The open command is already waiting for the lock when the project job is counted. It is
  // refused all the same, so the count has to be checked after the lock is taken; a check made
  // before it would miss this job.
  auto slot = rig.shell.invoke("open_project", {{"name", "beta"}});
  EXPECT_FALSE(rig.shell.wait_answer(slot, 0.2));
  {
    ProjectJob late(*rig.sh);
    // The lock is let go while the job is still counted, and the answer is awaited inside the
    // block so that the count stays up until the command has decided.
    held.reset();
    ASSERT_TRUE(rig.shell.wait_answer(slot));
  }
  EXPECT_EQ(slot->value().error(), refusal);
}

// ---- code commands ----

namespace code_review = noxel_core::code_review;
namespace git_hooks = noxel_core::code_review::testing;

// The architect's spec (done), then two steps of the builder, a code writer on an API route.
noxel_core::plan::Plan code_plan() {
  noxel_core::plan::Plan p;
  p.brief = "Build the landing page.";
  // Both builder steps wait for the spec alone and not for each other, so either can be run,
  // drafted and staged without the other.
  p.stages = {noxel_core::plan::Stage{"spec", "Spec", "architect", "Write the spec.", {}, std::nullopt},
              noxel_core::plan::Stage{"build", "Build", "builder", "Build the page.", {"spec"}, std::nullopt},
              noxel_core::plan::Stage{"tests", "Tests", "builder", "Test the page.", {"spec"}, std::nullopt}};
  p.team = {{"architect", "R5", "gpt-6-luna", "low"}, {"builder", "R3", "claude-sonnet-5-5", "medium"}};
  return p;
}

// Project "demo" with the code plan approved, under a policy that asks before the builder writes,
// and a code draft of each builder step whose files a person has allowed: both wait to be staged.
// Gives the two tasks.
std::pair<std::string, std::string> two_allowed_drafts(ProjectRig& rig) {
  rig.ok("create_project", {{"name", "demo"}, {"brief", "A brief."}});
  rig.sh->app->with([](App& app) {
    // Plan, policy and approval are set in this order, so the approval is given last, with the
    // changed policy already in place.
    ASSERT_TRUE(app.studio->set_plan(code_plan(), 5));
    noxel_core::policy::Matrix matrix = noxel_core::policy::defaults(code_plan());
    // The one change from the default policy: the builder's writes must be asked for, so each
    // draft leaves an action for a person to decide.
    matrix["builder"][noxel_core::policy::Tool::Write] = noxel_core::policy::Permission::Ask;
    ASSERT_TRUE(app.studio->set_policy(matrix, 6));
    ASSERT_TRUE(app.studio->approve("Ada", 7));
    const fs::path root = app.studio->project().root();
    fs::create_directories(root / "artifacts");
    // The spec is written by hand along with its entry in the artifact list, so the step counts as
    // done without an engine having run it.
    std::ofstream(root / "artifacts" / "spec-1.md") << "The spec.";
    std::ofstream(root / "artifacts.json")
        << json::Value::array({{{"file", "spec-1.md"}, {"name", noxel_core::app::artifact_name("spec")}}}).dump();
  });
  std::vector<std::string> tasks;
  for (const std::string stage : {"build", "tests"}) {
    // Set up by the App's own methods, the lock held throughout as by a caller that holds the App.
    auto app = rig.sh->app->lock();
    auto prepared = app->begin_stage(stage, std::nullopt, 0, 20);
    EXPECT_TRUE(prepared) << prepared.error();
    // Two empty task names come back if a step cannot begin; the tests check the first one before
    // going on.
    if (!prepared) return {};
    tasks.push_back(prepared->dispatch.task);
    // Each step writes a file of its own, src/build.js or src/tests.js, holding the step's name,
    // so the two drafts do not touch the same path.
    const code_review::Bundle bundle{"Adds " + stage, {{"src/" + stage + ".js", stage + "\n"}}};
    // Put where the engine would have left its result. The temporary stream closes with the
    // statement, so the text is complete when end_stage reads it.
    std::ofstream(prepared->dispatch.folder / "artifact.md") << code_review::bundle_text(bundle);
    auto finished = app->end_stage(std::move(*prepared), {"done", {}, true}, 30, 1.0);
    EXPECT_TRUE(finished) << finished.error();
    {
      // The id of the write action is made from the draft and the current approval, so it can be
      // worked out only after end_stage has stored the draft, and it belongs to this approval.
      const std::string scope = app->studio->approval_hash().value();
      const auto draft = code_review::load(app->studio->project().root(), tasks.back()).value();
      const std::string ids[] = {code_review::write_action(draft).id(scope)};
      EXPECT_TRUE(app->studio->decide_actions(ids, true, "Ada", 31));
    }
  }
  return {tasks[0], tasks[1]};
}

// The state view starts no program: the repository's current commit comes from its files.
TEST(ProjectCommands, TheStateViewRunsNoProgram) {
  ProjectRig rig;
  const auto [built, tested] = two_allowed_drafts(rig);
  ASSERT_FALSE(built.empty());
  // Staging comes before the counting starts because it runs git itself. It also gives the state
  // view an item and a commit to show.
  rig.ok("stage_code_draft", {{"task", built}});
  const fs::path root = rig.sh->app->with([](App& app) { return app.studio->project().root(); });

  // Reset first and switched on around the one call, so nothing but the state view is counted.
  children = 0;
  counting_children = true;
  const json::Value state = rig.ok("get_state", {{"engine", "live"}});
  counting_children = false;
  EXPECT_EQ(children.load(), 0);
  EXPECT_EQ(state["code_review"]["head"], code_review::head(root).value());
  EXPECT_EQ(state["code_review"]["items"][0]["status"], "pending");
}

// A code command runs git without the app lock: while its git is held, the state view answers,
// another project is not opened, and a second code command on the same repository waits for its
// turn; its git starts only once the first command's has ended, and both answer as before.
TEST(ProjectCommands, CodeCommandsRunGitWithoutTheAppLockAndTakeTurns) {
  ProjectRig rig;
  const auto [built, tested] = two_allowed_drafts(rig);
  ASSERT_FALSE(built.empty());
  const fs::path root = rig.sh->app->with([](App& app) { return app.studio->project().root(); });

  git_hooks::Hooks hooks;
  git_hooks::Latch holding;
  git_hooks::Latch release;
  git_hooks::Latch waiting;
  std::mutex folders_mutex;
  std::vector<std::string> folders;
  // Called for each git run with the folder it works in, whose last part is the task. It notes the
  // order of the runs and holds the first one of the built task; later runs pass because the latch
  // is already raised.
  git_hooks::on_git = [&](const std::string& folder, const std::string&) {
    const std::string task = fs::path(folder).filename().string();
    {
      // Both commands may run git from their own threads. The mutex is let go before the hold
      // below, so a held run does not block the other's entry.
      std::lock_guard held(folders_mutex);
      folders.push_back(task);
    }
    if (task == built && !holding.raised()) {
      holding.raise();
      release.wait();
    }
  };
  git_hooks::on_turn_waiting = [&](const std::string&) { waiting.raise(); };

  auto first = rig.shell.invoke("stage_code_draft", {{"task", built}});
  std::shared_ptr<std::optional<Reply>> second;
  if (holding.wait()) {
    // Answers while git is held, so the command cannot have kept the app lock during its git run.
    const json::Value state = rig.ok("get_state", {{"engine", "live"}});
    EXPECT_EQ(state["code_review"]["head"], code_review::head(root).value());
    EXPECT_EQ(rig.refused("create_project", {{"name", "other"}, {"brief", "b"}}), std::string(kOpenWhileBusy));
    second = rig.shell.invoke("stage_code_draft", {{"task", tested}});
    EXPECT_TRUE(waiting.wait()) << "the second command did not wait for its turn";
  } else {
    // Recorded without leaving the test, so that the release below is still raised and the first
    // command can end.
    ADD_FAILURE() << "the first command's git never started";
  }
  release.raise();
  ASSERT_TRUE(rig.shell.wait_answer(first, 60));
  EXPECT_EQ(first->value(), Reply(json::Value(nullptr)));
  // Null if the first git never started, in which case the second command was not sent.
  ASSERT_TRUE(second);
  ASSERT_TRUE(rig.shell.wait_answer(second, 60));
  EXPECT_EQ(second->value(), Reply(json::Value(nullptr)));
  // Cleared once both commands have answered, before the list is read below without its mutex.
  git_hooks::on_git = nullptr;

  // Looks for the second task's first run and then for a run of the first task after it. The order
  // build, build, tests passes; build, tests, build does not.
  const auto first_of_second = std::find(folders.begin(), folders.end(), tested);
  ASSERT_NE(first_of_second, folders.end());
  EXPECT_EQ(std::find(first_of_second, folders.end(), built), folders.end()) << "the commands' git interleaved";
  EXPECT_EQ(rig.sh->project_jobs->load(), 0u);
  EXPECT_EQ(rig.sh->running->load(), 0u);
  const json::Value state = rig.ok("get_state", {{"engine", "live"}});
  EXPECT_EQ(state["code_review"]["items"][0]["status"], "pending");
  EXPECT_EQ(state["code_review"]["items"][1]["status"], "pending");
}

// The export package copies the project's code in the repository's turn: asked for while a code
// draft is applied (its git held between the patch and its commit), it waits for the apply to end
// and then holds the applied files, their commit's record and nothing half written.
TEST(ProjectCommands, APackageHoldsAnApplyWholeOrNotAtAll) {
  ProjectRig rig;
  // The export command belongs to the file commands, which the rig does not install itself.
  register_file_commands(rig.dispatcher);
  const auto [built, tested] = two_allowed_drafts(rig);
  ASSERT_FALSE(built.empty());
  rig.ok("stage_code_draft", {{"task", built}});
  const json::Value state = rig.ok("get_state", {{"engine", "live"}});
  // Taken from the state view as a window would do it: the decision names the patch that was
  // shown, not just the task.
  const std::string patch_hash = state["code_review"]["items"][0]["patch_hash"].get<std::string>();

  git_hooks::Hooks hooks;
  git_hooks::Latch holding;
  git_hooks::Latch release;
  git_hooks::Latch waiting;
  git_hooks::on_git = [&](const std::string&, const std::string& command) {
    // Stops at the first commit, when the patch is already in the working files but not yet
    // recorded. A package copied at this moment would hold half an apply. The staging above ran
    // before the hook was set, so its commits are not held.
    if (command == "commit" && !holding.raised()) {
      holding.raise();
      release.wait();
    }
  };
  git_hooks::on_turn_waiting = [&](const std::string&) { waiting.raise(); };

  auto apply = rig.shell.invoke("decide_code", {{"task", built}, {"patchHash", patch_hash}, {"approve", true}, {"by", "Ada"}});
  std::shared_ptr<std::optional<Reply>> package;
  if (holding.wait()) {
    // The apply is the program's work, at work on every screen's view; another press joins it.
    // Every check here lets the apply go on, so that a failing one cannot hold it for good.
    EXPECT_TRUE(rig.shell.wait_answer(apply, 60));
    // Unwraps two layers, the slot and the reply. A missing answer or an error becomes null, so
    // the checks below fail with a message and the test still reaches the release.
    const json::Value begun = apply->value_or(Reply(json::Value())).value_or(json::Value());
    EXPECT_EQ(begun["work"]["state"], "working") << begun.dump();
    EXPECT_EQ(begun["work"]["kind"], "apply_code");
    const json::Value listed = rig.ok("work_list");
    EXPECT_EQ(listed["works"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["works"][0]["id"], begun["work"]["id"]);
    // Approving the same patch again must give the id of the work already under way and not start
    // a second apply.
    const json::Value again =
        rig.ok("decide_code", {{"task", built}, {"patchHash", patch_hash}, {"approve", true}, {"by", "Ada"}});
    EXPECT_EQ(again["work"]["id"], begun["work"]["id"]);
    EXPECT_EQ(rig.refused("create_project", {{"name", "other"}, {"brief", "b"}}), std::string(kOpenWhileBusy));
    package = rig.shell.invoke("export_package", {{"runInstructions", ""}});
    EXPECT_TRUE(waiting.wait()) << "the package did not wait for the repository's turn";
  } else {
    ADD_FAILURE() << "the apply's commit never started";
  }
  // Raised whether or not the checks above passed, so the held commit can always go on.
  release.raise();
  ASSERT_TRUE(rig.shell.wait_answer(apply, 60));
  // The command answered as soon as the work had begun, so the apply's own result is waited for
  // here.
  EXPECT_EQ(testing::ended(*rig.sh, apply->value()), Reply(json::Value(nullptr)));
  ASSERT_TRUE(package);
  ASSERT_TRUE(rig.shell.wait_answer(package, 120));
  const Reply packaged = testing::ended(*rig.sh, package->value());
  ASSERT_TRUE(packaged) << packaged.error().dump();
  const fs::path folder = (*packaged)["path"].get<std::string>();
  // Has the content the builder's draft gave it, so the package was copied after the patch was in
  // place.
  EXPECT_EQ(testkit::read_file(folder / "code" / "src" / "build.js"), "build\n");
  const std::string report = testkit::read_file(folder / std::string(noxel_core::run_report::kReportFile));
  // The report must name the applied code as well: the files alone would also be there if the copy
  // had been made between the patch and its commit.
  EXPECT_NE(report.find("\"kind\": \"code.applied\""), std::string::npos) << report;
}

}  // namespace
}  // namespace noxel_app
