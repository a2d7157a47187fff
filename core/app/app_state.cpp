// The state view: the one object the window draws every project screen from, rebuilt from the
// open project's stores and run ledger on each call (its rows per task from text kept between
// calls). Its members are computed in a fixed order; the first supplier that fails decides the
// sentence the whole view fails with, and what the view can do without only changes its own
// member.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "code/code.hpp"
#include "code/code_review.hpp"
#include "code/kit.hpp"
#include "documents/look.hpp"
#include "stage/api_limits.hpp"
#include "stage/exercise.hpp"
#include "stage/notes.hpp"
#include "stage/workflows.hpp"
#include "store/meters.hpp"
#include "store/plan.hpp"
#include "store/workflows_roles.hpp"
#include "textsafety/redact.hpp"

namespace noxel_core::app {

namespace {

json::Value optional_number(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

std::string_view gate_word(plan::Gate gate) {
  switch (gate) {
    case plan::Gate::Allowed:
      return "allowed";
    case plan::Gate::NotApproved:
      return "not_approved";
    case plan::Gate::PlanChanged:
      return "plan_changed";
  }
  return "not_approved";
}

// The plan's steps whose every wait has left the plan: {id, title, missing}.
json::Value steps_left_without_input(const plan::Plan& plan) {
  json::Value listed = json::Value::array();
  for (const auto& stage : plan.stages) {
    if (stage.after.empty()) continue;
    const auto missing = plan.missing_waits(stage.id);
    if (missing.size() != stage.after.size()) continue;
    listed.push_back(json::Value{{"id", stage.id}, {"title", stage.title}, {"missing", missing}});
  }
  return listed;
}

}  // namespace

json::Value App::app_view(const fs::path& project) {
  const bool page = kit::has_page(project);
  auto ready = kit::ready(project);
  json::Value view = json::Value::object();
  view["page"] = page;
  view["opens"] = ready.has_value();
  view["why"] = (!ready && page) ? json::Value(ready.error()) : json::Value(nullptr);
  return view;
}

Result<json::Value> App::state(std::string_view engine_text) const {
  json::Value raw = TRY(state_raw(engine_text));
  if (!presentation) return raw;
  return redact::scrub_value(raw, *presentation);
}

Result<json::Value> App::state_raw(std::string_view engine_text) const {
  if (!studio) return fail(std::string(kNoProject));
  const flow::Studio& ledger = *studio;
  const fs::path folder = ledger.project().root();
  const auto& plan = ledger.plan();
  // The usage ledger's step rows and meter texts, as they stand now.
  const meters::Totals* totals = TRY(ledger.usage_totals());
  const std::string tokens_text = totals->display(meters::Meter::Tokens);
  const std::string window_text = totals->display(meters::Meter::PlanWindow);
  const std::string dollars_text = totals->display(meters::Meter::ApiDollars);

  json::Value state = json::Value::object();
  state["open"] = true;
  state["name"] = open ? json::Value(*open) : json::Value(nullptr);
  state["brief"] = TRY(ledger.project().brief());

  json::Value failures = json::Value::object();
  for (const auto& [stage, reason] : TRY(ledger.failed_stages())) failures[stage] = reason;
  state["failures"] = std::move(failures);
  json::Value kinds = json::Value::object();
  for (const auto& [stage, reason] : TRY(ledger.failed_stages()))
    if (auto kind = api_limits::kind_of(reason)) kinds[stage] = std::string(api_limits::text(*kind));
  state["failure_kinds"] = std::move(kinds);
  // What a step refused for its length needs, as data beside its note (which the ledger keeps short).
  json::Value too_long = json::Value::object();
  for (auto& [stage, advice] : TRY(ledger.too_long_failures())) too_long[stage] = std::move(advice);
  state["too_long"] = std::move(too_long);

  state["will_skip"] = plan ? steps_left_without_input(*plan) : json::Value::array();

  json::Value stand_ins = json::Value::object();
  for (auto& [stage, payload] : TRY(ledger.stand_ins_used())) stand_ins[stage] = std::move(payload);
  state["stand_ins"] = std::move(stand_ins);

  json::Value code_files = json::Value::array();
  for (const auto& file : TRY(code::files(folder)))
    code_files.push_back(json::Value{{"path", file.path}, {"bytes", file.size}});
  state["code_files"] = std::move(code_files);

  state["app"] = app_view(folder);
  state["links"] = TRY(project_links());

  auto has_step = [&](std::string_view id) {
    return plan && std::ranges::any_of(plan->stages, [&](const plan::Stage& s) { return s.id == id; });
  };
  state["web_research"] = has_step("web_research");
  state["humaniser"] = has_step("polish_finish");
  state["can_humanise"] = plan ? workflows::can_humanise(*plan) : false;

  const sources::SourceStore store = TRY(sources::SourceStore::open(folder));
  json::Value source_rows = json::Value::array();
  const auto source_roles = roles::Roles::open(folder);
  for (const auto& snapshot : store.snapshots) source_rows.push_back(source_view(source_roles, snapshot));
  state["sources"] = std::move(source_rows);

  json::Value plan_json(nullptr);
  if (plan) {
    try {
      plan_json = plan::to_value(*plan);
    } catch (const std::exception&) {
      plan_json = nullptr;
    }
  }
  state["plan"] = std::move(plan_json);

  json::Value roles = json::Value::object();
  if (plan)
    for (const auto& member : plan->team)
      if (const workflows::Role* role = workflows::find_role(member.role)) roles[member.role] = role_view(*role);
  state["role_info"] = std::move(roles);

  json::Value problems = json::Value::array();
  if (plan)
    for (auto& problem : flow::validate_plan(*plan)) problems.push_back(std::move(problem));
  state["problems"] = std::move(problems);

  state["gate"] = std::string(gate_word(ledger.gate()));
  state["approved_by"] = ledger.approval() ? json::Value(ledger.approval()->by) : json::Value(nullptr);
  state["policy"] = TRY(ledger.policy_view());

  json::Value code_review_view = json::Value::object();
  code_review_view["items"] = TRY(code_review::summary(folder));
  // The commit the repository's files name: the view runs no program, so git never holds it up.
  auto head = code_review::read_head(folder);
  code_review_view["head"] = head ? json::Value(*head) : json::Value(nullptr);
  state["code_review"] = std::move(code_review_view);

  state["artifacts"] = TRY(ledger.project().artifacts());

  // A row per task of the whole history: carried as the text kept for it (see the end).
  state["steps"] = json::prewritten(totals->step_rows_text());
  state["meters"] = json::Value{{"tokens", tokens_text}, {"plan_window", window_text}, {"api_dollars", dollars_text}};
  state["engine"] = std::string(engine_text);
  state["review"] = peer ? peer->summaries() : json::Value(nullptr);
  state["outbox"] = outbox_view();
  state["writes"] = writes_view();

  json::Value note_rows = json::Value::array();
  const notes::Notes notes_file = TRY(notes::Notes::open(folder));
  for (const auto& note : notes_file.notes()) note_rows.push_back(note_json(note));
  state["notes"] = std::move(note_rows);

  const auto rules = TRY(exercise::load(folder));
  state["rules"] =
      rules ? json::Value{{"text", rules->text}, {"at", rules->at}, {"sha256", rules->sha256}} : json::Value(nullptr);

  json::Value routes = json::Value::object();
  for (const auto& [route, cost] : TRY(ledger.cost_by_route()))
    routes[route] = json::Value{{"tokens", optional_number(cost.tokens)},
                                {"api_dollars", optional_number(cost.api_dollars)},
                                {"unknown_token_steps", cost.unknown_token_steps}};
  state["cost_by_route"] = std::move(routes);

  json::Value models = json::Value::array();
  for (const auto& row : TRY(ledger.tokens_by_model()))
    models.push_back(json::Value{{"route", row.route},
                                 {"model", row.model},
                                 {"tokens", optional_number(row.tokens)},
                                 {"unknown_token_steps", row.unknown_token_steps}});
  state["tokens_by_model"] = std::move(models);

  state["timings"] = json::prewritten(TRY(open_timings_text()));

  const auto budget = ledger.budget_status();
  state["budget"] = budget ? json::Value{{"limit", budget->limit},
                                         {"spent", budget->spent},
                                         {"available", budget->available},
                                         {"paused", budget->paused},
                                         {"unknown_charges", budget->unknown_charges}}
                           : json::Value(nullptr);
  state["project_limit"] = TRY(project_limit_view());

  const auto saved = TRY(look::load(folder));
  state["look"] = nullptr;
  if (saved) state["look"] = TRY(saved_look_view(*saved));

  // The members with a row per task of the whole history (usage_rows, steps, timings) are
  // carried as their compact text, kept between views and written again only where a row
  // changed, so a view costs the same on a long history as on a short one but for a copy of
  // those bytes. Readers take them back as values with json::read_back.
  state["usage_rows"] = json::prewritten(TRY(open_usage_rows_text()));
  return state;
}

}  // namespace noxel_core::app
