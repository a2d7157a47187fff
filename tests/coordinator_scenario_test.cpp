// One coordinator exchange on an API route from end to end: the person asks for a new step, the
// coordinator answers through the routing engine, the API engine and a scripted transport, and the
// person applies the proposal, which stores the plan approved again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "review/coordinator.hpp"
#include "stage/engine.hpp"
#include "store/flow.hpp"
#include "testkit/api_scenario.hpp"

namespace noxel_core {
namespace {

using json::Value;

// Takes a plan change from the person's message to the stored plan. begin_say opens the exchange,
// run_say sends it and works from the pending exchange without the studio, and finish_say turns
// the reply into a turn with a pending proposal. apply_on then finds that proposal by its id and
// changes the plan, after which the plan, its gate and the chat history are read back.
class CoordinatorScenario : public testkit::ApiScenario {
 protected:
  // An OpenRouter answer whose message is `content`.
  static testkit::FakeApiTransport::Answer answer(const std::string& content) {
    return testkit::FakeApiTransport::answer(
        200, Value{{"choices", Value::array({{{"message", {{"content", content}}}}})},
                   {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 80}, {"cost", 0.0011}}}});
  }
};

TEST_F(CoordinatorScenario, AProposalOnTheApiAppliedToTheApprovedPlan) {
  flow::Studio studio = studio_with_plan();
  const std::uint64_t now = kAt + 10;

  auto pending = coordinator::begin_say(studio, "", "Add a step that checks the figures.", now);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  const Value change{{"op", "add_step"}, {"step", ""},  {"text", "Check every figure."}, {"title", "Check figures"},
                     {"id", "check"},    {"role", "writer"}, {"after", "s1"}, {"route", ""},  {"model", ""},
                     {"effort", ""}};
  // The step to rerun is the one the change adds, so "check" names nothing in the plan until the
  // proposal is applied.
  const Value reply{{"reply", "I would add a step that checks the figures."},
                    {"changes", Value::array({change})},
                    {"rerun", Value::array({"check"})}};
  // The proposal travels as JSON text inside the message content of the outer JSON answer, so it
  // is serialized here before it is wrapped.
  transport_->replies.push_back(answer(json::compact(reply)));
  auto engine = routed();
  coordinator::SayRun run = coordinator::run_say(engine, *pending);
  ASSERT_TRUE(run.run.ok) << run.run.text;
  ASSERT_EQ(transport_->sent.size(), 1u);

  auto turn = coordinator::finish_say(studio, *pending, run.run, now, run.secs);
  ASSERT_TRUE(turn.has_value()) << turn.error();
  EXPECT_EQ(turn->by, "coordinator (" + std::string(kModel) + ")");
  ASSERT_TRUE(turn->proposal.has_value());
  const coordinator::Proposal& p = *turn->proposal;
  EXPECT_EQ(p.status, "pending");
  EXPECT_EQ(p.rerun, (std::vector<std::string>{"check"}));
  // One add_step change gives two lines, the placement and the instructions, and the step s1
  // appears by its title, "Draft".
  EXPECT_EQ(p.summary, (std::vector<std::string>{
                           "Add the step \"Check figures\" (check), done by writer, after \"Draft\"",
                           "Instructions for \"Check figures\": Check every figure."}));

  auto applied = coordinator::apply_on(studio, p.id, "Ada", now + 1, std::vector<std::string>{"R12"}, false);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, p.summary);
  ASSERT_TRUE(studio.plan().has_value());
  // The plan began with one step, and "after": "s1" puts the new one at index 1.
  ASSERT_EQ(studio.plan()->stages.size(), 2u);
  EXPECT_EQ(studio.plan()->stages[1].id, "check");
  EXPECT_EQ(studio.gate(), plan::Gate::Allowed);
  // The history is read again because `p` still refers to the turn from before the apply; the
  // status has changed on the existing entry, and the chat still has two.
  auto chat = coordinator::history(studio.project().root());
  ASSERT_TRUE(chat.has_value()) << chat.error();
  ASSERT_EQ(chat->size(), 2u);
  EXPECT_EQ(chat->back().proposal->status, "applied");
}

}  // namespace
}  // namespace noxel_core
