/*
 * Drives the app object through the calls a project list, a reliability table and a menu bar would
 * make, and checks the rows and sentences that come back. The fixture's helpers put a project into
 * a chosen state on disk (planned and approved, failed at a stage, or unreadable), and the tests
 * then read it through projects_overview, reliability, usage_everywhere, menu_bar_lines and
 * latest_failure_kind. Creating or opening a project makes it the one that later studio, approve
 * and begin_stage calls act on, so the order of those calls matters. Times are passed in as
 * numbers, and the day-line tests also fix the process's time zone.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine_test_support.hpp"

namespace noxel_core::app {
namespace {

using engine::testing::FakeEngine;
using engine::testing::Reply;
using testing::AppTest;
using testing::kNow;

// Sets the process's time zone for one test and puts the old one back.
class ZoneFor {
 public:
  explicit ZoneFor(const char* zone) {
    // The old value is copied before setenv runs, because getenv returns a pointer into the
    // environment that setenv may overwrite.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A zone that was unset is unset again rather than set to an empty string, and tzset makes the C
  // library reread the variable.
  ~ZoneFor() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ being set to an empty string.
  std::optional<std::string> old_;
};

// A missing value is marked Unknown rather than reported as zero, so unknown cost can be told from
// no cost.
meters::Entry spend(const std::string& task, meters::Meter meter, std::optional<double> value) {
  return meters::Entry{task, meter, value, value ? meters::Status::Reported : meters::Status::Unknown, "fake"};
}

class AppOverview : public AppTest {
 protected:
  // `name` with the plan, approved.
  void planned(const std::string& name, plan::Plan plan = engine::testing::two_steps()) {
    // Creating the project also opens it, which set_plan and approve depend on. A failed ASSERT
    // here leaves only this helper, and the calling test carries on.
    create(name);
    auto set = app().studio->set_plan(plan, 5);
    ASSERT_TRUE(set) << fmt::format("{}", fmt::join(set.error(), " | "));
    ASSERT_TRUE(app().approve("Ada", kNow));
  }

  // Runs one stage of the open project through the same begin, run and end steps as real work,
  // with an engine whose only reply is a failure carrying `note`. The stage must be ready to
  // start. The result of end_stage is dropped, so callers look for the failure in the overview
  // instead.
  void run_failing(const std::string& stage, const std::string& note) {
    FakeEngine engine({Reply::fails(note)});
    auto prepared = app().begin_stage(stage, std::nullopt, 0, kNow);
    ASSERT_TRUE(prepared) << prepared.error();
    auto timed = engine::run_prepared(engine, *prepared, *app().studio);
    (void)app().end_stage(std::move(*prepared), timed.result, kNow, timed.secs);
  }

  void broken(const std::string& name) {
    fs::create_directories(projects() / name);
    // A lone brace is not complete JSON, so the folder looks like a project but cannot be read.
    std::ofstream(projects() / name / "project.json") << "{";
  }

  json::Value row(const std::string& name) {
    // Each call builds the overview afresh, so a row shows the state at that moment. A name that
    // is not listed gives a JSON null.
    for (const auto& r : app().projects_overview())
      if (r["name"] == name) return r;
    return nullptr;
  }
};

TEST_F(AppOverview, SummariesCoverEveryProject) {
  plan::Plan spaced = engine::testing::two_steps();
  // The space in this id becomes a hyphen in the results folder, hence "my-step" below.
  spaced.stages[0].id = "my step";
  planned("Alpha", spaced);
  testing::put_result(projects() / "Alpha", "my-step", "done.md", "done");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 6));  // edited after approval
  testing::put_result(projects() / "Alpha", "s1", "s1.md", "done");
  create("Bare");
  broken("Broken");
  ASSERT_TRUE(app().archive_project("Bare", kNow));

  const json::Value alpha = row("Alpha");
  EXPECT_EQ(alpha["approved"], true);
  EXPECT_EQ(alpha["steps_total"], 2);
  // Two result files exist by now, under my-step and s1, but only one belongs to a step of the
  // plan being counted.
  EXPECT_EQ(alpha["steps_done"], 1);
  EXPECT_TRUE(alpha["outcome"].is_null());
  EXPECT_TRUE(alpha["last_at"].is_number());
  EXPECT_EQ(alpha["brief"], "A brief.");

  const json::Value bare = row("Bare");
  EXPECT_EQ(bare["archived"], true);
  // Without a plan the outcome key is absent, while Alpha has a plan and carries the key as null.
  EXPECT_FALSE(bare.contains("outcome"));
  EXPECT_TRUE(bare.contains("last_at"));

  // Comparing the whole dump also proves that outcome and last_at are left out for an unreadable
  // project.
  EXPECT_EQ(row("Broken").dump(),
            R"({"approved":false,"archived":false,"brief":"","name":"Broken","steps_done":0,"steps_failed":0,"steps_total":0})");
  const json::Value usage = app().usage_everywhere();
  EXPECT_EQ(usage["unreadable"], json::Value::array({"Broken"}));
  // Alpha and the archived Bare are counted; Broken appears only under unreadable.
  EXPECT_EQ(usage["projects"].size(), 2u);
}

TEST_F(AppOverview, BriefsAreCollapsedAndCut) {
  struct Case {
    std::string brief;
    std::string shown;
  };
  // 160 characters is the longest brief shown whole; one more and it is cut to 160 plus an
  // ellipsis. The last case collapses to 159 letters, a space and an accented letter, so the cut
  // falls right after the space and keeps it.
  const std::string exact(160, 'b');
  const std::vector<Case> cases = {
      {"  one \n\t two  ", "one two"},
      {exact, exact},
      {exact + "c", exact + "…"},
      {std::string(159, 'b') + "  \n é", std::string(159, 'b') + " …"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("P{}", i);
    auto made = app().create_project(name, cases[i].brief, kNow);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(row(name)["brief"], cases[i].shown) << i;
  }
}

TEST_F(AppOverview, AStepCutShortByAnEarlierStopReadsFailedBeforeAndAfterItsProjectOpens) {
  planned("Cut");
  // The stage is begun and never ended, which leaves its task marked as running.
  auto begun = app().begin_stage("s1", std::nullopt, 0, kNow);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(row("Cut")["steps_failed"], 0) << "a step of the open project is really running";

  // Another project opens while the task is left running, as after a restart.
  create("Other");
  EXPECT_EQ(row("Cut")["steps_failed"], 1);
  EXPECT_EQ(app().reliability()[0]["finished"], 0);

  // Opening the project recovers the abandoned task, and the failure then carries the interrupted
  // message under its step id.
  ASSERT_TRUE(app().open_project("Cut"));
  EXPECT_EQ(row("Cut")["steps_failed"], 1) << "the recovered ledger reads the same";
  const auto state = app().state("live");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["failures"], json::Value::parse(R"({"s1":"interrupted: the app stopped before this task finished"})"));
}

TEST_F(AppOverview, ReliabilityCountsProjectsWithAPlan) {
  planned("Alpha");
  create("Bare");
  broken("Broken");
  ASSERT_TRUE(app().archive_project("Alpha", kNow));
  const json::Value rows = app().reliability();
  // Only Alpha gives a row: archiving does not remove it, Bare has no plan and Broken cannot be
  // read.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["outcome"], "Your own plan");
  EXPECT_EQ(rows[0]["projects"], 1);
}

TEST_F(AppOverview, TheDayLineStartsAtLocalMidnightOnAClockChangeDay) {
  ZoneFor zone("America/New_York");
  // 2026-03-08, the day the clocks go forward: local midnight is 05:00 UTC, noon is 16:00 UTC.
  constexpr std::uint64_t kMidnight = 1'772'946'000;
  // Only 39,600 seconds, 11 hours, separate the two times. Counting back 12 hours from noon would
  // reach 23:00 the day before and take in t1.
  constexpr std::uint64_t kNoon = 1'772'985'600;
  create("Spend");
  // One second before midnight, so t1 is left out; t2 falls exactly on midnight and counts.
  ASSERT_TRUE(app().studio->record_usage(std::vector{spend("t1", meters::Meter::ApiDollars, 0.5),
                                                     spend("t1", meters::Meter::Tokens, 100.0)},
                                         kMidnight - 1));
  ASSERT_TRUE(app().studio->record_usage(std::vector{spend("t2", meters::Meter::ApiDollars, 0.25),
                                                     spend("t2", meters::Meter::Tokens, 40.0)},
                                         kMidnight));
  ASSERT_TRUE(app().studio->record_usage(std::vector{spend("t3", meters::Meter::Tokens, 2.0)}, kNoon));
  broken("Broken");

  const auto [today, waiting] = app().menu_bar_lines(kNoon);
  // t3 has tokens but no dollar figure, which gives the 1. The dollars are t2's 0.25 and the
  // tokens are 40 + 2.
  EXPECT_EQ(today, usage::today_line(1, 0.25, 42.0));
  EXPECT_EQ(waiting, "Nothing is waiting for you");
}

TEST_F(AppOverview, TheDayLineFollowsTheDayBetweenRoundsAndReadsOnlyTheNewEvents) {
  ZoneFor zone("UTC");
  constexpr std::uint64_t kDay = 86'400;
  constexpr std::uint64_t kMonday = 1'773'014'400;  // a midnight, UTC
  create("Spend");
  int task = 0;
  auto spend_at = [&](std::uint64_t at, std::optional<double> dollars, double tokens) {
    // A new id each time keeps the entries from being merged into one task.
    const std::string id = fmt::format("t{}", ++task);
    ASSERT_TRUE(app().studio->record_usage(
        std::vector{spend(id, meters::Meter::ApiDollars, dollars), spend(id, meters::Meter::Tokens, tokens)}, at));
  };
  // A long Sunday, then the rounds of Monday and Tuesday.
  for (int hour = 0; hour < 24; ++hour) spend_at(kMonday - kDay + 3'600 * static_cast<std::uint64_t>(hour), 1.0, 10);
  spend_at(kMonday + 60, 0.5, 100);
  EXPECT_EQ(app().menu_bar_lines(kMonday + 120).first, usage::today_line(0, 0.5, 100));

  spend_at(kMonday + 3'600, std::nullopt, 20);
  // The counter is shared by the whole process, so only the difference between two readings means
  // anything. It is taken after the spending is recorded, so just the round itself is measured.
  const std::uint64_t read_before = journal::Journal::events_read();
  EXPECT_EQ(app().menu_bar_lines(kMonday + 7'200).first, usage::today_line(1, 0.5, 120));
  // The round read the two new events in each of its readers (the change check, the ledger and
  // the usage tally), not the day before.
  EXPECT_LE(journal::Journal::events_read() - read_before, 6u);

  // Midnight passes between two rounds: Monday's rows stop counting.
  spend_at(kMonday + kDay + 10, 2.0, 5);
  EXPECT_EQ(app().menu_bar_lines(kMonday + kDay + 60).first, usage::today_line(0, 2.0, 5));
  // A clock set back to Monday counts Monday's rows again, and Tuesday's after them.
  EXPECT_EQ(app().menu_bar_lines(kMonday + 7'200).first, usage::today_line(1, 2.5, 125));
  // And Sunday's.
  EXPECT_EQ(app().menu_bar_lines(kMonday - 1).first, usage::today_line(1, 26.5, 365));
}

TEST_F(AppOverview, TheWaitingLineCountsTheInbox) {
  create("One");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  // A plan that is set but not approved is what waits here. The second count includes project One,
  // which is no longer open.
  EXPECT_EQ(app().menu_bar_lines(kNow).second, "1 item is waiting for you");
  create("Two");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  EXPECT_EQ(app().menu_bar_lines(kNow).second, "2 items are waiting for you");
}

TEST_F(AppOverview, TheLatestFailureKindReadsTheLastFailureOnly) {
  EXPECT_FALSE(app().latest_failure_kind());
  // s1, then s2 and s3, which both wait only for s1.
  plan::Plan forked = engine::testing::two_steps();
  // Because s3 does not wait for s2, it can still be run after s2 has failed.
  forked.stages.push_back(plan::Stage{"s3", "Notes", "writer", "Write the notes.", {"s1"}, std::nullopt});
  planned("Runs", forked);
  EXPECT_FALSE(app().latest_failure_kind());
  run_failing("s1", api_limits::sentence(api_limits::Kind::PerMinute, false, false));
  EXPECT_EQ(app().latest_failure_kind(), "per_minute");
  EXPECT_EQ(row("Runs")["steps_failed"], 1);
  // s1 is run again and succeeds, which unblocks s2 and s3 and takes s1 out of the failed count,
  // so the final count is 2.
  FakeEngine writer({Reply::writes("# Update\n")});
  auto prepared = app().begin_stage("s1", std::nullopt, 0, kNow);
  ASSERT_TRUE(prepared) << prepared.error();
  auto timed = engine::run_prepared(writer, *prepared, *app().studio);
  ASSERT_TRUE(app().end_stage(std::move(*prepared), timed.result, kNow, timed.secs));
  run_failing("s2", api_limits::sentence(api_limits::Kind::PerMinute, false, false));
  EXPECT_EQ(app().latest_failure_kind(), "per_minute");
  run_failing("s3", "the disk is full");
  // The newest failure is not an API limit, so there is no kind, even though s2's earlier
  // per-minute failure still stands.
  EXPECT_FALSE(app().latest_failure_kind());
  EXPECT_EQ(row("Runs")["steps_failed"], 2);
}

}  // namespace
}  // namespace noxel_core::app
