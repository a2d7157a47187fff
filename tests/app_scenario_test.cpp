// One project through the App facade from its creation to its first finished step: a use case's
// plan, the person's approval, the ready list, and one step run in its three phases on a scripted
// engine, whose result ends up registered for review.
#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "stage/engine_test_support.hpp"
#include "testkit/tempdir.hpp"
#include "util/artifact_name.hpp"

namespace noxel_core {
namespace {

TEST(AppScenario, CreatePlanApproveAndRunTheFirstStep) {
  testkit::TempDir dir;
  app::App facade;
  facade.root = dir.path() / "data" / "projects";
  facade.clock = [] { return std::uint64_t{1'700'000'000}; };
  const std::uint64_t now = 1'700'000'100;

  ASSERT_TRUE(facade.create_project("launch", "Announce the spring release to customers.", now));
  auto planned = facade.use_workflow("writing", {"R3", "claude-sonnet-5-5", "high"}, {"R5", "gpt-6.1-terra", "medium"}, now);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(facade.studio->gate(), plan::Gate::NotApproved);
  ASSERT_TRUE(facade.approve("Local user", now));
  EXPECT_EQ(facade.studio->gate(), plan::Gate::Allowed);

  auto ready = facade.ready_stages();
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_EQ(ready->size(), 1u);
  const std::string first = ready->front();
  const plan::Stage stage = facade.studio->plan()->stages.front();
  EXPECT_EQ(first, stage.id);
  EXPECT_EQ(facade.stage_title(first), stage.title);

  auto prepared = facade.begin_stage(first, std::nullopt, 0, now);
  ASSERT_TRUE(prepared) << prepared.error();
  engine::testing::FakeEngine engine({engine::testing::Reply::writes("# Outline\n\n1. What is new\n")});
  // The middle phase: no App state is touched.
  engine::TimedResult timed = engine::run_prepared(engine, *prepared, *facade.studio);
  ASSERT_TRUE(timed.result.ok) << timed.result.text;
  auto next = facade.end_stage(std::move(*prepared), timed.result, now + 1, timed.secs);
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(std::holds_alternative<engine::Done>(*next));
  const auto& outcome = std::get<engine::Done>(*next).outcome;
  ASSERT_TRUE(outcome.artifact);
  EXPECT_TRUE(std::filesystem::is_regular_file(*outcome.artifact));

  const std::string name = app::artifact_name(first);
  auto owner = facade.peer->registry().owner(name);
  ASSERT_TRUE(owner) << "the result is registered for review";
  EXPECT_EQ(**owner, stage.owner_role);
  auto events = facade.studio->journal().events_since(0);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().kind, "artifact.registered");

  auto after = facade.ready_stages();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(std::find(after->begin(), after->end(), first), after->end()) << "a done step is not ready again";
  EXPECT_FALSE(after->empty());
}

}  // namespace
}  // namespace noxel_core
