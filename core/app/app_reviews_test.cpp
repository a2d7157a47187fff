/*
 * Drives the app's reviews, decisions, escalations, questions, coordinator turns and decision
 * inbox against real project folders, with scripted engines in place of a provider. Work on a step
 * runs in order: a plan is stored and approved, a result is registered, a review begins, the
 * scripted call runs, and the finish records its findings. The inbox tests instead build further
 * programs over the same folders, each with a cache of its own, so what one learns from another
 * must come from disk. Counting journal reads then shows whether an answer came from a summary or
 * from a replay.
 */
#include <time.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "review/inbox_summary.hpp"
#include "review/peer_test_support.hpp"
#include "stage/engine_test_support.hpp"
#include "store/journal.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::app {
namespace {

using engine::testing::FakeEngine;
using engine::testing::Reply;
using peer::testing::ScriptedEngine;
using testing::AppTest;
using testing::kNow;

// The escalation test puts this into an otherwise acceptable reason. The scan must report it as
// something other than personal data, since personal findings alone let a reason pass.
const std::string kSecret = std::string("ghp_") + "A1r4J2o8K4t5Q9q5Q4v0" + "K1j0P3q6T6z6N6b0";

// The helpers depend on each other in order: with_result leaves a project open with s1 registered,
// reviewed needs that result, and finding and head read whatever project is open when they are
// called. A test that creates another project in between gets that project's state from them.
class AppReviews : public AppTest {
 protected:
  // `name` with the two-step plan approved and s1's result stored and registered.
  void with_result(const std::string& name) {
    create(name);
    auto stored = app().studio->set_plan(engine::testing::two_steps(), 5);
    ASSERT_TRUE(stored) << fmt::format("{}", fmt::join(stored.error(), " | "));
    ASSERT_TRUE(app().approve("Ada", kNow));
    // The findings used further down repeat passages of this text, such as "Sales rose by 4%." and
    // "Update", so a change here has to be carried over to them.
    FakeEngine writer({Reply::writes("# Update\n\nSales rose by 4%.\n")});
    // A stage has the same shape as a review: begin prepares it, the engine runs outside the app,
    // and end records the outcome. The prepared work is moved into end_stage, so it must not be
    // used after that call.
    auto prepared = app().begin_stage("s1", std::nullopt, 0, kNow);
    ASSERT_TRUE(prepared) << prepared.error();
    auto timed = engine::run_prepared(writer, *prepared, *app().studio);
    auto next = app().end_stage(std::move(*prepared), timed.result, kNow, timed.secs);
    ASSERT_TRUE(next) << next.error();
  }

  // Needs s1 registered in the open project. Escalation compares its base with this same hash, so
  // passing head() means "the version reviewed now".
  std::string head() { return app().peer->registry().head("s1").value()->sha256; }

  ScriptedEngine reviewer_finding(std::vector<review::Finding> findings) {
    ScriptedEngine engine;
    // The findings are captured by copy because the engine outlives this call, while head() runs
    // only when the engine is asked. The report therefore names the result that is current at the
    // review and not the one at setup. The captured fixture has to outlive the engine.
    engine.review = [this, findings](const engine::RunRequest&) {
      return ScriptedEngine::replies(peer::findings_json(review::Report{head(), findings}));
    };
    return engine;
  }

  // Reviews s1 with the reviewer role; the finding f1 is open afterwards.
  void reviewed() {
    auto engine = reviewer_finding({{"f1", "The rise is unsourced.", "Sales rose by 4%."}});
    auto pending = app().begin_review("s1", "reviewer", kNow);
    ASSERT_TRUE(pending) << pending.error();
    // The call gets only the engine and the pending review, not the app. That gap between begin
    // and finish is where other tests switch projects.
    auto call = peer::Peer::run_review_call(engine, *pending);
    auto answer = app().finish_review(*pending, call.run, kNow + 1, call.secs);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"findings":["f1"],"outcome":"open"})");
  }

  // A program over the same projects whose clock runs an hour ahead, so that every file the test
  // wrote has settled.
  App an_hour_ahead() {
    // Only the projects folder and the inbox are set, and no project is opened, so this program
    // can answer the views across projects but not the calls on a step. Each call makes a new
    // cache, which is why the tests use it to stand for a fresh start.
    App next;
    next.root = projects();
    next.inbox = std::make_shared<PriorityLock<decision_inbox::Cache>>(kInboxLock, [] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      // Gives nanoseconds since the epoch, moved ahead by 3600 seconds: a clock at 10 s and 5 ns
      // gives 3,610,000,000,005. The product is formed in 64 bits, which a present-day time in
      // nanoseconds needs.
      return static_cast<std::int64_t>(now.tv_sec + 3600) * 1'000'000'000 + now.tv_nsec;
    });
    return next;
  }

  // Asks the current peer on each call, so it also sees what an escalation changed, since that
  // replaces the app's peer with a newly opened one. An id that is not found gives JSON null.
  json::Value finding(const std::string& id) {
    const json::Value summaries = app().peer->summaries();
    for (const auto& f : summaries["s1"]["findings"])
      if (f["id"] == id) return f;
    return nullptr;
  }

  int count(const std::string& kind) {
    auto all = kinds();
    return static_cast<int>(std::ranges::count(all, kind));
  }
};

TEST_F(AppReviews, DecideChecksTheWordBeforeTheProject) {
  // Each word misses for a different reason: the comparison is case-sensitive, an empty word is no
  // default, and blanks are not trimmed, so "reject " is refused too. No project is open here, so
  // a project check made first would give the other error.
  for (std::string word : {"Accept", "", "yes", "reject "}) {
    auto refused = app().decide("s1", "f1", word, "", kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("\"{}\" is not a decision. Use accept or reject", word));
  }
  EXPECT_EQ(app().decide("s1", "f1", "accept", "", kNow).error(), "no project is open");
}

TEST_F(AppReviews, AcceptDropsTheReasonAndRejectKeepsIt) {
  with_result("Deck");
  auto engine = reviewer_finding({{"f1", "Unsourced.", "Sales rose by 4%."}, {"f2", "Vague.", "Update"}});
  auto pending = app().begin_review("s1", "reviewer", kNow);
  ASSERT_TRUE(pending) << pending.error();
  auto call = peer::Peer::run_review_call(engine, *pending);
  auto answer = app().finish_review(*pending, call.run, kNow + 1, call.secs);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"findings":["f1","f2"],"outcome":"open"})");

  // An accept carries no reason in its type, so the words given with it are dropped and the stored
  // reason is null. A reject stores its reason exactly as typed, outer blanks included, unlike an
  // escalation, which trims.
  ASSERT_TRUE(app().decide("s1", "f1", "accept", "never mind", kNow));
  ASSERT_TRUE(app().decide("s1", "f2", "reject", "  it is clear ", kNow));
  EXPECT_EQ(finding("f1")["decision"], "accept");
  EXPECT_TRUE(finding("f1")["reason"].is_null());
  EXPECT_EQ(finding("f2")["decision"], "reject");
  EXPECT_EQ(finding("f2")["reason"], "  it is clear ");
}

TEST_F(AppReviews, ACleanReviewIsReviewedWithoutChange) {
  with_result("Deck");
  // A report without findings comes back as the clean outcome. The answer still carries an empty
  // findings array, so a reader of it need not check whether the key is there.
  auto engine = reviewer_finding({});
  auto pending = app().begin_review("s1", "reviewer", kNow);
  ASSERT_TRUE(pending) << pending.error();
  auto call = peer::Peer::run_review_call(engine, *pending);
  auto answer = app().finish_review(*pending, call.run, kNow + 1, call.secs);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"findings":[],"outcome":"reviewed_no_change"})");
}

TEST_F(AppReviews, EscalationChecksReasonAndMakerFirst) {
  struct Case {
    std::string reason;
    std::string by;
  };
  // Each case breaks one rule and keeps the others: a reason blank after trimming, one of 2001
  // bytes against a limit of 2000, a decision maker made of blanks, and a reason holding a secret.
  // All end in the same message, so the reason is printed to tell a failing case apart.
  const std::vector<Case> refused = {
      {"   ", "Ada"}, {std::string(2001, 'a'), "Ada"}, {"Too risky.", " \t "}, {fmt::format("see {}", kSecret), "Ada"}};
  for (const auto& c : refused) {
    auto answer = app().escalate_finding("s1", "f1", "abc", c.reason, c.by, kNow);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Give a short reason without secrets and name the decision maker") << c.reason;
  }
  // Personal data alone is not a secret: the check passes and the project check answers.
  auto personal = app().escalate_finding("s1", "f1", "abc", "Ask ada@example.org first", "Ada", kNow);
  EXPECT_EQ(personal.error(), "no project is open");
}

TEST_F(AppReviews, EscalationNeedsTheCurrentReviewAndAnOpenFinding) {
  with_result("Deck");
  reviewed();
  // The base must equal the head hash of the artifact's summary. An artifact without a summary has
  // no head to compare, so "other" gets the same out-of-date answer, and the finding is looked up
  // only once the review proves current. That is why f9 needs the right base to reach its own
  // error.
  EXPECT_EQ(app().escalate_finding("s1", "f1", "0000", "Too risky.", "Ada", kNow).error(),
            "This review is out of date");
  EXPECT_EQ(app().escalate_finding("other", "f1", head(), "Too risky.", "Ada", kNow).error(),
            "This review is out of date");
  EXPECT_EQ(app().escalate_finding("s1", "f9", head(), "Too risky.", "Ada", kNow).error(),
            "This finding is not waiting for a decision");

  // Both the reason and the name are trimmed before they are written, which the payload below
  // shows. The journal entry comes first and the peer is then opened again from the journal, so
  // the flag is visible at once.
  ASSERT_TRUE(app().escalate_finding("s1", "f1", head(), "  Too risky. ", " Grace ", kNow));
  EXPECT_EQ(finding("f1")["escalated"], true);
  const auto events = app().studio->journal().events_since(0).value();
  EXPECT_EQ(events.back().kind, "decision.escalated");
  EXPECT_EQ(events.back().payload.dump(),
            fmt::format(R"({{"base":"{}","by":"Grace","finding":"f1","name":"s1","reason":"Too risky."}})", head()));

  // An escalated finding still waits, so it can be decided as usual. Once the decision is no
  // longer null, a further escalation is refused even though the base is still current.
  ASSERT_TRUE(app().decide("s1", "f1", "accept", "", kNow));
  EXPECT_EQ(app().escalate_finding("s1", "f1", head(), "Too risky.", "Ada", kNow).error(),
            "This finding is not waiting for a decision");
}

TEST_F(AppReviews, AFinishRecordsOnlyIntoTheProjectItBeganIn) {
  with_result("Deck");
  auto engine = reviewer_finding({{"f1", "Unsourced.", "Sales rose by 4%."}});
  auto pending = app().begin_review("s1", "reviewer", kNow);
  ASSERT_TRUE(pending) << pending.error();
  auto call = peer::Peer::run_review_call(engine, *pending);
  // Creating a project also opens it, so the finish now finds another folder than the one kept in
  // the pending review. The check comes before anything is recorded.
  create("Other");
  auto answer = app().finish_review(*pending, call.run, kNow + 1, call.secs);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the project this work began in is no longer open");
  // These counts read Other's journal, to show that the review did not land in the wrong project.
  // Deck is opened again afterwards to show that it was not recorded there either.
  EXPECT_EQ(count("review.received") + count("review.refused") + count("worker.finished"), 0);
  ASSERT_TRUE(app().open_project("Deck"));
  EXPECT_EQ(count("review.received"), 0);
}

TEST_F(AppReviews, QuestionsAndCoordinatorTurnsFinishOnlyWhereTheyBegan) {
  with_result("Deck");
  auto question = app().begin_ask_step("s1", "", "Where does the 4% come from?", kNow);
  ASSERT_TRUE(question) << question.error();
  auto turn = app().begin_coordinator_say("", "Add a summary step.", kNow);
  ASSERT_TRUE(turn) << turn.error();
  create("Other");
  // An empty run is enough, because the folder check returns before the run is looked at. The same
  // holds for the question and the coordinator turn.
  const engine::ReviewRun none{};
  EXPECT_EQ(app().finish_ask_step(*question, none, kNow, 1).error(),
            "the project this work began in is no longer open");
  EXPECT_EQ(app().finish_coordinator_say(*turn, none, kNow, 1).error(),
            "the project this work began in is no longer open");
  EXPECT_EQ(count("worker.failed") + count("worker.finished"), 0);
  ASSERT_TRUE(app().open_project("Deck"));
  EXPECT_EQ(app().step_chat("s1").value(), json::Value::array());
  EXPECT_EQ(app().coordinator_chat().value(), json::Value::array());
}

TEST_F(AppReviews, CitedPagesReadTheNewestResultsListOfPages) {
  create("Deck");
  const fs::path folder = projects() / "Deck";
  // The heading's last occurrence counts; repeats once; only secure links; the list ends at the
  // next heading; at most the limit.
  testing::put_result(folder, "web-1", "old.md", "## Pages the search used\n- [a](https://old.example)\n");
  // This is stored after old.md under the same name, and records are searched from the end, so
  // old.md is never read. Of the two page headings here the later one counts, which leaves out
  // gone.example.
  testing::put_result(folder, "web-1", "new.md",
                      "# Notes\n## Pages the search used\n- [x](https://gone.example)\n"
                      "## Pages the search used\n"
                      "- [a](https://a.example/1)\n"
                      "- [a again](https://a.example/1)\n"
                      "- [plain](http://b.example)\n"
                      "- [ftp](ftp://b.example/file)\n"
                      "- [open](https://c.example/ no close\n"
                      "see [d](https://d.example/x) and [e](https://e.example/y)\n"
                      "- [f](https://f.example)\n"
                      "- [g](https://g.example)\n"
                      "- [h](https://h.example)\n"
                      "- [i](https://i.example)\n"
                      "## Next\n- [j](https://j.example)\n");
  // Traced with a limit of five: a.example is taken and its repeat skipped, the http and ftp links
  // fail the https test, and the line for c.example does not end in a bracket. On the line with
  // two links only the last one, e.example, is read. Then f, g and h fill the limit before i.
  auto five = app().cited_pages("web 1", 5);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, (std::vector<std::string>{"https://a.example/1", "https://e.example/y", "https://f.example",
                                             "https://g.example", "https://h.example"}));
  // With room to spare, i.example is the sixth and last, because "## Next" ends the list before
  // j.example.
  auto all = app().cited_pages("web 1", 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(all->back(), "https://i.example");

  testing::put_result(folder, "plain", "plain.md", "No pages here.\n");
  EXPECT_TRUE(app().cited_pages("plain", 5).value().empty());
  EXPECT_TRUE(app().cited_pages("never", 5).value().empty());
  // A file name that the artifact reader refuses counts as no result.
  testing::put_result(folder, "sneaky", ".sneaky.md", "## Pages the search used\n- [a](https://a.example)\n");
  // The refused name makes the lookup give nothing, so the artifact is never read and the answer
  // is an empty list and not an error.
  auto sneaky = app().cited_pages("sneaky", 5);
  ASSERT_TRUE(sneaky) << sneaky.error();
  EXPECT_TRUE(sneaky->empty());
}

TEST_F(AppReviews, StepViewsOfAStepThatNeverRan) {
  EXPECT_EQ(app().step_inputs("s1").error(), "no project is open");
  with_result("Deck");
  // A step that has not run is no failure: its inputs are JSON null and its chat is an empty
  // array. Only a closed project gives an error here, whereas dismissing an unknown proposal does
  // fail.
  auto inputs = app().step_inputs("s2");
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_TRUE(inputs->is_null());
  EXPECT_EQ(app().step_chat("s2").value(), json::Value::array());
  EXPECT_EQ(app().coordinator_chat().value(), json::Value::array());
  EXPECT_FALSE(app().coordinator_dismiss("p1"));
}

TEST_F(AppReviews, TheInboxGathersEveryProjectAndReportsTheUnreadable) {
  create("Beta");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  create("Alpha");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  fs::create_directories(projects() / "Broken");
  // The folder has a project file, so it is listed, but the file is not valid JSON and collecting
  // it fails. The failure goes into the errors under the project's name, and the sweep carries on
  // with the rest.
  std::ofstream(projects() / "Broken" / "project.json") << "{";
  ASSERT_TRUE(app().archive_project("Beta", kNow));

  json::Value answer = app().decision_inbox();
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["project"], "Broken");
  std::vector<std::string> from;
  for (const auto& item : answer["items"]) from.push_back(item["project"]);
  // Beta was made first and is archived by now, yet its waiting plan is still gathered, and the
  // items come out sorted and not in order of creation.
  EXPECT_EQ(from, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(answer["items"][0]["kind"], "plan");

  // A change made through the open project shows on the next call.
  ASSERT_TRUE(app().approve("Ada", kNow));
  answer = app().decision_inbox();
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["project"], "Beta");
}

TEST_F(AppReviews, ABackgroundSweepKeepsTheInboxForTheNextStart) {
  with_result("Alpha");
  reviewed();
  create("Beta");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  const fs::path summaries = projects().parent_path() / kInboxSummaries;
  const json::Value first = app().decision_inbox();
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_FALSE(fs::exists(summaries)) << "the page's sweep writes nothing";

  // Spending of today and of two days before, for the tray's day line.
  const auto today = static_cast<std::uint64_t>(::time(nullptr));
  // Beta is the open project, so both entries go to its journal. The first lies 172,800 seconds
  // back: the tray line must show 0.25 dollars and 40 tokens for today, where counting both days
  // would give 0.5 and 80.
  for (auto [task, at] : {std::pair{"t1", today - 2 * 86'400}, std::pair{"t2", today}})
    ASSERT_TRUE(app().studio->record_usage(
        std::vector{meters::Entry{task, meters::Meter::ApiDollars, 0.25, meters::Status::Reported, "fake"},
                    meters::Entry{task, meters::Meter::Tokens, 40.0, meters::Status::Reported, "fake"}},
        at));

  auto started = [&] { return an_hour_ahead(); };
  // The poller's sweeps: the second looks at the inputs of what the first collected.
  App running = started();
  EXPECT_EQ(running.sweep(true).decision_inbox(), first);
  EXPECT_EQ(running.sweep(true).decision_inbox(), first);
  ASSERT_TRUE(fs::exists(summaries));
  // What the views across every project give from replayed ledgers.
  const json::Value overview = running.projects_overview();
  const json::Value report = running.reliability();
  const auto tray = running.menu_bar_lines(today);
  const std::string usage = json::compact(running.usage_everywhere());
  ASSERT_EQ(overview.size(), 2u);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(tray.first, usage::today_line(0, 0.25, 40));

  App next = started();
  // The counter is shared by all programs in this process, so nothing else may read a journal
  // between here and the comparison below. The new program has an empty cache, and an unchanged
  // count means that all five views came from the files the sweeps left.
  const std::uint64_t reads = journal::Journal::reads_made();
  EXPECT_EQ(next.decision_inbox(), first);
  EXPECT_EQ(next.projects_overview(), overview);
  EXPECT_EQ(next.reliability(), report);
  EXPECT_EQ(next.menu_bar_lines(today), tray);
  EXPECT_EQ(json::compact(next.usage_everywhere()), usage);
  EXPECT_EQ(journal::Journal::reads_made(), reads) << "answered from the summaries";

  // A usage list whose file is not as the summary left it is made again from the journal.
  fs::path texts = summaries;
  texts += ".d";
  ASSERT_TRUE(fs::exists(texts / "Alpha.usage_rows.json"));
  // The replacement is valid JSON, so a check of the syntax alone would accept it and report no
  // usage. Both the restored answer and the higher read count are tested, as together they show a
  // return to the journal.
  std::ofstream(texts / "Alpha.usage_rows.json", std::ios::trunc) << "[]";
  App damaged = started();
  EXPECT_EQ(json::compact(damaged.usage_everywhere()), usage);
  EXPECT_GT(journal::Journal::reads_made(), reads);

  // A project whose stored results or journal changed since is replayed: Alpha's result is gone,
  // Beta spent more today.
  std::ofstream(projects() / "Alpha" / "artifacts.json", std::ios::trunc) << "[]";
  // Today's spending goes from 0.25 to 0.75 dollars while the tokens stay at 40, so a stale
  // summary of Beta would show in the line.
  ASSERT_TRUE(app().studio->record_usage(
      std::vector{meters::Entry{"t3", meters::Meter::ApiDollars, 0.5, meters::Status::Reported, "fake"}}, today));
  App after = started();
  EXPECT_EQ(after.projects_overview()[0]["steps_done"], 0) << after.projects_overview().dump();
  EXPECT_EQ(after.menu_bar_lines(today).first, usage::today_line(0, 0.75, 40));

  // A project that went away leaves no summary and no usage list behind.
  fs::remove_all(projects() / "Alpha");
  // The last step of a background sweep drops what belongs to folders no longer listed, which is
  // when Alpha's usage file goes. A page call writes nothing and would leave it there.
  EXPECT_EQ(running.sweep(true).decision_inbox()["items"].size(), 1u);
  EXPECT_FALSE(fs::exists(texts / "Alpha.usage_rows.json"));
  EXPECT_TRUE(fs::exists(texts / "Beta.usage_rows.json"));
}

// A program stopped in the middle of a background sweep keeps what that sweep summarised before
// the stop: its next start answers those projects from their summaries, without replaying their
// journals or summarising them again, and replays only the rest.
TEST_F(AppReviews, ASweepStoppedHalfWayKeepsWhatItSummarised) {
  for (const char* name : {"P0", "P1", "P2", "P3"}) {
    create(name);
    ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  }
  const fs::path file = projects().parent_path() / kInboxSummaries;
  struct Stopped {};
  // The collection a background sweep makes of each project, stopped (as by the end of the
  // program) when it comes to `stop`; the journal reads each project's share made.
  auto sweep = [](App& running, const std::string& stop) {
    std::map<std::string, std::uint64_t> reads;
    running.sweep(true).each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
      // Throwing before the collection leaves the sweep inside P2's hold, so neither P2's write
      // nor the closing one is reached. The files of P0 and P1 were already written, each after
      // its own share. An empty stop matches no project and lets the sweep finish.
      if (name == stop) throw Stopped{};
      const std::uint64_t before = journal::Journal::reads_made();
      EXPECT_TRUE(keep.collect(name, folder));
      reads[name] = journal::Journal::reads_made() - before;
    });
    return reads;
  };
  {
    App running = an_hour_ahead();
    // The first sweep after a start collects every project; the second summarises them, and the
    // program stops while it is at P2.
    sweep(running, "");
    EXPECT_THROW(sweep(running, "P2"), Stopped);
  }
  const inbox_summary::Store kept = inbox_summary::Store::load(file);
  ASSERT_NE(kept.find("P0"), nullptr);
  ASSERT_NE(kept.find("P1"), nullptr);
  EXPECT_EQ(kept.find("P2"), nullptr);
  EXPECT_EQ(kept.find("P3"), nullptr);

  App next = an_hour_ahead();
  const auto reads = sweep(next, "");
  EXPECT_EQ(reads.at("P0"), 0u);
  EXPECT_EQ(reads.at("P1"), 0u);
  EXPECT_GT(reads.at("P2"), 0u);
  EXPECT_GT(reads.at("P3"), 0u);
  // The summaries kept are the ones made before the stop.
  const inbox_summary::Store after = inbox_summary::Store::load(file);
  for (const char* name : {"P0", "P1"}) {
    ASSERT_NE(after.find(name), nullptr) << name;
    // Equal contents show that the next start took these summaries over as they were, in addition
    // to reading no journal for them.
    EXPECT_EQ(*after.find(name), *kept.find(name)) << name;
  }
}

TEST_F(AppReviews, ManyProjectsLookedAtTogetherAnswerAsEachAlone) {
  constexpr int kProjects = 20;
  // The number is padded to two digits so that the order by name is also the order by number: P02
  // comes before P10.
  for (int i = 0; i < kProjects; ++i) {
    create(fmt::format("P{:02}", i));
    ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  }
  App running = an_hour_ahead();
  for (int sweep = 0; sweep < 2; ++sweep) ASSERT_EQ(running.sweep(true).decision_inbox()["items"].size(), 20u);

  // One project moves on while the program is away, another loses its project file.
  ASSERT_TRUE(app().open_project("P07"));
  ASSERT_TRUE(app().approve("Ada", kNow));
  fs::remove(projects() / "P13" / "project.json");
  // One more, never summarised.
  create("P20");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  App next = an_hour_ahead();
  const json::Value inbox = next.decision_inbox();
  EXPECT_EQ(inbox, app().decision_inbox());
  // Of the 20 waiting plans, P07's is approved and P13 is no longer a project without its file,
  // while P20 adds one: 20 - 1 - 1 + 1 = 19. A page sweep takes all projects under one hold, so
  // this also runs the path that looks at them and opens their ledgers together.
  EXPECT_EQ(inbox["items"].size(), 19u);
  EXPECT_EQ(next.projects_overview(), app().sweep(true).projects_overview());

  // Without summaries, as at the very first start, every ledger is opened at once.
  fs::remove(projects().parent_path() / kInboxSummaries);
  App first = an_hour_ahead();
  EXPECT_EQ(first.decision_inbox(), inbox);
  EXPECT_EQ(first.reliability(), app().sweep(true).reliability());
}

TEST_F(AppReviews, ARunningProgramsSweepsHearAChangeToAnyProject) {
  for (const char* name : {"P0", "P1", "P2", "P3"}) {
    create(name);
    ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  }
  // A program whose clock the test moves, an hour ahead so that what the test writes has settled.
  struct timespec real {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  std::int64_t at = static_cast<std::int64_t>(real.tv_sec + 3600) * 1'000'000'000;
  App running;
  running.root = projects();
  // The clock reads the variable by reference, so moving it moves the program's time. The variable
  // is declared before the program and so outlives it.
  running.inbox = std::make_shared<PriorityLock<decision_inbox::Cache>>(kInboxLock, [&at] { return at; });
  auto swept = [&] {
    at += decision_inbox::Cache::kRelookNs;
    return running.sweep(true).decision_inbox();
  };
  // Collected, summarised, then left alone long enough to be answered from the summaries while the
  // kernel's watches tell of no change.
  for (int sweep = 0; sweep < 4; ++sweep) ASSERT_EQ(swept(), app().decision_inbox());
  // The first project changes (its ledger is kept for a while, and looked at again only after it),
  // then a later one, then the last: the sweep after each change shows it.
  for (const char* name : {"P0", "P2", "P3"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(app().open_project(name));
    ASSERT_TRUE(app().approve("Ada", kNow));
    const json::Value now = app().decision_inbox();
    // The clock is not moved here, unlike in the sweeps above, so the change has to be noticed
    // without the relook time passing. The second sweep checks that the new state stays.
    EXPECT_EQ(running.sweep(true).decision_inbox(), now);
    EXPECT_EQ(running.sweep(true).decision_inbox(), now);
  }
  EXPECT_EQ(app().decision_inbox()["items"].size(), 1u);
}

TEST_F(AppReviews, ARunningProgramsSweepsListTheProjectsAsTheyComeAndGo) {
  create("A");
  App running = an_hour_ahead();
  auto swept = [&] {
    std::vector<std::string> names;
    for (const json::Value& row : running.sweep(true).projects_overview()) names.push_back(row["name"]);
    return names;
  };
  ASSERT_EQ(swept(), std::vector<std::string>{"A"});
  // One project's file serves for all the projects made by hand below. They are still listed as C,
  // L and Z, so the name shown is that of the folder or link and not one taken from the file.
  const std::string project_file = testkit::read_file(projects() / "A" / "project.json");
  struct Case {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> listed;
  };
  // The cases build on each other, so their order matters: each list is what remains after all the
  // changes so far. The link cases show that a linked folder, or a linked project file, counts for
  // as long as its target exists.
  const std::vector<Case> cases = {
      {"a project made", [&] { create("B"); }, {"A", "B"}},
      {"a folder without a project file", [&] { fs::create_directories(projects() / "C"); }, {"A", "B"}},
      {"its project file written", [&] { testkit::write_file(projects() / "C" / "project.json", project_file); },
       {"A", "B", "C"}},
      {"a project file removed", [&] { fs::remove(projects() / "B" / "project.json"); }, {"A", "C"}},
      {"a project folder renamed", [&] { fs::rename(projects() / "A", projects() / "Z"); }, {"C", "Z"}},
      {"a project folder removed", [&] { fs::remove_all(projects() / "C"); }, {"Z"}},
      {"a link to a project elsewhere", [&] {
         fs::create_directories(outside() / "away");
         testkit::write_file(outside() / "away" / "project.json", project_file);
         fs::create_directory_symlink(outside() / "away", projects() / "L");
       }, {"L", "Z"}},
      {"the linked project's file removed", [&] { fs::remove(outside() / "away" / "project.json"); }, {"Z"}},
      {"the link removed", [&] { fs::remove(projects() / "L"); }, {"Z"}},
      {"a project file that links elsewhere", [&] {
         testkit::write_file(outside() / "z.json", project_file);
         fs::remove(projects() / "Z" / "project.json");
         fs::create_symlink(outside() / "z.json", projects() / "Z" / "project.json");
       }, {"Z"}},
      {"the file it links to removed", [&] { fs::remove(outside() / "z.json"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two sweeps before each change make sure the program already holds a list, so the sweep after
    // it has to notice that the list is out of date. The direct listing in between checks the
    // expected names themselves.
    ASSERT_EQ(swept(), swept()) << "a list kept";
    c.change();
    EXPECT_EQ(App::every_project(projects()), c.listed);
    EXPECT_EQ(swept(), c.listed);
  }
}

TEST_F(AppReviews, ViewsAskedTogetherAnswerFromOneLookAtTheProjects) {
  create("Alpha");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  App running = an_hour_ahead();
  for (int sweep = 0; sweep < 2; ++sweep) ASSERT_EQ(running.sweep(true).decision_inbox()["items"].size(), 1u);

  // Two views asked together; the first looks at the projects, then Alpha's plan is approved
  // before the second runs.
  App next = an_hour_ahead();
  Sweep first = next.sweep();
  Sweep second = next.sweep();
  // Both sweeps carry the same moment of asking, so the second may use the look the first made
  // after it. Left unset, each would take the time it runs and look again, and the approval in
  // between would show in one view and not in the other.
  first.asked = second.asked = std::chrono::steady_clock::now();
  const json::Value before = first.decision_inbox();
  ASSERT_EQ(before["items"].size(), 1u);
  ASSERT_TRUE(app().approve("Ada", kNow));
  const std::uint64_t reads = journal::Journal::reads_made();
  EXPECT_EQ(second.projects_overview()[0]["approved"], false) << "the state the first looked at, once asked";
  EXPECT_EQ(journal::Journal::reads_made(), reads);
  // A view asked afterwards looks again.
  EXPECT_EQ(next.projects_overview()[0]["approved"], true);
  EXPECT_EQ(next.decision_inbox(), app().decision_inbox());
}

TEST_F(AppReviews, ASummaryThePageMadeGainsItsOtherViewsFromTheNextBackgroundSweep) {
  create("Alpha");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  const json::Value overview = app().projects_overview();
  // The page's second sweep summarises the inbox alone; a background sweep writes it.
  App running = an_hour_ahead();
  // Page sweeps pass no functions for the other views, so the summary made here holds the inbox
  // part alone. Making the rest is left to background sweeps.
  for (int sweep = 0; sweep < 2; ++sweep) ASSERT_EQ(running.decision_inbox()["items"].size(), 1u);
  ASSERT_EQ(running.sweep(true).decision_inbox()["items"].size(), 1u);
  ASSERT_TRUE(fs::exists(projects().parent_path() / kInboxSummaries));

  App next = an_hour_ahead();
  // This background sweep finds the incomplete summary on disk and adds the missing views. The
  // third program can then give the overview without reading a journal.
  ASSERT_EQ(next.sweep(true).decision_inbox()["items"].size(), 1u);
  App third = an_hour_ahead();
  const std::uint64_t reads = journal::Journal::reads_made();
  EXPECT_EQ(third.projects_overview(), overview);
  EXPECT_EQ(journal::Journal::reads_made(), reads) << "the line came from the summary";
}

TEST_F(AppReviews, TheTrayAddsSpendingKeptInASummaryAsItsLedgerWould) {
  const auto today = static_cast<std::uint64_t>(::time(nullptr));
  auto spend = [&](const std::string& task, double dollars) {
    ASSERT_TRUE(app().studio->record_usage(
        std::vector{meters::Entry{task, meters::Meter::ApiDollars, dollars, meters::Status::Reported, "fake"}}, today));
  };
  create("Alpha");
  // Sums of doubles can depend on the order of addition, so spending taken from a summary must be
  // added entry by entry as the ledger would add it. Here 0.10, 0.005 and 0.05 come to about
  // 0.155, where a tiny difference can change a rounded amount.
  spend("t1", 0.10);
  create("Beta");
  spend("t2", 0.005);
  spend("t3", 0.05);
  App running = an_hour_ahead();
  for (int sweep = 0; sweep < 2; ++sweep) running.sweep(true).decision_inbox();
  const std::string line = running.menu_bar_lines(today).first;
  ASSERT_EQ(line, app().menu_bar_lines(today).first);

  // Alpha moves on without spending: its journal is read again, Beta's spending comes from its
  // summary, and the sum is made in the same order.
  ASSERT_TRUE(app().open_project("Alpha"));
  // A new plan changes Alpha's journal but not its spending, so its summary no longer fits while
  // the expected line stays the same. One project is thus replayed and the other summarised within
  // a single sum.
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  App next = an_hour_ahead();
  EXPECT_EQ(next.menu_bar_lines(today).first, line);
}

TEST_F(AppReviews, TheInboxIsScrubbedInPresentationMode) {
  with_result("Deck");
  const std::string home = outside().string();
  auto engine = reviewer_finding({{"f1", "Compare with " + home + "/notes.txt", "Sales rose by 4%."}});
  auto pending = app().begin_review("s1", "reviewer", kNow);
  ASSERT_TRUE(pending) << pending.error();
  auto call = peer::Peer::run_review_call(engine, *pending);
  ASSERT_TRUE(app().finish_review(*pending, call.run, kNow + 1, call.secs));
  // The path is still there while presentation mode is off, which shows that it reached the inbox
  // at all. Without this, the check after switching the mode on could pass for the wrong reason.
  // The scrubbing is done on the finished answer and puts "~" in place of the home folder.
  EXPECT_NE(app().decision_inbox().dump().find(home), std::string::npos);
  app().set_presentation(true, home);
  const std::string shown = app().decision_inbox().dump();
  EXPECT_EQ(shown.find(home), std::string::npos);
  EXPECT_NE(shown.find("~/notes.txt"), std::string::npos);
}

}  // namespace
}  // namespace noxel_core::app
