/*
 * Checks the plan estimate's counts, prices and compact form against sums worked out by hand. Two
 * helpers supply fixed route settings and a small model catalog, two more assemble a plan in
 * memory, and each test hands the pieces to estimate() with a number of free requests left, or
 * none. The expected sums follow from the helpers' prices and token limits, so a change there
 * means working the numbers in the tests out again.
 */
#include "providers/estimate.hpp"

#include <gtest/gtest.h>

#include "providers/catalog.hpp"
#include "store/plan.hpp"

namespace noxel_core::estimate {
namespace {

// R5 carries its own prices, R12 only token limits, so a step on it takes its price from the
// catalog, and R13 stands for a route that counts tokens.
apiconfig::Config settings() {
  auto parsed = apiconfig::parse(json::parse(R"({
    "R5": {"input_per_mtok_usd": 2, "output_per_mtok_usd": 8, "tool_call_usd": 0.01, "max_input_tokens": 100000,
           "max_output_tokens": 32000, "max_tool_calls": 5, "max_request_usd": 5, "allowance_usd": 50},
    "R12": {"max_input_tokens": 200000, "max_output_tokens": 8000},
    "R13": {"max_input_tokens": 1000, "max_output_tokens": 500, "base_url": "http://localhost:11434/v1"}
  })").value());
  EXPECT_TRUE(parsed);
  return *parsed;
}

catalog::Saved saved_catalog() {
  catalog::Model priced;
  priced.id = "a/one";
  priced.input_per_mtok = 1;
  priced.output_per_mtok = 2;
  catalog::Model half;  // an output price only
  half.id = "a/half";
  half.input_per_mtok = 1;
  return catalog::Saved{1, {priced, half}};
}

// With `uses` left out the step runs on the team assignment of its role; with it given, that model
// wins over the assignment.
plan::Stage step(std::string id, std::string role, std::optional<plan::StepModel> uses = std::nullopt) {
  return plan::Stage{id, id, std::move(role), "", {}, std::move(uses)};
}

plan::Plan plan_of(std::vector<plan::Stage> stages, std::vector<plan::Assignment> team) {
  plan::Plan p;
  p.brief = "b";
  p.stages = std::move(stages);
  p.team = std::move(team);
  return p;
}

TEST(Estimate, FreeOpenRouterSteps) {
  auto p = plan_of({step("a", "writer"), step("b", "writer"), step("c", "writer"), step("d", "reviewer"),
                    step("e", "reviewer")},
                   {{"writer", "R12", "openrouter/free", "low"}, {"reviewer", "R12", "m/x:free", "low"}});
  // Five free steps against three requests left: short by two.
  auto e = estimate(p, settings(), nullptr, 3);
  EXPECT_EQ(e.steps, 5u);
  EXPECT_EQ(e.models, (std::vector<std::pair<std::string, std::uint64_t>>{{"openrouter/free", 3}, {"m/x:free", 2}}));
  EXPECT_EQ(e.free_requests, 5u);
  EXPECT_TRUE(e.free_short);
  // Free models cost a known zero, which differs from the none of a step that cannot be priced.
  EXPECT_EQ(e.estimated_usd, 0.0);
  EXPECT_EQ(e.max_usd, 0.0);
  EXPECT_EQ(e.body(),
            R"({"steps":5,"models":[["openrouter/free",3],["m/x:free",2]],"free_requests":5,"free_remaining":3,)"
            R"("free_short":true,"estimated_usd":0.0,"max_usd":0.0})");
  // Exactly as many requests left as needed is not short, and an unknown number left is never
  // reported as short.
  EXPECT_FALSE(estimate(p, settings(), nullptr, 5).free_short);
  EXPECT_FALSE(estimate(p, settings(), nullptr, std::nullopt).free_short);
}

TEST(Estimate, PricedSteps) {
  auto cat = saved_catalog();
  // R5 at $2 and $8 per million over 100,000 and 32,000 tokens: at most 0.2 + 0.256, expected
  // 0.05 + 0.128. OpenRouter's a/one at $1 and $2 over 200,000 and 8,000: at most 0.2 + 0.016,
  // expected 0.05 + 0.008, and a web researcher adds 0.007 to both.
  auto p = plan_of({step("draft", "writer"), step("research", "web_researcher"),
                    step("check", "writer", plan::StepModel{"R12", "a/one", "low"})},
                   {{"writer", "R5", "gpt-6.1-terra", "low"}, {"web_researcher", "R12", "a/one", "low"}});
  // "check" has the writer's role but names its own model, so a/one counts two steps and R5 one.
  // Its role is not the web researcher's, so the 0.007 is added once.
  auto e = estimate(p, settings(), &cat, std::nullopt);
  EXPECT_EQ(e.models, (std::vector<std::pair<std::string, std::uint64_t>>{{"gpt-6.1-terra", 1}, {"a/one", 2}}));
  EXPECT_EQ(e.free_requests, 0u);
  ASSERT_TRUE(e.max_usd && e.estimated_usd);
  // R5's tool call price and limit do not enter the sums: 0.2 + 0.256 is the whole of its 0.456.
  EXPECT_DOUBLE_EQ(*e.max_usd, 0.456 + (0.216 + 0.007) + 0.216);
  EXPECT_DOUBLE_EQ(*e.estimated_usd, 0.178 + (0.058 + 0.007) + 0.058);
}

TEST(Estimate, StepsThatCannotBePriced) {
  auto cat = saved_catalog();
  struct Case {
    const char* why;
    plan::Stage stage;
    bool counted;  // the step's model is still counted
  };
  const std::vector<Case> cases = {
      {"route counts tokens", step("own", "x", plan::StepModel{"R13", "llama3.3", "low"}), true},
      {"route without settings", step("x", "x", plan::StepModel{"R3", "claude-x", "low"}), true},
      {"model not in catalog", step("x", "x", plan::StepModel{"R12", "b/two", "low"}), true},
      {"catalog lacks a price", step("x", "x", plan::StepModel{"R12", "a/half", "low"}), true},
      {"no assignment", step("x", "nobody"), false},
  };
  // The odd step sits between two free ones, so the test also shows that a later step with a known
  // price does not bring the sums back and that counting goes on after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto p = plan_of({step("free", "writer"), c.stage, step("after", "writer")},
                     {{"writer", "R12", "openrouter/free", "low"}});
    auto e = estimate(p, settings(), &cat, 10);
    EXPECT_EQ(e.steps, 3u);
    // The free model is one entry; the odd step adds a second unless nothing assigns it a model.
    EXPECT_EQ(e.models.size(), c.counted ? 2u : 1u);
    EXPECT_EQ(e.free_requests, 2u);
    EXPECT_EQ(e.estimated_usd, std::nullopt);
    EXPECT_EQ(e.max_usd, std::nullopt);
  }
  // Without a catalog, a priced OpenRouter model cannot be priced either.
  auto p = plan_of({step("a", "writer")}, {{"writer", "R12", "a/one", "low"}});
  EXPECT_EQ(estimate(p, settings(), nullptr, std::nullopt).max_usd, std::nullopt);
}

// With no steps both sums are zero, not none, and an unknown number of free requests is written as
// null.
TEST(Estimate, EmptyPlan) {
  auto e = estimate(plan_of({}, {}), {}, nullptr, std::nullopt);
  EXPECT_EQ(e.body(),
            R"({"steps":0,"models":[],"free_requests":0,"free_remaining":null,"free_short":false,)"
            R"("estimated_usd":0.0,"max_usd":0.0})");
}

}  // namespace
}  // namespace noxel_core::estimate
