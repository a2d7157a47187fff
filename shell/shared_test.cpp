/*
 * Checks that stop flags and job counts follow the lives of the objects that hold them: dropping
 * an entry unregisters its run, and leaving a scope lowers the counts.
 */
#include "shell/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "providers/spend.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_app {
namespace {

TEST(RunStops, StopReachesRunsInProgressOnlyAndQuitReachesLaterRunsToo) {
  RunStops stops;
  auto a = stops.begin();
  auto b = stops.begin();
  EXPECT_EQ(stops.running(), 2u);
  stops.stop_all();
  EXPECT_TRUE(a->stopped());
  EXPECT_TRUE(b->stopped());
  // A run that begins after a Stop starts clear and keeps the earlier runs' flags as they were.
  auto c = stops.begin();
  EXPECT_FALSE(c->stopped());
  b.reset();
  // Two remain, `a` and `c`: a stopped run still counts while its entry lives.
  EXPECT_EQ(stops.running(), 2u);
  stops.quit();
  EXPECT_TRUE(c->stopped());
  EXPECT_TRUE(stops.quitting());
  auto late = stops.begin();
  EXPECT_TRUE(late->stopped());
  a.reset();
  c.reset();
  late.reset();
  EXPECT_EQ(stops.running(), 0u);
}

TEST(RunStops, FlagOutlivesItsEntryForEnginesStillHoldingIt) {
  RunStops stops;
  RunStops::Flag kept;
  {
    auto run = stops.begin();
    // Copies the shared pointer, so the flag survives the block, whose end destroys the entry and
    // unregisters the flag before `stop_all`.
    kept = run->flag();
  }
  stops.stop_all();
  EXPECT_FALSE(kept->load()) << "a finished run is no longer registered";
}

TEST(ProjectJob, HoldsBothCountsForItsLife) {
  testkit::TempDir dir;
  // Books made as unreadable take no path, so the state can be built without any spend file.
  auto sh = make_shared_state(dir.path(),
                              noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Dollars, "t"),
                              noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Tokens, "t"), {}, {});
  {
    ProjectJob job(*sh);
    EXPECT_EQ(sh->running->load(), 1u);
    EXPECT_EQ(sh->project_jobs->load(), 1u);
  }
  EXPECT_EQ(sh->running->load(), 0u);
  EXPECT_EQ(sh->project_jobs->load(), 0u);
}

}  // namespace
}  // namespace noxel_app
