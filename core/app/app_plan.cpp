// Plan settings and approval: saving, proposing and fitting plans, the use cases, the plan
// switches (stand-ins, web research, polishing, Keynote, prototype), budgets, the dollar limit,
// guardrails and policy, privacy, the estimate, one assignment's check, approval and the
// project rules.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.hpp"
#include "providers/spend.hpp"
#include "stage/exercise.hpp"
#include "stage/fallback.hpp"
#include "stage/workflows.hpp"
#include "store/route.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

constexpr std::string_view kRunningCode =
    "Projects that write running code are off. Turn on \"Allow projects that write running code\" in Settings to "
    "build an app or add a clickable prototype.";
constexpr std::string_view kNoPlan = "there is no plan";
constexpr std::string_view kNoWebKey = "Web research needs an OpenRouter, Anthropic or OpenAI key. Connect one in Settings.";
constexpr std::string_view kNothingToPolish =
    "This plan does not end with a step that writes the finished text, so there is nothing to polish.";
constexpr std::string_view kNoDeck = "This plan makes no slides, so there is no deck for Keynote to build.";
constexpr std::string_view kWritesCode = "This plan already writes code, so a separate prototype step is not needed.";
constexpr std::string_view kDollars = "Type a limit in dollars, such as 10";
constexpr std::string_view kNoPlanYet = "This project has no plan yet";
std::string unreadable_plan(std::string_view why) { return fmt::format("the plan could not be read: {}", why); }
// `ids` is the list already joined with commas; the name is quoted because it comes from the
// caller.
std::string not_a_use_case(std::string_view name, std::string_view ids) {
  return fmt::format("{} is not a use case. Use one of {}", text::debug_quote(name), ids);
}

}  // namespace say

namespace {

// Checked results carry a list of sentences as their error, so a single problem is wrapped in a
// list of one.
Sentences one(std::string_view sentence) { return Sentences{std::string(sentence)}; }

// Goes the other way, for methods whose Result holds one string: two problems become "first;
// second".
std::string joined(const Sentences& problems) { return fmt::format("{}", fmt::join(problems, "; ")); }

// Matches the one fixed name or a ":free" ending, so "a/b:free" is free and "a/free-b" is not.
bool is_free_model(std::string_view model) { return model == "openrouter/free" || model.ends_with(":free"); }

// A maker role for web research: not a checking row of the catalog, and a role missing from the
// catalog unless it is the reviewer.
bool is_maker(std::string_view role) {
  // A role the catalog knows is judged by its row alone; the name is compared only when there is
  // no row.
  if (const auto* row = workflows::find_role(role)) return !row->checks;
  return role != "reviewer";
}

// A copy of the open project's plan to change.
Checked<plan::Plan> current_plan(const App& app) {
  // The project is checked before the plan, since the plan is reached through the studio. The
  // caller gets its own copy, so the stored plan stays as it was until set_plan accepts the
  // changed one.
  if (!app.studio) return std::unexpected(one(kNoProject));
  if (!app.studio->plan()) return std::unexpected(one(say::kNoPlan));
  return *app.studio->plan();
}

}  // namespace

plan::Plan App::fitted(plan::Plan plan) const {
  if (!runnable) return plan;
  const auto& routes = *runnable;
  route::fit(plan.team, [&](std::string_view r) { return std::ranges::find(routes, r) != routes.end(); });
  plan.fallbacks = fallback::stand_ins(plan.team);
  return plan;
}

// Stores a plan sent as JSON. The plan is read first, so an unreadable one is reported even when
// no project is open.
Checked<void> App::save_plan(const json::Value& value, std::uint64_t now) {
  auto read = plan::read(value);
  if (!read) return std::unexpected(one(say::unreadable_plan(read.error())));
  plan::Plan plan = std::move(*read);
  if (!plan.fallbacks.empty()) plan.fallbacks = fallback::stand_ins(plan.team);
  if (running_code == false) {
    // Checked here as well as below, because this branch reads the current plan through the
    // studio.
    if (!studio) return std::unexpected(one(kNoProject));
    const auto& current = studio->plan();
    // The new plan is compared with the current one, or with null when the project has none, so
    // what is refused is bringing code in.
    if (workflows::introduces_code(current ? &*current : nullptr, plan)) return std::unexpected(one(say::kRunningCode));
  }
  if (!studio) return std::unexpected(one(kNoProject));
  return studio->set_plan(std::move(plan), clock::stamp(now));
}

// Asks the engine for a plan and stores it unapproved by this method. Each TRY leaves with the
// error at once, so a brief or rules that cannot be read stop it before the engine is called.
Result<void> App::propose(const engine::Engine& engine, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  std::string brief = TRY(studio->project().brief());
  std::string rules = TRY(exercise::instructions(studio->project().root()));
  // The rules follow the brief after a blank line; without rules the brief is sent alone.
  std::string request = rules.empty() ? brief : fmt::format("{}\n\n{}", brief, rules);
  engine::PlanProposal proposal = TRY(engine.propose_plan(request));
  proposal.plan.fallbacks = fallback::stand_ins(proposal.plan.team);
  // Usage is recorded before the plan is stored, so the cost of a proposal stays on record even if
  // set_plan then refuses the plan.
  TRY_VOID(studio->record_usage(proposal.usage, clock::stamp(now)));
  auto stored = studio->set_plan(std::move(proposal.plan), clock::stamp(now));
  if (!stored) return fail(joined(stored.error()));
  return {};
}

Result<void> App::use_workflow(std::string_view name, const plan::StepModel& author, const plan::StepModel& reviewer,
                               std::uint64_t now) {
  auto workflow = workflows::Workflow::from_id(name);
  // The name is checked before the project, and the refusal lists the ids that would work, taken
  // from the same catalog that from_id looks in.
  if (!workflow) {
    std::vector<std::string_view> ids;
    for (const auto& w : workflows::Workflow::all()) ids.push_back(w.id());
    return fail(say::not_a_use_case(name, fmt::format("{}", fmt::join(ids, ", "))));
  }
  if (!studio) return fail(std::string(kNoProject));
  std::string brief = TRY(studio->project().brief());
  auto built = workflows::plan_for(*workflow, brief, author, reviewer);
  if (!built) return fail(joined(built.error()));
  // The built plan uses the author and reviewer given by the caller, so it is fitted to the
  // runnable routes before it is stored.
  auto stored = studio->set_plan(fitted(std::move(*built)), clock::stamp(now));
  if (!stored) return fail(joined(stored.error()));
  return {};
}

json::Value App::use_cases() {
  json::Value list = json::Value::array();
  for (const auto& workflow : workflows::Workflow::all()) {
    // Steps and owners are filled in the same loop and must stay in step: owners[i] is the role
    // that does steps[i].
    json::Value steps = json::Value::array();
    json::Value owners = json::Value::array();
    for (const auto& step : workflow.steps()) {
      steps.push_back(std::string(step.title));
      owners.push_back(std::string(step.owner_role));
    }
    json::Value team = json::Value::array();
    for (const auto& role : workflow.team()) team.push_back(role_view(role));
    const bool wants_files = workflow.kind() != workflows::Workflow::AppDevelopment &&
                             workflow.kind() != workflows::Workflow::SocialPublishing;
    list.push_back(json::Value{{"id", std::string(workflow.id())},
                               {"name", std::string(workflow.name())},
                               {"promise", std::string(workflow.promise())},
                               {"steps", std::move(steps)},
                               {"owners", std::move(owners)},
                               {"team", std::move(team)},
                               {"wants_files", wants_files}});
  }
  return list;
}


Checked<void> App::set_stand_ins(bool on, std::uint64_t now) {
  plan::Plan plan = TRY(current_plan(*this));
  plan.fallbacks = on ? fallback::stand_ins(plan.team) : std::vector<plan::Assignment>{};
  return studio->set_plan(std::move(plan), clock::stamp(now));
}

// Turning research on needs a route and model for the researcher. The team is searched first, then
// a short list of defaults, and only if neither gives a usable route is the switch refused.
Checked<void> App::set_web_research(bool on, std::uint64_t now) {
  plan::Plan plan = TRY(current_plan(*this));
  if (!on) return studio->set_plan(workflows::without_web_research(std::move(plan)), clock::stamp(now));
  auto listed = [&](std::string_view r) {
    // When the runnable routes are not known, each route is taken as usable.
    return !runnable || std::ranges::find(*runnable, r) != runnable->end();
  };
  std::optional<plan::StepModel> choice;
  for (const auto& member : plan.team) {
    // An existing web researcher is skipped, so the choice comes from the other members; checking
    // roles are skipped too.
    if (member.role == "web_researcher" || !is_maker(member.role)) continue;
    if (member.route != "R3" && member.route != "R5" && member.route != "R12") continue;
    if (!listed(member.route) || is_free_model(member.model)) continue;
    // The first match in team order wins. Its route and model are taken over, but the effort is
    // set to medium whatever the member uses.
    choice = plan::StepModel{member.route, member.model, "medium"};
    break;
  }
  if (!choice) {
    // The order is the preference. If only R3 and R5 can run, R12 is passed over and R3 is chosen;
    // if the runnable routes are unknown, R12 is taken.
    static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
        {"R12", "anthropic/claude-haiku-5.5"}, {"R3", "claude-sonnet-5-5"}, {"R5", "gpt-6.1-terra"}};
    for (const auto& [r, model] : kDefaults) {
      if (!listed(r)) continue;
      choice = plan::StepModel{std::string(r), std::string(model), "medium"};
      break;
    }
    if (!choice) return std::unexpected(one(say::kNoWebKey));
  }
  plan = fitted(workflows::with_web_research(std::move(plan), *choice));
  return studio->set_plan(std::move(plan), clock::stamp(now));
}

// Only turning it on has a condition, so the step can be removed from a plan that could no longer
// take it.
Checked<void> App::set_humaniser(bool on, std::uint64_t now) {
  plan::Plan plan = TRY(current_plan(*this));
  if (on) {
    if (!workflows::can_humanise(plan)) return std::unexpected(one(say::kNothingToPolish));
    plan = workflows::with_humaniser(std::move(plan));
  } else {
    plan = workflows::without_humaniser(std::move(plan));
  }
  return studio->set_plan(std::move(plan), clock::stamp(now));
}

Checked<void> App::set_keynote(bool on, std::uint64_t now) {
  plan::Plan plan = TRY(current_plan(*this));
  // A plan counts as making slides when some stage id contains "deck" in lower case, as in
  // "s3-deck". Turning Keynote off skips this test.
  if (on && std::ranges::none_of(plan.stages, [](const plan::Stage& s) { return s.id.find("deck") != std::string::npos; }))
    return std::unexpected(one(say::kNoDeck));
  plan.keynote = on;
  return studio->set_plan(std::move(plan), clock::stamp(now));
}

Checked<void> App::set_prototype(bool on, bool running_code_allowed, std::uint64_t now) {
  // The permission matters only when turning the step on, so a prototype can still be removed
  // after the setting is switched off. It is tested before the plan is looked up.
  if (on && !running_code_allowed) return std::unexpected(one(say::kRunningCode));
  plan::Plan plan = TRY(current_plan(*this));
  if (on) {
    if (!workflows::can_prototype(plan)) return std::unexpected(one(say::kWritesCode));
    plan = workflows::with_prototype(std::move(plan));
  } else {
    plan = workflows::without_prototype(std::move(plan));
  }
  return studio->set_plan(std::move(plan), clock::stamp(now));
}

Result<void> App::set_budget(std::uint64_t limit, std::uint64_t per_task) {
  if (!studio) return fail(std::string(kNoProject));
  return studio->set_token_budget(limit, per_task);
}

Result<void> App::raise_budget(std::uint64_t new_limit) {
  if (!studio) return fail(std::string(kNoProject));
  return studio->raise_token_budget(new_limit);
}

Result<json::Value> App::raise_project_limit(double dollars) {
  // The finite test is needed for NaN, which is neither at most 0 nor above 10000 and would pass
  // the other two. The upper bound also keeps the conversion below well within range; 10000 itself
  // is allowed.
  if (!std::isfinite(dollars) || dollars <= 0 || dollars > 10000) return fail(std::string(say::kDollars));
  if (!studio) return fail(std::string(kNoProject));
  // The book counts in millionths of a dollar, so 12.34 becomes 12,340,000. Rounding matters
  // because the product can land just under a whole number, and a plain cast would then lose one
  // unit.
  auto micro = static_cast<std::uint64_t>(std::llround(dollars * 1'000'000.0));
  try {
    spend::SharedBook book = spend::project_book(studio->project().root());
    // The change is made inside the shared book's `with`, and a refusal from raise_cap leaves the
    // whole method. A runtime_error thrown on the way becomes an ordinary failure with its own
    // message.
    TRY_VOID(book.with([&](spend::SpendBook& b) { return b.raise_cap(micro); }));
  } catch (const std::runtime_error& stopped) {
    return fail(stopped.what());
  }
  return project_limit_view();
}

// Reads the whole policy, changes the entry for one tool and stores the whole policy again, so the
// other tools keep their settings. If the change is refused, nothing is stored.
Result<void> App::set_guardrail(policy::Tool tool, bool ask, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  policy::Matrix matrix = TRY(studio->policy());
  policy::Matrix changed = TRY(policy::set_guardrail(matrix, tool, ask));
  return set_action_policy(changed, now);
}

Result<void> App::set_action_policy(const policy::Matrix& matrix, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return studio->set_policy(matrix, clock::stamp(now));
}

bool App::plan_privacy() const {
  // With no project or no plan the answer is false, so false does not mean that a plan allows
  // retention.
  return studio && studio->plan() && studio->plan()->privacy == plan::Privacy::NoRetention;
}

Result<estimate::Estimate> App::plan_estimate(const apiconfig::Config& settings, const catalog::Saved* catalog,
                                              bool free_known, std::uint64_t free_remaining) const {
  if (!studio) return fail(std::string(kNoProject));
  if (!studio->plan()) return fail(std::string(say::kNoPlanYet));
  // An unknown free allowance is passed as no value, which is different from a known allowance of
  // 0; `free_remaining` is ignored in that case.
  return estimate::estimate(*studio->plan(), settings, catalog,
                            free_known ? std::optional<std::uint64_t>(free_remaining) : std::nullopt);
}

Result<void> App::check_assignment(std::string_view route, std::string_view model, std::string_view effort) {
  // A value from validate is the problem found, so an empty one means the assignment passes. No
  // project needs to be open.
  if (auto problem = route::validate(route, model, effort)) return fail(std::move(*problem));
  return {};
}

Result<void> App::approve(std::string_view by, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return studio->approve(by, clock::stamp(now));
}

// Sets or clears the project's rules, which propose later adds to its request. An empty result
// from exercise::set means there are now no rules.
Result<json::Value> App::set_exercise_rules(std::string_view text, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  auto rules = TRY(exercise::set(studio->project().root(), text, now));
  // Clearing is journaled too, with empty text and hash, so the journal shows when the rules
  // ended. The caller gets null in that case.
  json::Value payload{{"text", rules ? rules->text : ""}, {"sha256", rules ? rules->sha256 : ""}};
  TRY(studio->journal().append("exercise.rules", payload, clock::stamp(now)));
  if (!rules) return json::Value(nullptr);
  return json::Value{{"text", rules->text}, {"at", rules->at}, {"sha256", rules->sha256}};
}

}  // namespace noxel_core::app
