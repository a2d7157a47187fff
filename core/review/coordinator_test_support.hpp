// Fixtures shared by the coordinator's tests: a three-step plan, builders of changes and answers,
// and a project with that plan approved, whose coordinator is played by a scripted engine.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "review/coordinator.hpp"
#include "review/peer_test_support.hpp"
#include "stage/fallback.hpp"

namespace noxel_core::coordinator::testing {

// s1 Draft (writer), s2 Review (reviewer, after s1), s3 Polish (writer, after s2).
inline plan::Plan three_steps() {
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt},
              plan::Stage{"s2", "Review", "reviewer", "Check the update.", {"s1"}, std::nullopt},
              plan::Stage{"s3", "Polish", "writer", "Polish it.", {"s2"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "low"}};
  p.fallbacks = fallback::stand_ins(p.team);
  return p;
}

inline Change op(std::string kind) {
  Change c;
  c.op = std::move(kind);
  return c;
}
inline Change note(std::string step, std::string text) {
  Change c = op("add_note");
  c.step = std::move(step);
  c.text = std::move(text);
  return c;
}
inline Change add(std::string id, std::string title, std::string role, std::string after, std::string text = "Say hello.") {
  Change c = op("add_step");
  c.id = std::move(id);
  c.title = std::move(title);
  c.role = std::move(role);
  c.after = std::move(after);
  c.text = std::move(text);
  return c;
}
inline Change remove(std::string step) {
  Change c = op("remove_step");
  c.step = std::move(step);
  return c;
}
inline Change move(std::string step, std::string after) {
  Change c = op("move_step");
  c.step = std::move(step);
  c.after = std::move(after);
  return c;
}
inline Change edit(std::string step, std::string title, std::string text, std::string role) {
  Change c = op("edit_step");
  c.step = std::move(step);
  c.title = std::move(title);
  c.text = std::move(text);
  c.role = std::move(role);
  return c;
}
inline Change assign(std::string role, std::string route, std::string model, std::string effort) {
  Change c = op("set_assignment");
  c.role = std::move(role);
  c.route = std::move(route);
  c.model = std::move(model);
  c.effort = std::move(effort);
  return c;
}

// A model answer: the reply text, the changes (as JSON) and the re-runs.
inline json::Value answer(std::string reply, json::Value changes = json::Value::array(),
                          json::Value rerun = json::Value::array()) {
  return json::Value{{"changes", std::move(changes)}, {"reply", std::move(reply)}, {"rerun", std::move(rerun)}};
}

inline json::Value changes_json(const std::vector<Change>& changes) {
  json::Value out = json::Value::array();
  for (const Change& c : changes) out.push_back(json::Value::parse(json::compact(to_json(c))));
  return out;
}

// The three-step plan, approved by Ada; the coordinator answers what `answers` says.
class CoordinatorTest : public engine::testing::StageTest {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'300;

  CoordinatorTest() : studio_(with_plan(three_steps())) {}

  void answers(json::Value reply) {
    engine_.review = [reply](const engine::RunRequest&) { return peer::testing::ScriptedEngine::replies(reply); };
  }

  // One whole exchange with the coordinator giving `reply`.
  Result<Turn> exchange(json::Value reply, std::string_view message = "Please change it.",
                        std::string_view member = "") {
    answers(std::move(reply));
    auto pending = begin_say(studio_, member, message, kNow);
    if (!pending) return fail(pending.error());
    SayRun run = run_say(engine_, *pending);
    return finish_say(studio_, *pending, run.run, kNow + 1, run.secs);
  }

  std::vector<Turn> chat() const {
    auto turns = history(root());
    if (!turns) throw std::runtime_error(turns.error());
    return *turns;
  }

  flow::Studio studio_;
  peer::testing::ScriptedEngine engine_;
};

}  // namespace noxel_core::coordinator::testing
