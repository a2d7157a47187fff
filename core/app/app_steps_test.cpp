/*
 * Drives the App's step and wave phases with scripted engines and checks the returned answers, the
 * journal's event payloads and the review registry. A single step goes through begin, run and end;
 * a wave goes through begin_wave, run_wave_workers and end_wave, its jobs and runs being moved
 * from one phase to the next. The fixture's open project is the shared state: creating or opening
 * another project changes what the later phases act on. The wave tests that get past the readiness
 * check finish s1 first, because s2 and s3 wait for it.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine_test_support.hpp"
#include "util/hash.hpp"

namespace noxel_core::app {
namespace {

using engine::testing::FakeEngine;
using engine::testing::Reply;
using testing::AppTest;
using testing::kNow;

// s1, then s2 (reviewer) and s3 (writer) that both wait only for s1; the writer falls back to R5.
plan::Plan three_steps() {
  plan::Plan p = engine::testing::two_steps();
  // With {"s1"} as its only dependency, s3 becomes ready together with s2, which gives the wave
  // tests two steps that can run at once.
  p.stages.push_back(plan::Stage{"s3", "Notes", "writer", "Write the notes.", {"s1"}, std::nullopt});
  return p;
}

// Compared whole with the assignment inside a Retry, so the role, route, model and effort must all
// match what the finish chooses for the writer.
const plan::Assignment kFallback{"writer", "R5", "gpt-6.1-terra", "medium"};

// Taken from api_limits instead of being spelled out here, so the scripted failure keeps the
// wording that the finish answers with a Retry.
std::string rate_limited() { return api_limits::sentence(api_limits::Kind::PerMinute, false, false); }

// A worker engine that fails by throwing, as a broken engine would.
class ThrowingEngine final : public engine::Engine {
 public:
  std::string label() const override { return "live"; }
  Result<engine::PlanProposal> propose_plan(std::string_view) const override { return fail("no"); }
  std::optional<std::vector<engine::PlanWindow>> plan_windows() const override { return std::nullopt; }
  // The exception leaves run_prepared inside the worker's thread, where run_wave_workers catches
  // it and leaves that run empty.
  engine::WorkerResult run_worker(const engine::RunRequest&) const override { throw std::runtime_error("boom"); }
  engine::ReviewRun run_review(const engine::RunRequest&, const json::Value&) const override { return {}; }
};

// Fixture for steps and waves. A fatal assertion inside one of its helpers returns from that
// helper only; the calling test goes on.
class AppSteps : public AppTest {
 protected:
  // Creates `name` with the three-step plan approved, optionally under a token budget.
  void approved(const std::string& name, std::optional<std::pair<std::uint64_t, std::uint64_t>> budget = {}) {
    // The new project is the open one from here on, so a test that calls this twice works in the
    // second project until it opens another.
    create(name);
    auto stored = app().studio->set_plan(three_steps(), 5);
    ASSERT_TRUE(stored) << fmt::format("{}", fmt::join(stored.error(), " | "));
    if (budget) {
      ASSERT_TRUE(app().set_budget(budget->first, budget->second));
    }
    ASSERT_TRUE(app().approve("Ada", kNow));
  }

  // Runs one step through its three phases on `engine`.
  Result<engine::Next> run(const std::string& id, const engine::Engine& engine) {
    // Begins with no assignment of its own and zero fallbacks, as for a first attempt. A refusal
    // to prepare is handed back as the step's error, and neither the engine nor the finish is
    // reached.
    auto prepared = app().begin_stage(id, std::nullopt, 0, kNow);
    if (!prepared) return std::unexpected(prepared.error());
    auto timed = engine::run_prepared(engine, *prepared, *app().studio);
    return app().end_stage(std::move(*prepared), timed.result, kNow, timed.secs);
  }

  // The workers' checks on the open project's ledger, one at a time as under the app lock.
  engine::PreparedCheck checks() {
    // The returned check captures the fixture and is called from several worker threads. The mutex
    // keeps them from using the one open ledger at the same time, the part that the app lock plays
    // in App::checks_under.
    return [this](const engine::Prepared& step) {
      std::lock_guard<std::mutex> hold(checking_);
      return app().check_stage(step);
    };
  }

  // Builds one engine for each inner list of replies. An engine's index must equal its step's
  // position in the wave, because run_wave_workers looks engines up by position and not by job
  // number.
  std::vector<std::unique_ptr<engine::Engine>> fakes(std::vector<std::vector<Reply>> replies) {
    std::vector<std::unique_ptr<engine::Engine>> out;
    for (auto& r : replies) out.push_back(std::make_unique<FakeEngine>(std::move(r)));
    return out;
  }

  std::mutex checking_;

  std::vector<json::Value> payloads(const std::string& kind) {
    std::vector<json::Value> out;
    // Reads the open project's journal from its start, so events from a test's setup are counted
    // too. A failed read throws from value().
    const auto events = app().studio->journal().events_since(0).value();
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e.payload);
    return out;
  }
};

TEST_F(AppSteps, ReadyStepsLeaveOutDoneWaitingAndBlockedSteps) {
  EXPECT_EQ(app().ready_stages().error(), "no project is open");
  EXPECT_EQ(app().stage_title("s1"), "s1");
  create("empty");
  EXPECT_EQ(app().ready_stages().error(), "there is no plan");
  approved("p");
  EXPECT_EQ(app().ready_stages().value(), std::vector<std::string>{"s1"});
  EXPECT_EQ(app().stage_title("s1"), "Draft");
  // Ids are compared exactly, so "S1" matches no step and comes back as its own title.
  EXPECT_EQ(app().stage_title("S1"), "S1");

  FakeEngine writer({Reply::writes("# Draft\n")});
  auto done = run("s1", writer);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(std::holds_alternative<engine::Done>(*done));
  EXPECT_TRUE(app().peer->registry().head("s1")) << "the result is registered for review";
  EXPECT_EQ(payloads("artifact.registered").at(0)["owner"], "writer");
  // The stored artifact named after s1 is what marks it done: s1 drops out of the ready list, and
  // both steps that waited for it come in.
  EXPECT_EQ(app().ready_stages().value(), (std::vector<std::string>{"s2", "s3"}));

  // Written straight to the journal. ready_stages catches up with the journal before it reads the
  // blocked steps, so it sees s3 as blocked without the project being reopened.
  ASSERT_TRUE(app().studio->journal().append("stage.blocked", json::Value{{"stage", "s3"}, {"reason", "held"}}, 9));
  EXPECT_EQ(app().ready_stages().value(), std::vector<std::string>{"s2"});
  EXPECT_TRUE(app().skip_steps_without_input(kNow).value().empty());
}

TEST_F(AppSteps, ARateLimitedStepRunsAgainOnItsFallback) {
  approved("p");
  // The replies are used in order across both attempts: the first run gets the rate limit, the
  // second gets the draft.
  FakeEngine engine({Reply::fails(rate_limited()), Reply::writes("# Draft\n")});
  auto first = run("s1", engine);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<engine::Retry>(*first));
  EXPECT_EQ(std::get<engine::Retry>(*first), (engine::Retry{kFallback, 1}));
  // A Retry is not a finished result, so register_done leaves the registry alone.
  EXPECT_FALSE(app().peer->registry().head("s1"));

  // For a single step the caller starts the second attempt itself, passing back the assignment and
  // the fallback count 1 that the Retry carried.
  auto again = app().begin_stage("s1", kFallback, 1, kNow);
  ASSERT_TRUE(again) << again.error();
  auto timed = engine::run_prepared(engine, *again, *app().studio);
  auto second = app().end_stage(std::move(*again), timed.result, kNow, timed.secs);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(std::holds_alternative<engine::Done>(*second));
  EXPECT_TRUE(std::get<engine::Done>(*second).outcome.artifact);
  EXPECT_EQ(engine.calls().back().route, "R5");
}

TEST_F(AppSteps, AWaveIsCheckedInOrderBeforeReadinessAndTheProject) {
  struct Case {
    std::vector<std::string> ids;
    std::string sentence;
  } cases[] = {
      {{}, "there are no steps to run"},
      {{"a", "b", "c", "d"}, "a wave runs at most 3 steps at once, and this has 4"},
      {{"a", "a", "b", "c"}, "a wave runs at most 3 steps at once, and this has 4"},
      {{"a", "b", "a"}, "a is in the wave more than once"},
      {{"s1"}, "no project is open"},
  };
  // These run before any project is open, so the first four refusals must come from the list
  // alone. The third case breaks two rules and gets the count sentence, because size is checked
  // before repeats; only {"s1"} passes both and reaches the project check.
  for (const auto& c : cases) EXPECT_EQ(app().begin_wave(c.ids, kNow).error(), c.sentence);
  approved("p");
  // s1 is ready and s2 is not. One unready step refuses the whole wave before the first one is
  // prepared, so s1 is not dispatched either.
  const std::vector<std::string> early{"s1", "s2"};
  EXPECT_EQ(app().begin_wave(early, kNow).error(),
            "s2 is not ready. A step is ready when everything it waits for is done");
  EXPECT_TRUE(payloads("worker.dispatched").empty()) << "nothing is prepared";
}

TEST_F(AppSteps, AStepThatCannotBePreparedKeepsItsRefusalAndTheRestOfTheWaveRuns) {
  // Room for one task's tokens only: the second step of the wave cannot reserve its share.
  approved("p", std::pair<std::uint64_t, std::uint64_t>{150'000, 100'000});
  FakeEngine writer({Reply::writes("# Draft\n")});
  ASSERT_TRUE(run("s1", writer));
  const std::vector<std::string> ids{"s2", "s3"};
  auto wave = app().begin_wave(ids, kNow);
  ASSERT_TRUE(wave) << wave.error();
  // Only s2 became a job. The refusal of s3 already sits in slots[1], while slots[0] waits for the
  // finish to fill it.
  ASSERT_EQ(wave->jobs.size(), 1u);
  EXPECT_EQ(wave->jobs[0].first, 0u);
  ASSERT_TRUE(wave->slots[1]);
  ASSERT_FALSE(*wave->slots[1]);
  // Copied now, because the wave is moved into end_wave below.
  const std::string refusal = wave->slots[1]->error();

  // The second engine stands at position 1, which has no job, so it is never taken from the list
  // and its reply stays unused.
  auto runs = App::run_wave_workers(*wave, fakes({{Reply::writes("# Review\n")}, {Reply::writes("unused")}}), checks());
  auto answer = app().end_wave(std::move(*wave), std::move(runs), kNow);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0].first, "s2");
  ASSERT_TRUE((*answer)[0].second) << (*answer)[0].second.error();
  EXPECT_EQ((*answer)[1].first, "s3");
  // No run exists for position 1, so end_wave passes on the slot that begin_wave filled.
  EXPECT_EQ((*answer)[1].second.error(), refusal);
}

TEST_F(AppSteps, AWorkerThatStopsOrNeverStartsFailsOnlyItsOwnStep) {
  for (bool never_started : {false, true}) {
    SCOPED_TRACE(never_started ? "no thread" : "throwing worker");
    approved(never_started ? "p2" : "p1");
    FakeEngine writer({Reply::writes("# Draft\n")});
    ASSERT_TRUE(run("s1", writer));
    const std::vector<std::string> ids{"s2", "s3"};
    auto wave = app().begin_wave(ids, kNow);
    ASSERT_TRUE(wave) << wave.error();
    // Kept before the wave is moved away; the failure event is matched against this task at the
    // end.
    const std::string s2_task = wave->jobs[0].second.dispatch.task;
    std::vector<std::unique_ptr<engine::Engine>> engines;
    engines.push_back(never_started ? std::unique_ptr<engine::Engine>(std::make_unique<FakeEngine>(
                                          std::vector<Reply>{Reply::writes("# Review\n")}))
                                    : std::make_unique<ThrowingEngine>());
    engines.push_back(std::make_unique<FakeEngine>(std::vector<Reply>{Reply::writes("# Notes\n")}));
    int started = 0;
    // Threads are started in job order, so the first call belongs to s2. The system_error is
    // caught by run_wave_workers, which goes on to start s3; in the throwing-worker pass each call
    // gets a real thread.
    ThreadStarter refuse_first = [&](std::function<void()> work) {
      if (never_started && started++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(work));
    };
    auto runs = App::run_wave_workers(*wave, std::move(engines), checks(), refuse_first);
    ASSERT_EQ(runs.size(), 2u);
    // Both kinds of failure look the same from here: a run without a value, which end_wave turns
    // into a failed task.
    EXPECT_FALSE(runs[0].second);
    ASSERT_TRUE(runs[1].second);
    EXPECT_TRUE(runs[1].second->engine) << "the engine comes back with its run";

    auto answer = app().end_wave(std::move(*wave), std::move(runs), kNow);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)[0].second.error(), "the worker for s2 stopped unexpectedly");
    ASSERT_TRUE((*answer)[1].second) << (*answer)[1].second.error();
    EXPECT_TRUE(app().peer->registry().head("s3"));
    // Each pass has its own project and so its own journal, which is why the count is one in the
    // second pass as well.
    auto failed = payloads("worker.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (json::Value{{"reason", "the worker stopped unexpectedly"}, {"task", s2_task}}));
  }
}

TEST_F(AppSteps, ARateLimitedWaveStepRunsAgainInsideTheFinish) {
  approved("p");
  FakeEngine writer({Reply::writes("# Draft\n")});
  ASSERT_TRUE(run("s1", writer));
  const std::vector<std::string> ids{"s3"};
  auto wave = app().begin_wave(ids, kNow);
  ASSERT_TRUE(wave) << wave.error();
  auto engines = fakes({{Reply::fails(rate_limited()), Reply::writes("# Notes\n")}});
  // The pointer stays good while ownership moves from the list into the run. end_wave destroys the
  // engine, so it must not be used after that call.
  const auto* fake = static_cast<const FakeEngine*>(engines[0].get());
  auto runs = App::run_wave_workers(*wave, std::move(engines), checks());
  ASSERT_TRUE(runs[0].second);
  EXPECT_EQ(fake, runs[0].second->engine.get());
  // The worker phase used only the rate-limited reply. The second reply is left for the re-run
  // that end_wave makes on the same engine.
  EXPECT_EQ(fake->calls().size(), 1u);
  auto answer = app().end_wave(std::move(*wave), std::move(runs), kNow);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE((*answer)[0].second) << (*answer)[0].second.error();
  EXPECT_TRUE((*answer)[0].second->artifact);
  EXPECT_EQ(payloads("fallback.used").size(), 1u);
  EXPECT_TRUE(app().peer->registry().head("s3"));
}

TEST_F(AppSteps, AFinishRecordsNothingIntoAProjectOtherThanTheOneItBeganIn) {
  // "a" is a prefix of "ab" as text, not as a folder.
  approved("a");
  approved("ab");
  auto prepared = app().begin_stage("s1", std::nullopt, 0, kNow);
  ASSERT_TRUE(prepared) << prepared.error();
  FakeEngine writer({Reply::writes("# Draft\n")});
  auto timed = engine::run_prepared(writer, *prepared, *app().studio);

  ASSERT_TRUE(app().open_project("a"));
  const auto before = kinds();
  // The prepared step is copied, not moved, because the same one is finished again once the
  // project is archived.
  auto ended = app().end_stage(*prepared, timed.result, kNow, timed.secs);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "the project this work began in is no longer open");
  EXPECT_EQ(kinds(), before);

  ASSERT_TRUE(app().open_project("ab"));
  ASSERT_TRUE(app().archive_project("ab", kNow));
  EXPECT_EQ(app().end_stage(*prepared, timed.result, kNow, timed.secs).error(), "no project is open");
  ASSERT_TRUE(app().open_project("ab"));
  EXPECT_EQ(payloads("worker.failed").size(), 1u) << "reopening recovered the task";
}

TEST_F(AppSteps, AWaveFinishRecordsNothingIntoAnotherProject) {
  approved("a");
  approved("ab");
  FakeEngine writer({Reply::writes("# Draft\n")});
  ASSERT_TRUE(run("s1", writer));
  const std::vector<std::string> ids{"s2", "s3"};
  auto wave = app().begin_wave(ids, kNow);
  ASSERT_TRUE(wave) << wave.error();
  auto runs = App::run_wave_workers(*wave, fakes({{Reply::writes("# Review\n")}, {Reply::writes("# Notes\n")}}), checks());
  // The project is switched between the workers and the finish. end_wave compares the jobs'
  // folders with the open project before it handles the first run, so neither step leaves an
  // event.
  ASSERT_TRUE(app().open_project("a"));
  const auto before = kinds();
  EXPECT_EQ(app().end_wave(std::move(*wave), std::move(runs), kNow).error(),
            "the project this work began in is no longer open");
  EXPECT_EQ(kinds(), before);
}

TEST_F(AppSteps, WaveWorkersCheckTheirApprovalOnTheOpenLedgerWithoutReadingTheJournalAgain) {
  approved("p");
  FakeEngine writer({Reply::writes("# Draft\n")});
  ASSERT_TRUE(run("s1", writer));
  const std::vector<std::string> ids{"s2", "s3"};
  // The changed pass comes first and finishes without results for s2 and s3, so both are still
  // ready when the second pass begins the same wave after a new approval.
  for (bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "approval changed" : "approval holds");
    if (!changed) {
      ASSERT_TRUE(app().approve("Ada", kNow));
    }
    auto wave = app().begin_wave(ids, kNow);
    ASSERT_TRUE(wave) << wave.error();
    // Changed only after the wave is prepared, so it is the check just before the engine call that
    // has to notice it.
    if (changed) testkit::write_file(projects() / "p" / "selection.json", "{}");
    // The counter belongs to the Journal class, not to one journal, so opening a second ledger for
    // a check would show up in it.
    const std::uint64_t events_before = journal::Journal::events_read();
    auto engines = fakes({{Reply::writes("# Review\n")}, {Reply::writes("# Notes\n")}});
    std::vector<const FakeEngine*> held;
    for (const auto& engine : engines) held.push_back(static_cast<const FakeEngine*>(engine.get()));
    auto runs = App::run_wave_workers(*wave, std::move(engines), checks());
    EXPECT_EQ(journal::Journal::events_read(), events_before) << "no ledger was opened for the checks";
    for (const auto& [position, run] : runs) {
      ASSERT_TRUE(run);
      EXPECT_EQ(run->result.ok, !changed) << run->result.text;
      // A refused check stops the worker before its engine is called, hence zero calls in the
      // changed pass and one in the other.
      EXPECT_EQ(held[position]->calls().size(), changed ? 0u : 1u);
    }
    if (changed) {
      for (const auto& [position, run] : runs)
        EXPECT_EQ(run->result.text, "stopped: approval changed before provider dispatch");
    }
    // The wave as a whole succeeds in both passes, since a step's own failure is kept in its slot.
    ASSERT_TRUE(app().end_wave(std::move(*wave), std::move(runs), kNow));
  }
}

TEST_F(AppSteps, AWaveStepWhoseResultCannotBeRegisteredDoesNotDropTheOthers) {
  approved("p");
  FakeEngine writer({Reply::writes("# Draft\n")});
  ASSERT_TRUE(run("s1", writer));
  const std::vector<std::string> ids{"s2", "s3"};
  auto wave = app().begin_wave(ids, kNow);
  ASSERT_TRUE(wave) << wave.error();
  const std::string review = "# Review\n";
  auto runs = App::run_wave_workers(*wave, fakes({{Reply::writes(review)}, {Reply::writes("# Notes\n")}}), checks());
  // A link planted where s2's result is stored: the project never reads its own files through a
  // link, so s2's result is neither promoted over it nor registered.
  const fs::path outside_copy = outside() / "copy.md";
  testkit::write_file(outside_copy, review);
  // The stored name is the step's id and the first eight hex digits of the content's SHA-256, so
  // the test can work it out before the finish writes the file.
  const std::string stored = fmt::format("s2-{}.md", hash::sha256_hex(review).substr(0, 8));
  std::filesystem::create_symlink(outside_copy, projects() / "p" / "artifacts" / stored);

  auto answer = app().end_wave(std::move(*wave), std::move(runs), kNow);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  ASSERT_FALSE((*answer)[0].second);
  EXPECT_NE((*answer)[0].second.error().find(stored), std::string::npos) << (*answer)[0].second.error();
  ASSERT_TRUE((*answer)[1].second) << (*answer)[1].second.error();
  EXPECT_TRUE(app().peer->registry().head("s3")) << "the step after the failure is finished and registered";
  std::vector<std::string> finished;
  for (const auto& payload : payloads("worker.finished")) finished.push_back(payload["artifact"].get<std::string>());
  // The two are s1 and s3; s2 gets no finished event because its result was refused.
  EXPECT_EQ(finished.size(), 2u);
  for (const std::string& artifact : finished) EXPECT_NE(artifact, stored);
  EXPECT_EQ(testkit::read_file(outside_copy), review) << "nothing is written through the link";
}

}  // namespace
}  // namespace noxel_core::app
