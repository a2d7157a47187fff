// Plan validation: every problem of a plan as a sentence, in a fixed order.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "store/flow.hpp"
#include "store/provider.hpp"
#include "store/route.hpp"
#include "util/artifact_name.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

using plan::Assignment;
using plan::Plan;
using plan::Stage;

// Turns a plan into a list of sentences, one for each problem found, and an empty list means that
// none was found. validate_plan runs the checks one after another, and they append to the same
// list, so a plan with several faults reports them together. Steps and fallbacks are tied to the
// team by role name, and a step's route comes from its own setting or from its owner. The
// retention rules can also be called on their own.
constexpr std::size_t kMaxStageIdLength = 64;
constexpr std::string_view kWebResearcher = "web_researcher";

// Returns the first member with the role, so a later duplicate has no effect on routes. The
// pointer leads into the plan's team and is valid only while that list is unchanged.
const Assignment* member_with_role(const Plan& plan, std::string_view role) {
  for (const auto& m : plan.team)
    if (m.role == role) return &m;
  return nullptr;
}

// Both views point into the plan's strings, so a RouteModel must not outlive the plan.
struct RouteModel {
  std::string_view route;
  std::string_view model;
};

// A step runs on its own `uses`, else on its owner's assignment; with neither it has no route.
std::optional<RouteModel> stage_route(const Plan& plan, const Stage& stage) {
  if (stage.uses) return RouteModel{stage.uses->route, stage.uses->model};
  if (const Assignment* owner = member_with_role(plan, stage.owner_role)) return RouteModel{owner->route, owner->model};
  return std::nullopt;
}

// The provider's name for a route, or the route itself when no provider serves it.
std::string provider_name(std::string_view route) {
  if (auto p = provider::Provider::for_route(route)) return std::string(p->display_name());
  return std::string(route);
}

// An empty team is reported once and ends the check.
void check_team(const Plan& plan, Sentences& out) {
  if (plan.team.empty()) {
    out.emplace_back("the team is empty");
    return;
  }
  for (std::size_t i = 0; i < plan.team.size(); ++i) {
    const Assignment& m = plan.team[i];
    auto earlier = plan.team.begin() + static_cast<std::ptrdiff_t>(i);
    // Looks at earlier members only, so the first holder of a role is not reported: a role listed
    // three times gives two sentences.
    if (std::any_of(plan.team.begin(), earlier, [&](const Assignment& e) { return e.role == m.role; }))
      out.push_back(fmt::format("duplicate role {}", m.role));
    if (auto problem = route::validate(m.route, m.model, m.effort))
      out.push_back(fmt::format("{}: {}", m.role, *problem));
  }
}

// Compares each fallback with the team member it stands in for, and validates its route, model and
// effort like a member's.
void check_fallbacks(const Plan& plan, Sentences& out) {
  std::vector<std::string_view> counted;  // roles of earlier fallbacks whose role is on the team
  for (const auto& f : plan.fallbacks) {
    const Assignment* member = member_with_role(plan, f.role);
    if (!member) {
      out.push_back(fmt::format("fallback for {}, who is not on the team", f.role));
      // Without a member there is no route to compare with, so the other checks are skipped and
      // the role is not counted.
      continue;
    }
    if (std::find(counted.begin(), counted.end(), f.role) != counted.end())
      out.push_back(fmt::format("{} has more than one fallback", f.role));
    counted.push_back(f.role);
    if (f.route == member->route) out.push_back(fmt::format("fallback for {} must be on the other route", f.role));
    if (auto problem = route::validate(f.route, f.model, f.effort))
      out.push_back(fmt::format("fallback for {}: {}", f.role, *problem));
  }
}

// The checks on id, owner, own route and web search are independent, so one step can add several
// sentences.
void check_stages(const Plan& plan, Sentences& out) {
  // File names of the earlier steps that reached the file-name check without a conflict, with
  // their ids in the order they were added.
  std::unordered_map<std::string, std::vector<std::string_view>> file_names;
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    const Stage& s = plan.stages[i];
    auto earlier = plan.stages.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::any_of(plan.stages.begin(), earlier, [&](const Stage& e) { return e.id == s.id; }))
      out.push_back(fmt::format("duplicate stage id {}", s.id));

    // The id rules form a chain: a blank or overlong id never reaches the file-name check. Length
    // is counted in characters and not bytes, so 64 pass and 65 are refused.
    if (text::trim(s.id).empty()) {
      out.emplace_back("a stage id is empty");
    } else if (text::scalar_count(s.id) > kMaxStageIdLength) {
      out.push_back(fmt::format("stage id {} is longer than 64 characters", text::debug_quote(s.id)));
    } else {
      auto& ids = file_names[app::artifact_name(s.id)];
      // Looks for a different id with the same file name. An exact repeat was already reported as
      // a duplicate above and must not be reported again here.
      auto clash = std::find_if(ids.begin(), ids.end(), [&](std::string_view id) { return id != s.id; });
      if (clash != ids.end())
        out.push_back(fmt::format("stage ids {} and {} make the same file name", *clash, s.id));
      else
        ids.push_back(s.id);
    }

    if (!member_with_role(plan, s.owner_role))
      out.push_back(fmt::format("stage {} is owned by {}, who is not on the team", s.id, s.owner_role));
    if (s.uses)
      if (auto problem = route::validate(s.uses->route, s.uses->model, s.uses->effort))
        out.push_back(fmt::format("step {}: {}", s.id, *problem));

    if (s.owner_role == kWebResearcher) {
      // Stays empty when the step has no route of its own and its owner is not on the team. Such a
      // step falls through to the last branch and gets the web search sentence as well as the one
      // about its owner.
      auto where = stage_route(plan, s);
      if (where && (where->route == "R3" || where->route == "R5")) {
        // Anthropic and OpenAI search the web themselves.
      } else if (where && where->route == "R12") {
        if (where->model == "openrouter/free" || where->model.ends_with(":free"))
          out.push_back(fmt::format(
              "step {} searches the web, which OpenRouter charges for even on free models, so it needs a paid model",
              s.id));
      } else {
        out.push_back(fmt::format("step {} searches the web, so it runs on OpenRouter, Anthropic or OpenAI", s.id));
      }
    }
  }
}

// Requires a step to come after the steps it waits for. With unique ids this also rules out
// circles, since some step in a circle would have to wait for a later one.
void check_waits(const Plan& plan, Sentences& out) {
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    const Stage& s = plan.stages[i];
    auto before_end = plan.stages.begin() + static_cast<std::ptrdiff_t>(i);
    for (std::size_t k = 0; k < s.after.size(); ++k) {
      const std::string& wait = s.after[k];
      auto named = [&](const Stage& e) { return e.id == wait; };
      auto earlier_waits = s.after.begin() + static_cast<std::ptrdiff_t>(k);
      // Tested first, so a step that lists itself twice is told twice that it waits for itself,
      // and not that it repeats a wait.
      if (wait == s.id) {
        out.push_back(fmt::format("stage {} waits for itself", s.id));
      } else if (std::find(s.after.begin(), earlier_waits, wait) != earlier_waits) {
        // The step must exist somewhere in the plan but not before this one. If a comes before b
        // and waits for b, nothing precedes a, so the wait is reported.
        out.push_back(fmt::format("stage {} waits for {} more than once", s.id, wait));
      } else if (std::any_of(plan.stages.begin(), plan.stages.end(), named) &&
                 std::none_of(plan.stages.begin(), before_end, named)) {
        out.push_back(fmt::format("stage {} waits for {}, which comes after it. Put {} first", s.id, wait, wait));
      }
      // A wait that names no step is skipped when the plan runs; it is not a problem here.
    }
  }
}

}  // namespace

// Applies only when the plan asks for no retention; with another privacy setting the list is
// empty.
Sentences no_retention_problems(const Plan& plan) {
  Sentences out;
  if (plan.privacy != plan::Privacy::NoRetention) return out;
  for (const auto& s : plan.stages) {
    auto where = stage_route(plan, s);
    // A step with no route at all is passed over here, since check_stages already reports its
    // missing owner.
    if (where && where->route != "R12")
      out.push_back(fmt::format(
          "step {} runs on {}, which cannot promise to keep nothing for one request. Move it to OpenRouter, or "
          "allow providers to keep requests",
          s.id, provider_name(where->route)));
    // Checked apart from the route, so a web research step on another route than R12 gets both
    // sentences.
    if (s.owner_role == kWebResearcher)
      out.push_back(fmt::format(
          "step {} searches the web, and OpenRouter's promise to keep nothing does not cover its search. Turn web "
          "research off, or allow providers to keep requests",
          s.id));
  }
  for (const auto& f : plan.fallbacks)
    if (f.route != "R12")
      out.push_back(fmt::format("the stand-in for {} runs on {}, which cannot promise to keep nothing for one request",
                                f.role, provider_name(f.route)));
  return out;
}

// The order of the calls is the order of the sentences, which callers may show or compare as a
// list. set_plan hands this same list back when it refuses a plan.
Sentences validate_plan(const Plan& plan) {
  Sentences out;
  if (text::trim(plan.brief).empty()) out.emplace_back("the brief is empty");
  if (plan.stages.empty()) out.emplace_back("the plan has no stages");
  check_team(plan, out);
  check_fallbacks(plan, out);
  check_stages(plan, out);
  for (auto& problem : no_retention_problems(plan)) out.push_back(std::move(problem));
  check_waits(plan, out);
  return out;
}

}  // namespace noxel_core::flow
