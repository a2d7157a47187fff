// One step from the window to the provider and back: the run_stage command through the dispatcher,
// the real facade, the routing engine and the OpenRouter engine over a scripted transport; the
// channel's events, the answer, the journal, the application-wide dollar book and the project's
// book are checked afterwards.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/catalog.hpp"
#include "providers/spend.hpp"
#include "shell/commands/run_test_support.hpp"

namespace noxel_app {
namespace {

namespace plan = noxel_core::plan;
namespace spend = noxel_core::spend;
using run_testing::RunRig;
using run_testing::SharedTransport;

// The scripted answer reports its own cost, and the checks at the end rest on that figure. At the
// route's prices 900 input and 120 output tokens would come to 1,800 + 1,200 = 3,000
// micro-dollars, while the reported 0.0031 dollars is 3,100, so the books show which of the two
// was charged.
TEST(RunStageScenario, AStepRunsFromTheWindowToOpenRouterAndIsPaidForInBothBooks) {
  RunRig rig;
  rig.start();
  // OpenRouter as a dollar route, its key, and the catalog's prices of the step's model.
  std::ofstream(rig.dir() / "api-routes.json")
      << R"({"R12":{"input_per_mtok_usd":2,"output_per_mtok_usd":10,"tool_call_usd":0,"max_input_tokens":1000000,)"
         R"("max_output_tokens":2000,"max_tool_calls":4,"max_request_usd":1,"allowance_usd":5}})";
  rig.secrets->plant("openrouter-api", "or-" + std::string(32, 'k'));
  noxel_core::catalog::Model model{"acme/writer-1", "Writer", "acme", 100'000, 2.0, 10.0, false, false};
  ASSERT_TRUE(noxel_core::catalog::store(rig.dir(), {1'700'000'000, {model}}));

  plan::Plan p;
  p.brief = "Write the quarterly update.";
  // The owner "writer" ties the step to the team entry, and that entry's R12 is the key the routes
  // file uses, so the names have to agree for the step to find its route.
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt}};
  p.team = {{"writer", "R12", "acme/writer-1", "medium"}};
  fs::path root;
  // The project's root is copied out here because its spend book is opened from that folder after
  // the run.
  rig.sh->app->with([&](noxel_core::app::App& app) {
    ASSERT_TRUE(app.create_project("demo", "A brief.", 1'700'000'000));
    ASSERT_TRUE(app.studio->set_plan(p, 5));
    ASSERT_TRUE(app.approve("Ada", 1'700'000'000));
    root = app.studio->project().root();
  });

  rig.transport().set([](const std::string& url, const json::Value&) {
    // With a start position of 0, rfind can match only at the front, so this checks the URL's
    // prefix.
    EXPECT_EQ(url.rfind("https://openrouter.ai/", 0), 0u) << url;
    return SharedTransport::Answer(noxel_core::api_transport::HintedReply{
        200,
        json::Value{{"choices", json::Value::array({{{"message", {{"content", "```md\n# Update\n\nSales rose.\n```"}}}}})},
                    {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 120}, {"cost", 0.0031}}}},
        {}});
  });

  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 11}});
  ASSERT_TRUE(answer) << answer.error();
  auto events = rig.events(11);
  // Exactly two events are expected, and the finishing note must equal the command's own answer.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json::Value{{"event", "started"}, {"engine", "live"}, {"what", "stage s1"}}));
  EXPECT_EQ(events[1], (json::Value{{"event", "finished"}, {"ok", true}, {"note", *answer}}));
  // One URL means one request: a retry or a second turn would show up here.
  EXPECT_EQ(rig.transport().urls().size(), 1u);

  std::vector<std::string> kinds;
  rig.sh->app->with([&](noxel_core::app::App& app) {
    auto journal = app.studio->journal().events_since(0);
    ASSERT_TRUE(journal) << journal.error();
    for (const auto& e : *journal) kinds.push_back(e.kind);
    EXPECT_TRUE(app.peer->registry().head("s1")) << "the result is registered for review";
  });
  // Only presence is checked, so the order of these kinds may change without failing the test.
  for (const std::string kind : {"worker.dispatched", "worker.timing", "usage", "worker.finished"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "worker.failed"), kinds.end());

  auto app_book = rig.sh->spend.with([](spend::SpendBook& b) { return b.status(); });
  auto project_book = spend::project_book(root).with([](spend::SpendBook& b) { return b.status(); });
  EXPECT_EQ(app_book.spent, 3'100u);
  EXPECT_EQ(project_book.spent, 3'100u);
  // The amounts held for the call must be gone from both books once the real cost is spent.
  EXPECT_EQ(app_book.held + project_book.held, 0u);
  auto tokens = rig.sh->tokens.with([](spend::SpendBook& b) { return b.status(); });
  EXPECT_EQ(tokens.spent, 0u) << "a dollar route spends dollars only";
  // The count of running work must be back at zero after the command has answered.
  EXPECT_EQ(rig.sh->running->load(), 0u);
}

}  // namespace
}  // namespace noxel_app
