#include "stage/engine.hpp"

#include <gtest/gtest.h>

namespace noxel_core::engine {
namespace {

// The smallest engine: answers every call with what it was asked.
class EchoEngine final : public Engine {
 public:
  std::string label() const override { return "live"; }
  Result<PlanProposal> propose_plan(std::string_view brief) const override {
    PlanProposal proposal;
    proposal.plan.brief = std::string(brief);
    return proposal;
  }
  std::optional<std::vector<PlanWindow>> plan_windows() const override { return std::nullopt; }
  WorkerResult run_worker(const RunRequest& request) const override {
    return WorkerResult{std::string(request.prompt), {}, true};
  }
  ReviewRun run_review(const RunRequest& request, const json::Value& schema) const override {
    return ReviewRun{std::string(request.route), {}, schema, true};
  }
};

TEST(EngineInterface, RequestDefaultsAndCallsThroughTheInterface) {
  RunRequest request{.route = "R3", .task = "t1", .folder = "tasks/t1", .prompt = "Write it.", .model = "m",
                     .effort = "low"};
  EXPECT_FALSE(request.web_search);
  EXPECT_FALSE(request.existing_artifact);

  EchoEngine echo;
  const Engine& engine = echo;
  EXPECT_EQ(engine.label(), "live");
  EXPECT_EQ(engine.run_worker(request), (WorkerResult{"Write it.", {}, true}));
  const json::Value schema = {{"type", "object"}};
  EXPECT_EQ(engine.run_review(request, schema).reply, schema);
  auto proposal = engine.propose_plan("A brief.");
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(proposal->plan.brief, "A brief.");
  EXPECT_FALSE(engine.plan_windows().has_value());
}

}  // namespace
}  // namespace noxel_core::engine
