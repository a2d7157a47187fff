// The typed plan reader and the dependency rules it feeds. A plan read from any document writes
// out in all three forms that read back as the same plan with the same hash, and the dependency
// walks agree with each other however the waits are tangled (repeats, unknown ids, cycles) and
// however long the plan is (each walk is linear in the steps and their waits).
#include "store/plan.hpp"
#include "support.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <unordered_set>

using namespace noxel_core;

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether `ids` lists steps of the plan in plan order, each stage at most once.
bool in_plan_order(const plan::Plan& p, const std::vector<std::string>& ids) {
  std::size_t next = 0;
  for (const auto& s : p.stages)
    if (next < ids.size() && ids[next] == s.id) ++next;
  return next == ids.size();
}

void read_back(const plan::Plan& p, std::string_view text, const char* what) {
  const auto value = json::parse(text);
  fuzz::check(value.has_value(), what);
  const auto again = plan::read(*value);
  fuzz::check(again.has_value() && *again == p, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse(fuzz::text_of(data, size));
  if (!value) return 0;
  const auto read = plan::read(*value);
  if (!read) return 0;
  const plan::Plan& p = *read;

  read_back(p, plan::to_compact(p), "the compact text reads back as the plan");
  read_back(p, plan::to_pretty(p), "the pretty text reads back as the plan");
  read_back(p, json::compact(plan::to_value(p)), "the JSON value reads back as the plan");
  const auto reread = plan::read(*json::parse(plan::to_compact(p)));
  fuzz::check(plan::plan_hash(*reread) == plan::plan_hash(p), "the hash survives writing and reading");

  if (p.stages.empty()) return 0;
  // The first and the last step (the ends of a chain); every step of a small plan.
  std::vector<std::string> ids = {p.stages.front().id, p.stages.back().id};
  if (p.stages.size() <= 24)
    for (const auto& s : p.stages) ids.push_back(s.id);
  // The two walks agree between the ends of the plan, however long it is.
  const std::string& first = p.stages.front().id;
  const std::string& last = p.stages.back().id;
  if (first != last)
    fuzz::check(contains(p.ancestors(last), first) == contains(p.descendants(first), last),
                "the last step is below the first exactly when the first is above the last");
  for (const auto& id : ids) {
    const auto below = p.descendants(id);
    fuzz::check(!contains(below, id), "a step is not its own descendant");
    fuzz::check(below.size() < p.stages.size(), "descendants are other steps");
    fuzz::check(in_plan_order(p, below), "descendants are in plan order");
    const auto above = p.ancestors(id);
    fuzz::check(in_plan_order(p, above), "ancestors are in plan order");
    const std::unordered_set<std::string_view> above_set(above.begin(), above.end());
    for (const auto& need : p.needs(id))
      fuzz::check(above_set.contains(need), "what a step needs is among its ancestors");
    if (p.stages.size() > 24) continue;
    // Each descendant has the step among its ancestors, and every other step that does is listed.
    std::size_t expected = 0;
    for (const auto& s : p.stages)
      if (s.id != id && contains(p.ancestors(s.id), id)) {
        fuzz::check(expected < below.size() && below[expected] == s.id, "descendants are the steps that wait for it, in plan order");
        ++expected;
      }
    fuzz::check(expected == below.size(), "no descendant is left over");
  }
  return 0;
}
