/*
 * Builds small plans and journal events in memory and checks what `sample`, `History` and `report`
 * make of them. The sample tests pass the event list and the step counts straight in; the history
 * test writes the same kinds of event to a real journal and requires the incremental result to
 * equal the one computed from all events. The report test starts from finished samples, so it
 * covers only grouping, ordering and the JSON form.
 */
#include "providers/reliability.hpp"

#include <gtest/gtest.h>

#include "stage/workflows.hpp"
#include "store/plan.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::reliability {
namespace {

// Each stage uses its id for its first two fields and is otherwise the same, so plans built here
// differ only in their step ids and team. The ids are enough for `Workflow::of_plan` to recognise
// a workflow.
plan::Plan plan_with_steps(const std::vector<std::string>& ids, std::vector<plan::Assignment> team = {}) {
  plan::Plan p;
  p.brief = "b";
  for (const auto& id : ids) p.stages.push_back(plan::Stage{id, id, "writer", "", {}, std::nullopt});
  p.team = std::move(team);
  return p;
}

// The payload must be valid JSON, because `value()` is taken without a check. The id stays 0,
// which is enough for `sample`; the history test needs real ids and gets them by appending to a
// journal.
journal::Event event(std::string kind, const char* payload) {
  return journal::Event{0, std::move(kind), json::parse(payload).value(), 0};
}

TEST(ReliabilitySample, OutcomeLabels) {
  const std::map<std::string, std::string> labels = {
      {"writing", "Writing & editing"},     {"case_study", "Case study"},
      {"proposal", "Proposal or PRD"},      {"research_brief", "Research brief"},
      {"app_development", "App development"}, {"social_publishing", "Social posts"},
      {"brainstorm", "Brainstorm"},         {"quick_brainstorm", "Quick brainstorm"},
  };
  for (workflows::Workflow w : workflows::Workflow::all()) {
    SCOPED_TRACE(std::string(w.id()));
    std::vector<std::string> ids;
    for (const auto& s : w.steps()) ids.emplace_back(s.id);
    auto p = plan_with_steps(ids);
    ASSERT_EQ(workflows::Workflow::of_plan(p), w);
    // `at` throws for a workflow that has no entry in the table, so adding a workflow means adding
    // its label here too.
    EXPECT_EQ(sample(p, {}, 0, 0).outcome, labels.at(std::string(w.id())));
  }
  EXPECT_EQ(sample(plan_with_steps({"my_own_step"}), {}, 0, 0).outcome, "Your own plan");
}

TEST(ReliabilitySample, WriterAndChecker) {
  struct Case {
    std::vector<plan::Assignment> team;
    std::string writer;
    std::string checker;
  };
  // Team order decides, separately for making and checking roles: in the first case "numbers"
  // comes before "reviewer", so the checker is m-check and not m-rev. A role the program does not
  // know, "critic_of_our_own", counts as a making role.
  const std::vector<Case> cases = {
      {{{"numbers", "R5", "m-check", "low"}, {"writer", "R3", "m-write", "low"}, {"reviewer", "R5", "m-rev", "low"}},
       "m-write", "m-check"},
      {{{"critic_of_our_own", "R5", "m-own", "low"}, {"reviewer", "R3", "m-rev", "low"}}, "m-own", "m-rev"},
      {{{"writer", "R3", "m-1", "low"}, {"analyst", "R3", "m-2", "low"}}, "m-1", "none"},
      {{{"risk", "R3", "m-1", "low"}}, "none", "m-1"},
      {{}, "none", "none"},
  };
  for (const auto& c : cases) {
    auto s = sample(plan_with_steps({"a"}, c.team), {}, 0, 0);
    EXPECT_EQ(s.writer, c.writer);
    EXPECT_EQ(s.checker, c.checker);
  }
}

TEST(ReliabilitySample, FinishedAndJournal) {
  auto three = plan_with_steps({"a", "b", "c"});
  EXPECT_TRUE(sample(three, {}, 3, 0).finished);
  EXPECT_FALSE(sample(three, {}, 2, 0).finished);  // a step still running
  EXPECT_FALSE(sample(three, {}, 3, 1).finished);  // a step failed
  // Zero results out of zero steps is not a finished project.
  EXPECT_FALSE(sample(plan_with_steps({}), {}, 0, 0).finished);

  // Findings add up to 3 + 1 + 0 = 4, since a findings value that is not a list adds nothing. Only
  // the two "accept" decisions count, and both fallbacks do, even the one with an empty payload.
  // Neither a "paused:" reason nor the number 7 marks the project as stopped.
  std::vector<journal::Event> events = {
      event("worker.failed", R"({"reason":"paused: a stop was requested"})"),
      event("fallback.used", R"({"reason":"Timeout"})"),
      event("review.received", R"({"report":{"findings":[{"id":"f1"},{"id":"f2"},{"id":"f3"}]}})"),
      event("review.decided", R"({"decision":"accept"})"),
      event("review.decided", R"({"decision":"reject"})"),
      event("review.received", R"({"report":{"findings":[{"id":"f4"}]}})"),
      event("review.received", R"({"report":{"findings":"not a list"}})"),
      event("review.decided", R"({"decision":"accept"})"),
      event("fallback.used", "{}"),
      event("worker.failed", R"({"reason":7})"),
  };
  auto s = sample(three, events, 3, 1);
  // The failed count of 1 is the argument passed in, not the two worker.failed events.
  EXPECT_EQ(s, (Sample{"Your own plan", "none", "none", 1, 4, 2, 2, false, false}));
  events.push_back(event("worker.failed", R"({"reason":"stopped: the token budget is spent"})"));
  EXPECT_TRUE(sample(three, events, 3, 1).stopped);
}

TEST(ReliabilityHistory, KeptFromAJournalItGivesTheSampleOfEveryEventSoFar) {
  testkit::TempDir dir;
  auto journal = journal::Journal::open(dir / "journal.db");
  ASSERT_TRUE(journal) << journal.error();
  const auto three = plan_with_steps({"a", "b", "c"});
  const std::vector<journal::Event> events = {
      event("worker.dispatched", R"({"task":"t1"})"),
      event("review.received", R"({"report":{"findings":[{"id":"f1"},{"id":"f2"}]}})"),
      event("usage", R"({"step":"t1"})"),
      event("review.decided", R"({"decision":"accept"})"),
      event("fallback.used", "{}"),
      event("worker.failed", R"({"reason":"stopped: the token budget is spent"})"),
      event("review.received", R"({"report":{"findings":[{"id":"f3"}]}})"),
      event("policy.action", R"({"outcome":"allowed"})"),
  };
  History kept;
  std::size_t appended = 0;
  // The three looks bring in 3, 2 and 3 events, so the two reviews fall into different looks and
  // their findings must add up across them.
  for (std::size_t upto : {std::size_t{3}, std::size_t{5}, events.size()}) {
    for (; appended < upto; ++appended)
      ASSERT_TRUE(journal->append(events[appended].kind, events[appended].payload, 1));
    const std::uint64_t read_before = journal::Journal::events_read();
    const std::int64_t seen_before = kept.seen;
    ASSERT_TRUE(kept.catch_up(*journal));
    // The journal's ids run 1, 2, 3 without gaps here, so `seen` equals the number of events
    // already read. The difference is taken before the next line reads the whole journal for
    // comparison.
    EXPECT_EQ(journal::Journal::events_read() - read_before, upto - static_cast<std::size_t>(seen_before));
    EXPECT_EQ(kept.sample(three, 3, 0), sample(three, journal->events_since(0).value(), 3, 0)) << upto;
  }
}

TEST(ReliabilityReport, GroupsAndOrder) {
  auto s = [](std::string outcome, std::string writer, bool finished, bool stopped, std::uint64_t findings) {
    return Sample{std::move(outcome), std::move(writer), "c", 0, findings, 1, 2, finished, stopped};
  };
  std::vector<Sample> samples = {
      s("Research brief", "w2", true, false, 1), s("Case study", "w1", true, false, 2),
      s("Case study", "w1", false, true, 3),     s("Brainstorm", "w9", false, false, 0),
      s("Research brief", "w1", true, false, 0), s("Research brief", "w2", false, false, 4),
  };
  auto rows = report(samples);
  // Case study with w1 has findings 2 + 3 = 5 over two projects. The two groups of two projects
  // come first, ordered by outcome, and then the two groups of one.
  std::vector<Row> expected = {
      {"Case study", "w1", "c", 2, 1, 1, 5, 2, 4},
      {"Research brief", "w2", "c", 2, 1, 0, 5, 2, 4},
      {"Brainstorm", "w9", "c", 1, 0, 0, 0, 1, 2},
      {"Research brief", "w1", "c", 1, 1, 0, 0, 1, 2},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(json::compact(to_value(rows[0])),
            R"({"accepted":2,"checker":"c","findings":5,"finished":1,"outcome":"Case study","projects":2,)"
            R"("stand_ins":4,"stopped":1,"writer":"w1"})");
  EXPECT_TRUE(report({}).empty());
}

}  // namespace
}  // namespace noxel_core::reliability
