/*
 * Drives a step through preparation, the worker call and the finish, and checks what each ending
 * leaves behind. Some tests call prepare, run_prepared and finish_stage by hand to change
 * something in between; others use continue_stage, which also carries out a fallback. Scripted
 * engines supply the answers, and the checks compare the returned outcome, the journal events and
 * the artifact list. finish_stage takes the Prepared value by move, so what is needed from it
 * later must be copied first. The last test runs two steps on threads, and while they run one
 * mutex guards the shared Studio.
 */
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "code/code_review.hpp"
#include "documents/humanise.hpp"
#include "sources/sources.hpp"
#include "stage/engine.hpp"
#include "stage/engine_test_support.hpp"
#include "stage/exercise.hpp"
#include "stage/too_long.hpp"
#include "stage/trace.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::engine {
namespace {

using testing::FakeEngine;
using testing::Reply;
using testing::StageTest;

// The wording decides the course of the run: a failure with this text is classed as Timeout and
// falls back, while an unknown sentence such as "Something odd happened." ends the step.
constexpr std::string_view kTimeout = "The model timed out after 600 seconds.";

// Fixture that turns a failed setup step into an exception, so test bodies can use the values
// directly and a broken setup stops the test at once.
class FinishTest : public StageTest {
 protected:
  // Takes the step's first assignment and prepares a task for it without calling an engine. It
  // throws instead of using ASSERT macros, because those work only in functions that return void.
  Prepared prepare(flow::Studio& studio, const std::string& step, std::uint32_t fallbacks = 0) const {
    auto hand = first_hand(studio, step);
    if (!hand) throw std::runtime_error(hand.error());
    auto prepared = prepare_stage(studio, step, *hand, fallbacks, kAt);
    if (!prepared) throw std::runtime_error(prepared.error());
    return std::move(*prepared);
  }

  // Runs SQL on the project's journal through a connection of its own.
  void sql(const std::string& statement) const {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_EQ(sqlite3_open((root() / "journal.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message is allocated by SQLite and must go back to it. On success it is still null,
    // which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The journal refuses events of this kind from now on.
  void refuse(const std::string& kind) const {
    // The kind is hashed for the trigger's name because kinds such as worker.timing contain a dot,
    // which a plain SQL name can't hold. Dropping the trigger later means building the same hash
    // again. RAISE(ABORT) undoes the insert and hands its text back as the error, for example
    // "refused worker.timing".
    sql("CREATE TRIGGER refuse_" + std::to_string(std::hash<std::string>{}(kind)) +
        " BEFORE INSERT ON events WHEN NEW.kind = '" + kind + "' BEGIN SELECT RAISE(ABORT, 'refused " + kind +
        "'); END;");
  }

  // Unwraps a finish that must have ended the task. Both an error and a request for a re-run
  // throw, so a test using this also proves that no second attempt was asked for.
  static Done done(const Result<Next>& next) {
    if (!next) throw std::runtime_error("the finish failed: " + next.error());
    if (!std::holds_alternative<Done>(*next)) throw std::runtime_error("the finish asked for a re-run");
    return std::get<Done>(*next);
  }
};

TEST_F(FinishTest, OneStepFromPreparationToPromotion) {
  flow::Studio studio = with_plan(testing::two_steps());
  // Taken after the plan is set up, so the event checks below see just what this run adds to the
  // journal.
  const std::int64_t before = last_id(studio);
  Prepared prepared = prepare(studio, "s1");
  const std::string prompt = prepared.prompt;
  FakeEngine engine({Reply::writes("# Update\n\nSales rose.\n")});

  TimedResult run = run_prepared(engine, prepared, studio);
  EXPECT_TRUE(run.result.ok);
  EXPECT_GE(run.secs, 0.0);
  ASSERT_EQ(engine.calls().size(), 1u);
  const testing::Call call = engine.calls()[0];
  EXPECT_EQ(call.route, "R3");
  EXPECT_EQ(call.model, "claude-sonnet-5-5");
  EXPECT_EQ(call.task, "t1");
  EXPECT_EQ(call.folder, root() / "tasks" / "t1");
  EXPECT_EQ(call.prompt, prompt);
  EXPECT_FALSE(call.web_search);

  // A fixed 2.5 is passed in place of the measured run.secs, so the timing event can be compared
  // as exact text.
  const Done finished = done(finish_stage(studio, std::move(prepared), run.result, kAt, 2.5));
  ASSERT_TRUE(finished.outcome.artifact.has_value());
  EXPECT_EQ(finished.outcome.task, "t1");
  EXPECT_EQ(finished.outcome.note, "done");
  EXPECT_EQ(testkit::read_file(*finished.outcome.artifact), "# Update\n\nSales rose.\n");
  EXPECT_EQ(finished.outcome.artifact->parent_path(), root() / "artifacts");

  // The order matters as well as the set: the dispatch is on record before the timing and usage of
  // the call, and the event that ends the task comes last.
  EXPECT_EQ(kinds(studio, before), (std::vector<std::string>{"policy.action", "policy.action", "worker.dispatched",
                                                             "worker.timing", "usage", "worker.finished"}));
  const json::Value timing = payloads(studio, "worker.timing", before).at(0);
  EXPECT_EQ(json::compact(timing), R"({"model":"claude-sonnet-5-5","route":"R3","secs":2.5,"task":"t1"})");
  // The event holds the artifact's bare file name, not its full path.
  const json::Value finish = payloads(studio, "worker.finished", before).at(0);
  EXPECT_EQ(finish, (json::Value{{"artifact", finished.outcome.artifact->filename().string()}, {"task", "t1"}}));
  // The usage event keeps the task id under "step", although the plan's step here is s1. The
  // two-thread test at the end has to look under both keys for this reason.
  EXPECT_EQ(payloads(studio, "usage", before).at(0)["step"], "t1");
  EXPECT_EQ(trace::load(root(), "t1").value()->result_sha256, sha256_hex("# Update\n\nSales rose.\n"));
}

// A timeout moves the step to its role's fallback assignment under a new task id. This happens
// once: when the fallback fails too, its own message becomes the step's note.
TEST_F(FinishTest, TimeoutFallsBackOnceOnANewTask) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string note;
    bool promoted;
  };
  const Case cases[] = {
      {"fallback succeeds", {Reply::fails(std::string(kTimeout)), Reply::writes("# Update\n")}, "done", true},
      {"fallback times out too", {Reply::fails(std::string(kTimeout)), Reply::fails("It timed out again.")},
       "It timed out again.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty project, so task ids begin at t1 again. The Studio of the
    // previous case is local to the loop body and is gone before its files are deleted.
    std::filesystem::remove_all(app());
    std::filesystem::create_directories(app() / "projects");
    ASSERT_TRUE(workspace::Project::create(app() / "projects", "demo", "brief", 1).has_value());
    flow::Studio studio = with_plan(testing::two_steps());
    const std::int64_t before = last_id(studio);
    // The one engine is passed directly, without routing, so it receives the calls for both routes
    // and hands out its replies in order.
    FakeEngine engine(c.replies);
    plan::Assignment assignment = first_hand(studio, "s1").value();

    // The assignment is passed by reference and is rewritten when the step falls back, from the R3
    // hand to the R5 one checked below.
    auto outcome = continue_stage(studio, engine, "s1", assignment, 0, kAt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->task, "t2");
    EXPECT_EQ(outcome->note, c.note);
    EXPECT_EQ(outcome->artifact.has_value(), c.promoted);
    EXPECT_EQ(assignment, (plan::Assignment{"writer", "R5", "gpt-6.1-terra", "medium"}));

    ASSERT_EQ(engine.calls().size(), 2u);
    EXPECT_EQ(engine.calls()[0].route, "R3");
    EXPECT_EQ(engine.calls()[1].route, "R5");
    EXPECT_EQ(engine.calls()[1].model, "gpt-6.1-terra");
    EXPECT_EQ(engine.calls()[1].task, "t2");

    // The failed call is journalled in full, usage included, before fallback.used. The second
    // attempt then goes through its own policy actions, dispatch, timing and usage instead of
    // reusing the first one's.
    EXPECT_EQ(kinds(studio, before),
              (std::vector<std::string>{"policy.action", "policy.action", "worker.dispatched", "worker.timing", "usage",
                                        "worker.failed", "fallback.used", "policy.action", "policy.action",
                                        "worker.dispatched", "worker.timing", "usage",
                                        c.promoted ? "worker.finished" : "worker.failed"}));
    EXPECT_EQ(json::compact(payloads(studio, "fallback.used", before).at(0)),
              R"({"from":"R3 claude-sonnet-5-5","from_model":"claude-sonnet-5-5","from_route":"R3",)"
              R"("reason":"Timeout","role":"writer","stage":"s1","to":"R5 gpt-6.1-terra","to_model":"gpt-6.1-terra",)"
              R"("to_route":"R5","why":"timed out"})");
    // Index 0 is the failure of t1. When the fallback fails as well, a second worker.failed
    // follows for t2.
    EXPECT_EQ(payloads(studio, "worker.failed", before).at(0)["reason"], kTimeout);
    EXPECT_EQ(studio.stand_ins_used().value().size(), 1u);
  }
}

// These failures end the step on its first task. The plan does have a fallback for this role, as
// the timeout test shows, so it is the kind of failure that rules it out.
TEST_F(FinishTest, FailuresThatNeverFallBack) {
  struct Case {
    std::string name;
    Reply reply;
    std::string note;
    // Whether the failure also sets the stop latch, which holds later calls.
    bool trips;
  };
  // In the blank and missing file cases the worker itself reports success, and it is the check of
  // artifact.md that fails the task. Whitespace alone counts as empty.
  const Case cases[] = {
      {"billing route", Reply::fails("The key is on the wrong billing route."), "The key is on the wrong billing route.",
       true},
      {"blank result", Reply::writes(" \n\t\n"), "the worker reported done but artifact.md is empty", false},
      {"no result file", Reply::answers("All done!"), "the worker reported done but wrote no artifact.md", false},
      {"unrecognised failure", Reply::fails("Something odd happened."), "Something odd happened.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(app());
    std::filesystem::create_directories(app() / "projects");
    ASSERT_TRUE(workspace::Project::create(app() / "projects", "demo", "brief", 1).has_value());
    flow::Studio studio = with_plan(testing::two_steps());
    stop::StopLatch latch;
    // Failures reach the latch through the routing engine, so the fake is wrapped in one here
    // instead of being passed directly as in the timeout test.
    const RoutedEngine engine = RoutedEngine().with_latch(latch).with_route(
        "R3", std::make_unique<FakeEngine>(std::vector<Reply>{c.reply}));
    plan::Assignment assignment = first_hand(studio, "s1").value();

    auto outcome = continue_stage(studio, engine, "s1", assignment, 0, kAt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, (StageOutcome{"t1", c.note, std::nullopt}));
    EXPECT_EQ(assignment.route, "R3");
    EXPECT_TRUE(payloads(studio, "fallback.used").empty());
    EXPECT_EQ(payloads(studio, "worker.failed").at(0)["reason"], c.note);
    // A call that produced nothing usable is still counted once in the usage.
    EXPECT_EQ(payloads(studio, "usage").size(), 1u);
    EXPECT_EQ(latch.reason().has_value(), c.trips);
    EXPECT_TRUE(studio.project().artifacts().value().empty());
    // The next call of any routing engine on the latch is held.
    if (c.trips) {
      // This is a fresh engine without any routes, so the hold can come only from the shared
      // latch, whose reason is the failed task's note.
      EXPECT_EQ(RoutedEngine().with_latch(latch).blocked().error(), stop::hold_sentence(c.note));
    }
  }
}

TEST_F(FinishTest, AStepTooLongForItsServiceKeepsWhatItNeedsBesideItsNote) {
  // Two sources: a long one cut to its first 30,000 characters, and a short one.
  const std::pair<const char*, std::string> files[] = {{"notes.md", "short"}, {"dump.txt", std::string(40'000, 'd')}};
  int n = 0;
  // The ids follow the order of the table: src-1 is the short file and src-2 the one with 40,000
  // characters.
  for (const auto& [name, text] : files) {
    sources::Snapshot s;
    s.id = "src-" + std::to_string(++n);
    s.name = name;
    s.ext = "txt";
    s.sha256 = hash::sha256_hex(s.id);
    s.pages = {text};
    std::filesystem::create_directories(root() / "sources" / s.id);
    testkit::write_file(root() / "sources" / s.id / "snapshot.json", s.to_json());
  }
  // The two numbers reach the finish only inside this sentence. The same pair is expected back in
  // the advice below, even with other words in front of the sentence.
  const std::string refusal = "refused: " + too_long::sentence({120'512, 100'000});
  flow::Studio studio = with_plan(testing::two_steps());
  stop::StopLatch latch;
  // Two replies are scripted: the refusal for the first run and a failure of another kind for the
  // step's second run further down.
  const RoutedEngine engine = RoutedEngine().with_latch(latch).with_route(
      "R3", std::make_unique<FakeEngine>(
                std::vector<Reply>{Reply::fails(refusal), Reply::fails("the API answered status 400")}));
  plan::Assignment assignment = first_hand(studio, "s1").value();
  auto outcome = continue_stage(studio, engine, "s1", assignment, 0, kAt);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The note is the refusal as it was said; what the advice needs is kept beside it, whole.
  EXPECT_EQ(outcome->note, refusal);
  const json::Value failed = payloads(studio, "worker.failed").at(0);
  EXPECT_EQ(failed["reason"], refusal);
  const json::Value& advice = failed["too_long"];
  EXPECT_EQ(advice, too_long::advice(root(), testing::two_steps(), "s1", {120'512, 100'000}).value());
  // Only the long source is proposed for removal.
  EXPECT_EQ(advice["remove"], json::Value::array({"src-2"}));
  // Index 1 is src-2, counted at the 30,000 characters that are kept, not at its full 40,000.
  EXPECT_EQ(advice["sources"][1]["chars"], 30'000);
  // The text is made of one-byte letters, so a figure above 30,000 shows that the bytes cover more
  // than the kept characters themselves.
  EXPECT_GT(advice["sources"][1]["bytes"].get<std::uint64_t>(), 30'000u);
  EXPECT_EQ(studio.too_long_failures().value(),
            (std::vector<std::pair<std::string, json::Value>>{{"s1", advice}}));
  // A newly opened Studio has no memory of the run, so an equal answer must come from what was
  // written to disk.
  EXPECT_EQ(open().too_long_failures().value(), studio.too_long_failures().value()) << "read back from the journal";

  // The step's next run ends what its failure said; a failure of another kind carries nothing.
  assignment = first_hand(studio, "s1").value();
  ASSERT_TRUE(continue_stage(studio, engine, "s1", assignment, 0, kAt).has_value());
  EXPECT_TRUE(studio.too_long_failures().value().empty());
  EXPECT_FALSE(payloads(studio, "worker.failed").at(1).contains("too_long"));
}

// The approval goes stale between the worker's answer and the finish. The finish returns an error,
// yet it still closes the task as failed and records the usage, so the call is accounted for.
TEST_F(FinishTest, ApprovalChangedDuringTheRun) {
  flow::Studio studio = with_plan(testing::two_steps());
  Prepared prepared = prepare(studio, "s1");
  FakeEngine engine({Reply::writes("# Update\n")});
  TimedResult run = run_prepared(engine, prepared, studio);
  ASSERT_TRUE(run.result.ok);

  plan::Plan edited = testing::two_steps();
  edited.stages[0].guide = "Write a shorter update.";
  // Saving an edited plan without approving it again is what makes the approval under which the
  // task was prepared no longer match.
  ASSERT_TRUE(studio.set_plan(edited, 20).has_value());
  // Copied now because the next line moves the Prepared value away.
  const std::filesystem::path folder = prepared.dispatch.folder;
  auto finished = finish_stage(studio, std::move(prepared), run.result, kAt, 1.0);
  EXPECT_EQ(finished.error(), "Approval changed; dispatch and result promotion are halted");
  const auto failed = payloads(studio, "worker.failed");
  ASSERT_EQ(failed.size(), 1u);
  // The journal's reason differs from the error returned to the caller: it also says where the
  // result can still be found.
  EXPECT_EQ(failed[0]["reason"], "Approval changed while this step was running; result kept in its task folder only");
  EXPECT_EQ(payloads(studio, "usage").size(), 1u);
  // The worker's file stays in the task folder and is not promoted to the artifacts.
  EXPECT_EQ(testkit::read_file(folder / "artifact.md"), "# Update\n");
  EXPECT_TRUE(studio.project().artifacts().value().empty());
}

// The approval check goes by what was approved, not by who approved it or when. A second approval
// of unchanged content between preparation and run does not stop the step.
TEST_F(FinishTest, ApprovedAgainWithTheSameContentStillRuns) {
  flow::Studio studio = with_plan(testing::two_steps());
  Prepared prepared = prepare(studio, "s1");
  ASSERT_TRUE(studio.approve("Grace", 30).has_value());
  FakeEngine engine({Reply::writes("# Update\n")});
  TimedResult run = run_prepared(engine, prepared, studio);
  ASSERT_TRUE(run.result.ok) << run.result.text;
  EXPECT_TRUE(done(finish_stage(studio, std::move(prepared), run.result, kAt, 1.0)).outcome.artifact.has_value());
}

TEST_F(FinishTest, RunRefusesWhenTheApprovalChangedBeforeTheCall) {
  flow::Studio studio = with_plan(testing::two_steps());
  // The rules are set before the approval, so the approval covers this wording and a later change
  // to it counts as a change of approved content.
  ASSERT_TRUE(exercise::set(root(), "Use British spelling.", 5).has_value());
  ASSERT_TRUE(studio.approve("Ada", 12).has_value());
  Prepared prepared = prepare(studio, "s1");

  // The rules change, which the approval covers, and the run refuses; put back, the finish passes
  // its own approval check and ends the task without a fallback.
  ASSERT_TRUE(exercise::set(root(), "Use American spelling.", 5).has_value());
  FakeEngine engine({Reply::writes("# Update\n")});
  TimedResult run = run_prepared(engine, prepared, studio);
  // The refusal arrives as an ordinary failed result, not as an error, so it can be handed to
  // finish_stage like any other answer. The engine itself is not called.
  EXPECT_EQ(run.result, (WorkerResult{"stopped: approval changed before provider dispatch", {}, false}));
  EXPECT_TRUE(engine.calls().empty());
  ASSERT_TRUE(exercise::set(root(), "Use British spelling.", 5).has_value());

  const Done finished = done(finish_stage(studio, std::move(prepared), run.result, kAt, run.secs));
  EXPECT_EQ(finished.outcome, (StageOutcome{"t1", "stopped: approval changed before provider dispatch", std::nullopt}));
  EXPECT_TRUE(payloads(studio, "fallback.used").empty());

  Prepared rootless = prepare(studio, "s1");
  // A bare relative folder name has no parent directories that could lead to a project, so the run
  // stops before the engine is called.
  rootless.dispatch.folder = "t2";
  EXPECT_EQ(run_prepared(engine, rootless, studio).result.text, "missing project root");
  EXPECT_TRUE(engine.calls().empty());
}

// When the finish breaks off before it can judge the result, it still tries to end the task as
// failed with the call's usage. If that record is refused as well, the task stays open and
// recovery has to end it.
TEST_F(FinishTest, FinishThatCannotCheckFailsTheTaskWithTheCallsUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> refused;  // event kinds the journal refuses
    bool linked;                       // artifact.md is a link
    bool task_failed;                  // the task ended as failed (else it is left to recovery)
  };
  const Case cases[] = {
      {"timing refused", {"worker.timing"}, false, true},
      {"timing and failure refused", {"worker.timing", "worker.failed"}, false, false},
      {"result file is a link", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(app());
    std::filesystem::create_directories(app() / "projects");
    ASSERT_TRUE(workspace::Project::create(app() / "projects", "demo", "brief", 1).has_value());
    flow::Studio studio = with_plan(testing::two_steps());
    Prepared prepared = prepare(studio, "s1");
    FakeEngine engine({Reply::writes("# Update\n")});
    TimedResult run = run_prepared(engine, prepared, studio);
    if (c.linked) {
      testkit::write_file(root() / "elsewhere.md", "# Elsewhere\n");
      // The worker's own file must go first, as a symlink can't be created over an existing name.
      // The link points to a readable file inside the project, so it is refused for being a link
      // and not for lack of content.
      std::filesystem::remove(prepared.dispatch.folder / "artifact.md");
      std::filesystem::create_symlink(root() / "elsewhere.md", prepared.dispatch.folder / "artifact.md");
    }
    // Installed after the preparation and the run, so the finish is the first to meet the
    // refusals.
    for (const auto& kind : c.refused) refuse(kind);
    const std::int64_t before = last_id(studio);

    auto finished = finish_stage(studio, std::move(prepared), run.result, kAt, run.secs);
    ASSERT_FALSE(finished.has_value());
    if (!c.refused.empty()) {
      EXPECT_EQ(finished.error(), "refused worker.timing");
    }
    const auto failed = payloads(studio, "worker.failed", before);
    if (c.task_failed) {
      ASSERT_EQ(failed.size(), 1u);
      // The caller and the journal get the same text.
      EXPECT_EQ(failed[0]["reason"], finished.error());
      const auto usage = payloads(studio, "usage", before);
      ASSERT_EQ(usage.size(), 1u);
      EXPECT_EQ(usage[0]["value"], 1200.0);
    } else {
      EXPECT_TRUE(failed.empty());
      // Recovery writes the missing worker.failed event, so that trigger has to go first. Its name
      // is rebuilt with the same hash that refuse used; the one on worker.timing can stay.
      sql("DROP TRIGGER refuse_" + std::to_string(std::hash<std::string>{}("worker.failed")));
      // Recovery runs on a newly opened Studio, as after a restart, and returns the ids of the
      // tasks it ended.
      EXPECT_EQ(open().recover(kAt).value(), (std::vector<std::string>{"t1"}));
    }
    EXPECT_TRUE(studio.project().artifacts().value().empty());
  }
}

// A polish step's text is compared with the draft it was made from. If the two don't agree in
// form, the task fails without a fallback and the draft remains the step's result.
TEST_F(FinishTest, PolishedTextMustKeepTheDraftsForm) {
  const std::string draft =
      "# Quarterly update\n\n## Sales\n\nSales rose 12.5% to 1,200 units in the quarter.\n\n## Risks\n\nSupply of the "
      "new part is still uncertain.\n";
  struct Case {
    std::string polished;
  };
  // The first text rewords the sentences but keeps the headings and both figures. The second turns
  // 1,200 into 1,300. The third drops the figures and renames a heading.
  const Case cases[] = {
      {"# Quarterly update\n\n## Sales\n\nSales climbed to 1,200 units this quarter, up 12.5%.\n\n## Risks\n\nThe "
       "supply of the new part remains uncertain.\n"},
      {"# Quarterly update\n\n## Sales\n\nSales climbed to 1,300 units this quarter, up 12.5%.\n\n## Risks\n\nThe "
       "supply of the new part remains uncertain.\n"},
      {"# Quarterly update\n\n## Sales\n\nSales climbed a lot.\n\n## Open risks\n\nSupply.\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app());
    std::filesystem::create_directories(app() / "projects");
    ASSERT_TRUE(workspace::Project::create(app() / "projects", "demo", "brief", 1).has_value());
    plan::Plan plan = testing::two_steps();
    plan.stages.push_back(plan::Stage{"polish_s1", "Polish", "humaniser", "Polish the update.", {"s1"}, {}});
    plan.team.push_back({"humaniser", "R3", "claude-sonnet-5-5", "medium"});
    // The role gets a fallback so that the check for no fallback.used event below means something.
    plan.fallbacks.push_back({"humaniser", "R5", "gpt-6.1-terra", "medium"});
    flow::Studio studio = with_plan(plan);
    // The draft takes up task t1, which is why the polish task is t2.
    give_result(studio, "s1", draft);

    // The expected result is computed, not written in the table: the finish must agree with
    // humanise::problems, whatever that returns for the pair.
    const std::vector<std::string> problems = humanise::problems(draft, c.polished);
    SCOPED_TRACE(problems.empty() ? "accepted" : problems.front());
    Prepared prepared = prepare(studio, "polish_s1");
    FakeEngine engine({Reply::writes(c.polished)});
    TimedResult run = run_prepared(engine, prepared, studio);
    const Done finished = done(finish_stage(studio, std::move(prepared), run.result, kAt, run.secs));
    const auto artifacts = studio.project().artifacts().value();
    if (problems.empty()) {
      EXPECT_TRUE(finished.outcome.artifact.has_value());
      // The draft and the polished text both stay in the list; polishing adds an artifact and
      // replaces none.
      EXPECT_EQ(artifacts.size(), 2u);
      continue;
    }
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    const std::string note = "the polished text of s1 was not accepted, because " + joined + ". The draft is unchanged";
    EXPECT_EQ(finished.outcome, (StageOutcome{"t2", note, std::nullopt}));
    EXPECT_EQ(payloads(studio, "worker.failed").back()["reason"], note);
    EXPECT_TRUE(payloads(studio, "fallback.used").empty());
    EXPECT_EQ(artifacts.size(), 1u);
    // Asking the check directly gives the same sentence that the finish recorded.
    EXPECT_EQ(humanised_problem(studio, "polish_s1", root() / "tasks" / "t2"), note);
  }
}

TEST_F(FinishTest, HumaniserCheckLooksOnlyAtPolishSteps) {
  flow::Studio studio = with_plan(testing::two_steps());
  give_result(studio, "s1", "# Draft with 3 numbers: 1, 2.\n");
  // This file plays the polished text. The draft is looked up through the artifact list, so
  // writing over t1's task file does not change what the text is compared with.
  testkit::write_file(root() / "tasks" / "t1" / "artifact.md", "# Something else entirely\n");
  // s1 is not a polish step, so a text unlike the draft raises no problem.
  EXPECT_EQ(humanised_problem(studio, "s1", root() / "tasks" / "t1"), std::nullopt);
  EXPECT_EQ(humanised_problem(studio, "polish_s2", root() / "tasks" / "t1"), std::nullopt);  // no draft result
  EXPECT_EQ(humanised_problem(studio, "polish_s1", root() / "tasks" / "t9"), std::nullopt);  // no polished text
  EXPECT_TRUE(humanised_problem(studio, "polish_s1", root() / "tasks" / "t1").has_value());

  // An edited artifact list that names a link (or a path out of the folder) reads no draft.
  testkit::write_file(root() / "draft-copy.md", "# Draft with 3 numbers: 1, 2.\n");
  std::filesystem::create_symlink(root() / "draft-copy.md", root() / "artifacts" / "s1-link.md");
  json::Value entries = studio.project().artifacts().value();
  // Both names lead to a file with the draft's exact text. If either were followed, the check
  // would report a problem, as it did just above; no problem therefore means the file was not
  // read.
  for (const std::string file : {"s1-link.md", "../draft-copy.md"}) {
    entries.back()["file"] = file;
    testkit::write_file(root() / "artifacts.json", json::pretty(entries));
    EXPECT_EQ(humanised_problem(studio, "polish_s1", root() / "tasks" / "t1"), std::nullopt) << file;
  }
}

// A code writer answers with a JSON bundle of files, which is turned into a patch awaiting a
// decision. An answer that isn't such a bundle fails the task without a fallback.
TEST_F(FinishTest, CodeWriterOnAnApiRouteLeavesACodeDraft) {
  struct Case {
    std::string answer;
    std::string refusal;  // empty when the bundle is good
  };
  const Case cases[] = {
      {R"({"summary":"Add the start page","files":[{"path":"index.html","content":"<h1>Hello</h1>\n"}]})", ""},
      {"Here is the page: <h1>Hello</h1>", "Code writer did not return the required JSON file bundle; no code was applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::filesystem::remove_all(app());
    std::filesystem::create_directories(app() / "projects");
    ASSERT_TRUE(workspace::Project::create(app() / "projects", "demo", "brief", 1).has_value());
    plan::Plan plan = testing::two_steps();
    plan.stages.push_back(plan::Stage{"s3", "Build", "builder", "Build the page.", {"s1"}, {}});
    plan.team.push_back({"builder", "R3", "claude-sonnet-5-5", "medium"});
    flow::Studio studio = with_plan(plan);
    give_result(studio, "s1", "# Draft\n");

    FakeEngine engine({Reply::writes(c.answer)});
    plan::Assignment assignment = first_hand(studio, "s3").value();
    auto outcome = continue_stage(studio, engine, "s3", assignment, 0, kAt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // There is one draft in both cases: a refused answer also leaves an entry for its task.
    const auto drafts = code_review::list(root()).value();
    ASSERT_EQ(drafts.size(), 1u);
    const code_review::Draft& draft = drafts[0];
    EXPECT_EQ(draft.task, "t2");

    if (!c.refusal.empty()) {
      EXPECT_EQ(*outcome, (StageOutcome{"t2", c.refusal, std::nullopt}));
      EXPECT_EQ(payloads(studio, "worker.failed").back()["reason"], c.refusal);
      EXPECT_TRUE(payloads(studio, "fallback.used").empty());
      continue;
    }
    ASSERT_TRUE(outcome->artifact.has_value());
    EXPECT_EQ(draft.summary, "Add the start page");
    ASSERT_EQ(draft.status, code_review::Status::Pending);
    EXPECT_NE(draft.patch.find("+<h1>Hello</h1>"), std::string::npos);
    // The promoted artifact is a report on the draft, not the code itself. It carries the base and
    // the patch hash next to the patch, so all three must match the stored draft.
    EXPECT_EQ(testkit::read_file(*outcome->artifact),
              "# Code draft\n\nAdd the start page\n\nStatus: pending. No generated commands or dependency installs "
              "ran.\n\nBase: " + draft.base + "\n\nPatch SHA-256: " + draft.patch_hash + "\n\n```diff\n" +
                  draft.patch + "\n```\n");
    // The project's own code is untouched until a person applies the draft.
    EXPECT_FALSE(std::filesystem::exists(root() / "code" / "index.html"));
  }
}

// An engine that answers only once every engine of its group has been called, so the calls are
// known to be in flight at the same time.
class Rendezvous {
 public:
  // The number of calls to arrive that opens the meeting. The count is not reset, so an object
  // serves for one group.
  explicit Rendezvous(int expected) : expected_(expected) {}
  // Whether all arrived within two minutes (a busy machine starts threads late).
  bool arrive() {
    std::unique_lock<std::mutex> hold(mutex_);
    ++arrived_;
    all_.notify_all();
    // The condition is tested under the lock before any waiting. With two expected, the first
    // caller counts 1 and sleeps; the second counts 2, wakes it and passes straight through. The
    // result is false if the time runs out first.
    return all_.wait_for(hold, std::chrono::seconds(120), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0;
  const int expected_;
};

// A FakeEngine whose worker call first waits for the other engines of its group. The Rendezvous is
// held by reference and must outlive the engine.
class MeetingEngine final : public Engine {
 public:
  MeetingEngine(Rendezvous& meeting, std::string text) : meeting_(meeting), inner_({Reply::writes(std::move(text))}) {}
  std::string label() const override { return "live"; }
  Result<PlanProposal> propose_plan(std::string_view brief) const override { return inner_.propose_plan(brief); }
  std::optional<std::vector<PlanWindow>> plan_windows() const override { return std::nullopt; }
  ReviewRun run_review(const RunRequest& r, const json::Value& s) const override { return inner_.run_review(r, s); }
  WorkerResult run_worker(const RunRequest& request) const override {
    // A missing partner becomes a failed result, so the test reports it instead of hanging.
    if (!meeting_.arrive()) return WorkerResult{"the other run never started", {}, false};
    return inner_.run_worker(request);
  }

 private:
  Rendezvous& meeting_;
  FakeEngine inner_;
};

TEST_F(FinishTest, TwoStepsRunAtOnceAndFinishInTurn) {
  plan::Plan plan = testing::two_steps();
  // Parts a and b both depend on s1 alone, so they are ready together once it has a result. The
  // review s2 needs both and therefore stays out of this test.
  plan.stages[1] = plan::Stage{"a", "Part A", "writer", "Write part A.", {"s1"}, std::nullopt};
  plan.stages.push_back(plan::Stage{"b", "Part B", "writer", "Write part B.", {"s1"}, std::nullopt});
  plan.stages.push_back(plan::Stage{"s2", "Review", "reviewer", "Check it.", {"a", "b"}, std::nullopt});
  flow::Studio studio = with_plan(plan);
  give_result(studio, "s1", "# Draft\n");
  const std::int64_t before = last_id(studio);

  std::mutex app_lock;  // the app lock's place: every use of the main ledger holds it
  std::vector<Prepared> prepared;
  {
    std::lock_guard<std::mutex> hold(app_lock);
    prepared.push_back(prepare(studio, "a"));
    prepared.push_back(prepare(studio, "b"));
  }
  Rendezvous meeting(2);
  std::atomic<int> running{2};
  // Each thread writes to its own element, and the main thread reads them after the joins, so no
  // lock is needed here.
  std::vector<std::string> failures(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      MeetingEngine engine(meeting, "# Part " + std::string(1, static_cast<char>('A' + i)) + "\n");
      // The lock is held for the approval check but not for the worker call. If it covered the
      // call, the second thread could not pass its check, would not arrive, and the meeting would
      // time out.
      TimedResult run = run_prepared(engine, prepared[i], [&](const Prepared& step) {
        std::lock_guard<std::mutex> hold(app_lock);
        return check_prepared(studio, step);
      });
      // Finishes take turns: the journal writes and the promotion of one step are complete before
      // the other's begin.
      std::lock_guard<std::mutex> hold(app_lock);
      auto finished = finish_stage(studio, std::move(prepared[i]), run.result, kAt, run.secs);
      if (!finished) failures[i] = finished.error();
      else if (!std::holds_alternative<Done>(*finished) || !std::get<Done>(*finished).outcome.artifact)
        failures[i] = "not promoted: " + (std::holds_alternative<Done>(*finished)
                                              ? std::get<Done>(*finished).outcome.note
                                              : std::string("retry"));
      // Counted down as the last step, still under the lock, so the loop below keeps reading until
      // both finishes are over.
      --running;
    });
  }
  // Meanwhile the main ledger is in use.
  int reads = 0;
  bool readable = true;
  while (running.load() > 0) {
    std::lock_guard<std::mutex> hold(app_lock);
    // One failed read makes this false for good, so a brief failure in the middle of the run is
    // not lost.
    readable = readable && studio.approval_hash().has_value() && studio.failed_stages().has_value();
    ++reads;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(readable);

  // Each task has exactly one dispatch, timing, usage and finish; ids only grow.
  std::map<std::string, std::multiset<std::string>> by_task;
  std::int64_t last = before;
  for (const auto& e : events(studio, before)) {
    EXPECT_GT(e.id, last);
    last = e.id;
    if (e.kind == "policy.action") continue;
    // Usage events have the task id under "step" and the others under "task", hence the nested
    // default.
    const std::string task = e.payload.value("task", e.payload.value("step", std::string()));
    // A multiset keeps duplicates, so an event written twice for a task would make the comparison
    // fail.
    by_task[task].insert(e.kind);
  }
  const std::multiset<std::string> one_run{"worker.dispatched", "worker.timing", "usage", "worker.finished"};
  ASSERT_EQ(by_task.size(), 2u);
  for (const auto& [task, kinds] : by_task) EXPECT_EQ(kinds, one_run) << task;
  // The draft given for s1 and the two parts.
  EXPECT_EQ(studio.project().artifacts().value().size(), 3u);
  // A Studio opened anew from disk must give the same value as the one that was used from several
  // threads.
  EXPECT_EQ(flow::Studio::open(workspace::Project::open(root()).value()).value().dispatched(), studio.dispatched());
}

}  // namespace
}  // namespace noxel_core::engine
