// The coordinator's reading of a model answer: the changes and re-runs it carries, read leniently,
// then tried on a small plan. A change that is kept reads back from its written form, re-runs are
// the answer's own strings, and trying the changes either gives a plan that passes validation or
// lists at least one problem.
#include "review/coordinator.hpp"
#include "stage/fallback.hpp"
#include "store/flow.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

namespace {

plan::Plan small_plan() {
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt},
              plan::Stage{"s2", "Review", "reviewer", "Check the update.", {"s1"}, std::nullopt},
              plan::Stage{"s3", "Polish", "writer", "Polish it.", {"s2"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "low"}};
  p.fallbacks = fallback::stand_ins(p.team);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = json::parse(fuzz::text_of(data, size));
  if (!answer) return 0;
  const std::vector<coordinator::Change> changes = coordinator::changes_in(*answer);
  const std::vector<std::string> reruns = coordinator::reruns_in(*answer);

  const auto listed = [&](const char* key) -> std::size_t {
    if (!answer->is_object() || !answer->contains(key) || !(*answer)[key].is_array()) return 0;
    return (*answer)[key].size();
  };
  fuzz::check(changes.size() <= listed("changes"), "no more changes than elements");
  fuzz::check(reruns.size() <= listed("rerun"), "no more re-runs than elements");
  for (const coordinator::Change& change : changes) {
    const auto again = coordinator::read_change_text(json::compact(coordinator::to_json(change)));
    fuzz::check(again.has_value() && *again == change, "a kept change reads back from its written form");
  }

  static const plan::Plan plan = small_plan();
  const auto outcome = coordinator::plan_after(plan, changes);
  if (outcome) {
    fuzz::check(flow::validate_plan(outcome->plan).empty(), "a changed plan passes validation");
    fuzz::check(changes.size() <= coordinator::kMaxChanges, "more than twelve changes is a problem");
    fuzz::check(changes.empty() || !outcome->summary.empty(), "changes made say what they do");
  } else {
    fuzz::check(!outcome.error().empty(), "a refusal lists a problem");
  }
  return 0;
}
