// The lead's plan parser: a planning model's answer turned into a plan. Whatever the answer holds,
// the plan has only the listed stages and team, no waits, step models or fallbacks, guides within
// their limit, and it survives the plan's own writing and reading.
#include "stage/lead.hpp"
#include "store/plan.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = json::parse(fuzz::text_of(data, size));
  if (!answer) return 0;
  const auto parsed = lead::parse_plan("A brief.", *answer);
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refusal says why");
    return 0;
  }
  const plan::Plan& p = *parsed;
  fuzz::check(p.brief == "A brief." && p.fallbacks.empty() && !p.keynote && p.privacy == plan::Privacy::Standard,
              "the answer sets only stages and team");
  fuzz::check(p.stages.size() == answer->at("stages").size() && p.team.size() == answer->at("team").size(),
              "every listed stage and member is kept");
  const std::size_t limit = 1200 + 1 + text::scalar_count(lead::steering_check());
  for (const auto& s : p.stages) {
    fuzz::check(s.after.empty() && !s.uses, "parsed stages have no waits or step models");
    fuzz::check(text::scalar_count(s.guide) <= limit, "a guide is cut to its limit");
  }
  const auto again = plan::read(*json::parse(plan::to_compact(p)));
  fuzz::check(again.has_value() && *again == p, "the parsed plan reads back");
  return 0;
}
