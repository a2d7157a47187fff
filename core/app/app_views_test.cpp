/*
 * Checks what the app hands to its views: a role's catalog row, a studio's usage rows and the open
 * project's spending limit. The fixture tests create a project, then change the state underneath
 * the app, through the studio's journal, the spend book or its file on disk, and ask for the view
 * afterwards. The limit is therefore expected to follow the stored book at each call.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "providers/spend.hpp"
#include "store/flow_test_support.hpp"
#include "store/meters.hpp"
#include "store/workflows_roles.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;

TEST(AppRoleView, ShowsTheCatalogRowAndItsSide) {
  const auto* writer = workflows::find_role("writer");
  const auto* reviewer = workflows::find_role("reviewer");
  ASSERT_TRUE(writer && reviewer);
  json::Value maker = App::role_view(*writer);
  EXPECT_EQ(maker["role"], "writer");
  EXPECT_EQ(maker["label"], std::string(writer->label));
  EXPECT_EQ(maker["does"], std::string(writer->description));
  EXPECT_EQ(maker["side"], "writing");
  EXPECT_EQ(App::role_view(*reviewer)["side"], "checking");
  EXPECT_EQ(json::compact(maker).find("{\"does\":"), 0u) << "members in byte order of their names";
}

using AppViews = AppTest;

TEST_F(AppViews, UsageRowsNameTheStepsOwnerRole) {
  create("p");
  auto& studio = *app().studio;
  ASSERT_TRUE(studio.set_plan(flow::testing::two_step_plan(), 10));
  // The meter entry below names task t1 but not s2; this earlier event ties the two, and the row's
  // stage and role depend on it.
  ASSERT_TRUE(studio.journal().append("worker.dispatched", json::Value{{"task", "t1"}, {"stage", "s2"}}, 20));
  ASSERT_TRUE(meters::record(studio.journal(), meters::Entry{"t1", meters::Meter::Tokens, 900.0, meters::Status::Reported, "m"}, 21));
  auto rows = App::usage_rows(studio);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].stage, "s2");
  EXPECT_EQ((*rows)[0].role, "reviewer");
  EXPECT_EQ((*rows)[0].tokens, 900.0);
}

TEST_F(AppViews, TheProjectLimitInDollars) {
  EXPECT_EQ(app().project_limit_view().error(), "no project is open");
  create("p");
  auto book = spend::project_book(projects() / "p");
  // Amounts are millionths of a dollar, `available` is dollars: 10 - 4 - 2.5 gives 3.5. The last
  // two cases overdraw the cap (5 - 4 - 3 is -2) and must show 0, not a negative or wrapped
  // number.
  struct Case {
    std::uint64_t cap, spent, held;
    double available;
  } cases[] = {
      {12'345'000, 0, 0, 12.345},
      {10'000'000, 4'000'000, 2'500'000, 3.5},
      {5'000'000, 3'000'000, 2'000'000, 0},
      {5'000'000, 4'000'000, 3'000'000, 0},
      {1'000'000, 2'000'000, 0, 0},
  };
  for (const auto& c : cases) {
    book.with([&](spend::SpendBook& b) {
      b.cap = c.cap;
      b.spent = c.spent;
      b.held.clear();
      // Two holds, so the view has to add them up; taking the second by subtraction keeps the sum
      // exact for odd amounts.
      if (c.held > 0) {
        b.held["t1-1"] = c.held / 2;
        b.held["t2-2"] = c.held - c.held / 2;
      }
      b.unknown_charges = 2;
    });
    auto view = app().project_limit_view();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["cap"], static_cast<double>(c.cap) / 1e6);
    EXPECT_EQ((*view)["spent"], static_cast<double>(c.spent) / 1e6);
    EXPECT_EQ((*view)["held"], static_cast<double>(c.held) / 1e6);
    EXPECT_EQ((*view)["available"], c.available) << c.cap << " " << c.spent << " " << c.held;
    EXPECT_EQ((*view)["unknown_charges"], 2);
    EXPECT_TRUE((*view)["locked"].is_null());
  }
}

TEST_F(AppViews, AnUnreadableBookShowsWhyAndABrokenLockStopsWithItsName) {
  create("unreadable");
  testkit::write_file(projects() / "unreadable" / "spend.json", "not a book");
  auto view = app().project_limit_view();
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE((*view)["locked"].is_string());
  EXPECT_NE((*view)["locked"].get<std::string>().find("spend.json"), std::string::npos);

  create("broken");
  // The exception reaches the caller and also leaves the book's lock broken, so the next view
  // fails with the lock's name.
  EXPECT_THROW(spend::project_book(projects() / "broken").with([](spend::SpendBook&) -> int {
    throw std::logic_error("a holder failed");
  }),
               std::logic_error);
  EXPECT_EQ(app().project_limit_view().error(), "project book");
}

}  // namespace
}  // namespace noxel_core::app
