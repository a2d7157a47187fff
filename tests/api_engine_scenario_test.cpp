// One step on an API route from end to end: prepared under the run ledger, sent by the routing
// engine through the API engine over a scripted transport, and finished; the journal and both
// spend books are checked afterwards.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/api_engine.hpp"
#include "stage/engine.hpp"
#include "store/flow.hpp"
#include "store/stop.hpp"
#include "testkit/api_scenario.hpp"

namespace noxel_core {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Drives a plan step through its prepare, run and finish phases against scripted replies, and
// checks what each outcome leaves behind. A test queues a reply on the transport, run_step takes
// the step through the phases, and the test then reads the journal, the app's and the project's
// spend books and the stop latch. One test settles a reported cost; the other gets a 503, which
// books an unconfirmed charge and sets the latch, so that the next request is refused.
class ApiStepScenario : public testkit::ApiScenario {
 protected:
  // Prepares, runs and finishes step s1 once.
  engine::Next run_step(flow::Studio& studio) {
    // The gtest ASSERT macros need a function that returns void, so this helper, which gives a
    // value, checks with EXPECT.
    auto assignment = engine::first_hand(studio, "s1");
    EXPECT_TRUE(assignment) << assignment.error();
    auto prepared = engine::prepare_stage(studio, "s1", *assignment, 0, kAt);
    EXPECT_TRUE(prepared) << prepared.error();
    // This variable hides the namespace of the same name only as a plain name: before `::` just
    // namespaces, types and templates are looked up, so `engine::run_prepared` below still
    // resolves.
    auto engine = routed();
    engine::TimedResult run = engine::run_prepared(engine, *prepared, studio);
    auto next = engine::finish_stage(studio, std::move(*prepared), run.result, kAt + 5, run.secs);
    EXPECT_TRUE(next) << next.error();
    return *next;
  }
};

TEST_F(ApiStepScenario, AStepRunsOnTheApiAndIsPromotedWithItsSpendInBothBooks) {
  flow::Studio studio = studio_with_plan();
  // The id of the newest event before the run, so that the later events_after gives only what the
  // step itself wrote.
  auto start = events_after(studio, 0).back().id;
  transport_->replies.push_back(api_engine::HintedReply{
      200,
      Value{{"choices", Value::array({{{"message", {{"content", "```md\n# Update\n\nSales rose.\n```"}}}}})},
            {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 120}, {"cost", 0.0031}}}},
      {}});

  engine::Next next = run_step(studio);
  // Done alone does not mean success, as the run that meets a 503 ends in Done too; the artifact
  // is what tells a promoted result.
  ASSERT_TRUE(std::holds_alternative<engine::Done>(next));
  const auto& outcome = std::get<engine::Done>(next).outcome;
  ASSERT_TRUE(outcome.artifact) << outcome.note;
  // The reply wraps its Markdown in a code fence; the stored file holds only the text between the
  // fence lines.
  EXPECT_EQ(testkit::read_file(*outcome.artifact), "# Update\n\nSales rose.");

  std::vector<std::string> kinds;
  std::vector<Value> usage;
  Value timing;
  for (const auto& e : events_after(studio, start)) {
    kinds.push_back(e.kind);
    if (e.kind == "usage") usage.push_back(e.payload);
    if (e.kind == "worker.timing") timing = e.payload;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"policy.action", "policy.action", "worker.dispatched", "worker.timing",
                                             "usage", "usage", "usage", "worker.finished"}));
  EXPECT_EQ(timing["route"], "R12");
  EXPECT_EQ(timing["model"], std::string(kModel));
  ASSERT_EQ(usage.size(), 3u);
  // The 1,020 tokens are the 900 of the prompt plus the 120 of the completion.
  EXPECT_EQ(usage[0], (Value{{"step", "t1"}, {"meter", "tokens"}, {"value", 1020.0}, {"status", "reported"},
                             {"detail", std::string(kModel)}}));
  EXPECT_EQ(usage[1], (Value{{"step", "t1"}, {"meter", "api_dollars"}, {"value", 0.0031}, {"status", "reported"},
                             {"detail", "api"}}));

  // The books count in millionths of a dollar: 0.0031 x 1,000,000 = 3,100.
  EXPECT_EQ(app_status().spent, 3'100u);
  EXPECT_EQ(project_status().spent, 3'100u);
  EXPECT_EQ(app_status().held + project_status().held, 0u);
  EXPECT_FALSE(latch_.reason());
}

TEST_F(ApiStepScenario, AServerErrorAfterSendingStopsAllAiWork) {
  flow::Studio studio = studio_with_plan();
  auto start = events_after(studio, 0).back().id;
  transport_->replies.push_back(api_engine::HintedReply{503, nullptr, {}});

  engine::Next next = run_step(studio);
  ASSERT_TRUE(std::holds_alternative<engine::Done>(next));
  const std::string stop =
      "stopped: OpenRouter had a server error after receiving the request, so Fernhive cannot tell whether the "
      "request was charged. It counted the most the request could have cost and stopped all AI work, so nothing "
      "more is spent until you have checked.";
  EXPECT_EQ(std::get<engine::Done>(next).outcome.note, stop);
  ASSERT_TRUE(latch_.reason());
  // The latch's reason is compared with the first 300 characters of the note; this sentence has
  // 246, so the cut takes nothing off it yet.
  EXPECT_EQ(*latch_.reason(), stop.substr(0, 300));
  std::vector<std::string> kinds;
  for (const auto& e : events_after(studio, start)) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"policy.action", "policy.action", "worker.dispatched", "worker.timing",
                                             "usage", "usage", "usage", "worker.failed"}))
      << "a safety stop takes no fallback";

  // The worst case of the request (the same at these prices in both books: its input and 2,000
  // answer tokens) is counted in both books as one unconfirmed charge.
  EXPECT_EQ(app_status().unknown_charges, 1u);
  EXPECT_GT(app_status().spent, 20'000u);
  EXPECT_EQ(project_status().unknown_charges, 1u);
  EXPECT_EQ(project_status().spent, app_status().spent);
  EXPECT_EQ(app_status().held + project_status().held, 0u);

  // Nothing more is sent while the latch holds.
  auto engine = routed();
  auto blocked = engine.run_worker(engine::RunRequest{.route = "R12", .task = "t9", .folder = root_ / "tasks" / "t9",
                                                      .prompt = "Again.", .model = kModel, .effort = "medium"});
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.text, stop::hold_sentence(stop));
  // The one request sent is the step's own, which got the 503, so the blocked call never reached
  // the transport.
  EXPECT_EQ(transport_->sent.size(), 1u);
}

}  // namespace
}  // namespace noxel_core
