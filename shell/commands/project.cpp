// Projects, plans and settings: list, create, open, archive, restore and link projects, the state
// view and results, the plan and its switches, presentation mode. Opening or making another project
// is refused while work bound to the open project runs, so that work never finishes into another.
#include "shell/commands/project.hpp"

#include <string>
#include <vector>

#include "app/app.hpp"
#include "code/running_code.hpp"
#include "util/clock.hpp"

namespace noxel_app {

namespace {

namespace clock = noxel_core::clock;
namespace running_code = noxel_core::running_code;
using noxel_core::app::App;

// Puts the sentence on the error side of the Reply as a JSON string. The view is copied into a
// std::string first, so the reply does not depend on the caller's buffer.
Reply refuse_with(std::string_view sentence) { return std::unexpected(json::Value(std::string(sentence))); }

// Any count other than zero means busy. The answer is a snapshot taken without the app lock, so it
// can be out of date by the time a caller has acquired that lock; the callers that switch projects
// therefore ask twice.
bool project_bound_work(const Shared& sh) { return sh.project_jobs->load(std::memory_order_seq_cst) != 0; }

// Purely positional: elements 0, 1 and 2 fill the StepModel in that order, so a triple with its
// parts swapped is passed on swapped.
noxel_core::plan::StepModel step_model(const Triple& triple) { return {triple[0], triple[1], triple[2]}; }

// The routes with an API provider; the others (subscription routes among them) cannot run here.
bool has_api_provider(std::string_view route) {
  // The match is exact and case-sensitive: "R3" is accepted, while "R4", "r3" and an empty route
  // fall through to false.
  for (std::string_view known : {"R3", "R5", "R8", "R9", "R10", "R11", "R12", "R13"})
    if (route == known) return true;
  return false;
}

}  // namespace

Reply list_projects(Shared& sh) {
  return with_app(sh, [](App& app) -> Reply { return json::Value(app.projects()); });
}

noxel_core::app::Sweep page_sweep(Context& cx) {
  noxel_core::app::Sweep sweep = cx.sh->app->with([](App& app) { return app.sweep(); });
  // Without a call record the sweep keeps the `asked` value it got from the App.
  if (cx.call != nullptr) sweep.asked = cx.call->arrived;
  return sweep;
}

Reply create_project(Shared& sh, const std::string& name, const std::string& brief) {
  // Read before waiting for the app lock, then again under it. If the count is 1 here and drops to
  // 0 during the wait, the request is still refused, since work was running when it was made; if
  // it is 0 here and rises to 1 during the wait, the second read refuses it. Dropping either read
  // loses one of these cases.
  const bool bound_before = project_bound_work(sh);
  return with_app(sh, [&](App& app) -> Reply {
    if (bound_before || project_bound_work(sh)) return refuse_with(kOpenWhileBusy);
    return reply_of(app.create_project(name, brief, clock::now()));
  });
}

Reply open_project(Shared& sh, const std::string& name) {
  const bool bound_before = project_bound_work(sh);
  // The return type is spelled out because the branches return both a json::Value and a Reply,
  // which a lambda cannot deduce to one type.
  return with_app(sh, [&](App& app) -> Reply {
    if (bound_before || project_bound_work(sh)) {
      // The project the work belongs to stays open as it is: opening it again would replay its
      // journal and take its running tasks for failed ones.
      if (app.open_name() == name) return json::Value(nullptr);
      return refuse_with(kOpenWhileBusy);
    }
    // Reached only when both reads found no bound work. The name is not compared here, so asking
    // for the project that is already open does open it again.
    return reply_of(app.open_project(name));
  });
}

Reply archive_project(Shared& sh, const std::string& name) {
  // Asked before the app lock is taken; a value is the sentence to refuse with, and an empty
  // result lets the archiving go on.
  if (auto refused = busy(sh, BusyCheck::ArchiveProject)) return refuse_with(*refused);
  return with_app(sh, [&](App& app) { return reply_of(app.archive_project(name, clock::now())); });
}

Reply restore_project(Shared& sh, const std::string& name) {
  return with_app(sh, [&](App& app) { return reply_of(app.restore_project(name)); });
}

Reply link_project(Shared& sh, const std::string& from) {
  return with_app(sh, [&](App& app) { return reply_of(app.link_project(from)); });
}

Reply unlink_project(Shared& sh, const std::string& from) {
  return with_app(sh, [&](App& app) { return reply_of(app.unlink_project(from)); });
}

Reply project_results(Shared& sh, const std::string& name) {
  return with_app(sh, [&](App& app) { return reply_of(app.project_results(name)); });
}

// The project's state, with whether all AI work is on hold now (`ai_hold`: the hold's sentence, or
// null). A step's stored failure tells what held when it failed; the hold itself lasts only until
// the program ends, so the page asks here what holds now.
Reply get_state(Shared& sh, const std::string& engine) {
  return with_app(sh, [&](App& app) {
    auto state = app.state(engine);
    // A failed state, or one that is not an object, has no place for the extra key and is passed
    // on as it came.
    if (state && state->is_object()) {
      auto open = sh.latch.check();
      (*state)["ai_hold"] = open ? json::Value(nullptr) : json::Value(open.error());
    }
    return reply_of(std::move(state));
  });
}

Reply save_plan(Shared& sh, const AnyJson& plan) {
  const bool allowed = running_code::allowed(sh.dir);
  return with_app(sh, [&](App& app) {
    // Set under the same lock as the save, so no other holder of the lock can change the flag
    // between this line and save_plan.
    app.running_code = allowed;
    return reply_of(app.save_plan(plan.value, clock::now()));
  });
}

Reply ready_stages(Shared& sh) {
  return with_app(sh, [](App& app) -> Reply {
    // Skipping comes first so that the list below is taken from the plan as the skipping left it.
    // If skipping fails, its failure is the answer and no stages are listed.
    if (auto skipped = app.skip_steps_without_input(clock::now()); !skipped) return reply_of(skipped);
    return reply_of(app.ready_stages());
  });
}

Reply read_artifact(Shared& sh, const std::string& file) {
  return with_app(sh, [&](App& app) { return reply_of(app.read_artifact(file)); });
}

Reply check_assignment(const std::string& route, const std::string& model, const std::string& effort) {
  // Checked first, so a route outside the list gets this sentence whatever the model and effort
  // are. The rest is a static App check, which needs neither the lock nor an open project.
  if (!has_api_provider(route)) return refuse_with(kNoApiProvider);
  return reply_of(App::check_assignment(route, model, effort));
}

Reply use_workflow(Shared& sh, const std::string& name, const Triple& author, const Triple& reviewer) {
  // The setting is read only for the app workflow; other names go straight to the App.
  if (name == kAppWorkflow && !running_code::allowed(sh.dir)) return refuse_with(kRunningCodeOff);
  return with_app(sh, [&](App& app) {
    return reply_of(app.use_workflow(name, step_model(author), step_model(reviewer), clock::now()));
  });
}

Reply use_cases(Shared& sh) {
  json::Value cases = App::use_cases();
  if (cases.is_array() && !running_code::allowed(sh.dir)) {
    json::Value kept = json::Value::array();
    for (auto& item : cases) {
      // The type checks run before the read, so get only ever sees a string. With ids "a",
      // "app_development" and 7, the first and last are kept: an entry without a text id is never
      // taken for the app case.
      const bool app_case = item.is_object() && item.contains("id") && item["id"].is_string() &&
                            item["id"].get<std::string>() == kAppWorkflow;
      if (!app_case) kept.push_back(std::move(item));
    }
    cases = std::move(kept);
  }
  return cases;
}

Reply set_stand_ins(Shared& sh, bool on) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_stand_ins(on, clock::now())); });
}

Reply set_web_research(Shared& sh, bool on) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_web_research(on, clock::now())); });
}

Reply set_humaniser(Shared& sh, bool on) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_humaniser(on, clock::now())); });
}

Reply set_prototype(Shared& sh, bool on) {
  const bool allowed = running_code::allowed(sh.dir);
  // Unlike use_workflow, this does not refuse here: the setting is handed to the App along with
  // the switch.
  return with_app(sh, [&](App& app) { return reply_of(app.set_prototype(on, allowed, clock::now())); });
}

Reply set_keynote(Shared& sh, bool on) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_keynote(on, clock::now())); });
}

Reply set_presentation(Shared& sh, bool on) {
  // Looked up before the lock is taken. Capturing it by reference is sound because with_app runs
  // the lambda before it returns.
  const std::string home = home_text();
  return with_app(sh, [&](App& app) -> Reply {
    app.set_presentation(on, home);
    return json::Value(nullptr);
  });
}

Reply approve(Shared& sh, const std::string& by) {
  return with_app(sh, [&](App& app) { return reply_of(app.approve(by, clock::now())); });
}

Reply set_exercise_rules(Shared& sh, const std::string& text) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_exercise_rules(text, clock::now())); });
}

Reply cited_pages(Shared& sh, const std::string& stage) {
  return with_app(sh, [&](App& app) { return reply_of(app.cited_pages(stage, 5)); });
}

Reply save_result_to_folder(Shared& sh, const std::string& stage, const std::string& folder) {
  const std::string home = home_text();
  return with_app(sh, [&](App& app) {
    return reply_of(app.save_result_to_folder(stage, folder, fs::path(home), clock::now()));
  });
}

Reply request_dependency_install(Shared& sh, const std::string& task) {
  return with_app(sh, [&](App& app) { return reply_of(app.request_dependency_install(task, clock::now())); });
}

void register_project_plan_commands(Dispatcher& d) {
  using S = std::string;
  on_command<>(d, "list_projects", {}, list_projects);
  // Registered directly because page_sweep needs the whole Context for the call's arrival time,
  // while on_command passes on only the shared state.
  d.handle("projects_overview", with_args<>({}, [](Context& cx) -> Reply { return page_sweep(cx).projects_overview(); }));
  // Keys pair with the handler's parameters by position. Both are strings here, so swapping them
  // would still compile and would store the brief as the name.
  on_command<S, S>(d, "create_project", {"name", "brief"}, create_project);
  on_command<S>(d, "open_project", {"name"}, open_project);
  on_command<S>(d, "archive_project", {"name"}, archive_project);
  on_command<S>(d, "restore_project", {"name"}, restore_project);
  on_command<S>(d, "link_project", {"from"}, link_project);
  on_command<S>(d, "unlink_project", {"from"}, unlink_project);
  on_command<S>(d, "project_results", {"name"}, project_results);
  on_command<S>(d, "get_state", {"engine"}, get_state);
  on_command<AnyJson>(d, "save_plan", {"plan"}, save_plan);
  on_command<>(d, "ready_stages", {}, ready_stages);
  on_command<S>(d, "read_artifact", {"file"}, read_artifact);
  // The handler takes no shared state, so it does not fit on_command, which always passes that
  // first.
  d.handle("check_assignment", with_args<S, S, S>({"route", "model", "effort"},
                                                  [](Context&, S& route, S& model, S& effort) {
                                                    return check_assignment(route, model, effort);
                                                  }));
  on_command<S, Triple, Triple>(d, "use_workflow", {"name", "author", "reviewer"}, use_workflow);
  on_command<>(d, "use_cases", {}, use_cases);
  on_command<bool>(d, "set_stand_ins", {"on"}, set_stand_ins);
  on_command<bool>(d, "set_web_research", {"on"}, set_web_research);
  on_command<bool>(d, "set_humaniser", {"on"}, set_humaniser);
  on_command<bool>(d, "set_prototype", {"on"}, set_prototype);
  on_command<bool>(d, "set_keynote", {"on"}, set_keynote);
  on_command<bool>(d, "set_presentation", {"on"}, set_presentation);
  d.handle("running_code_allowed",
           [](Context& cx) -> Reply { return json::Value(running_code::allowed(cx.sh->dir)); });
  on_command<S>(d, "approve", {"by"}, approve);
  on_command<S>(d, "set_exercise_rules", {"text"}, set_exercise_rules);
  on_command<S>(d, "cited_pages", {"stage"}, cited_pages);
  on_command<S, S>(d, "save_result_to_folder", {"stage", "folder"}, save_result_to_folder);
  on_command<S>(d, "request_dependency_install", {"task"}, request_dependency_install);
}

// The single entry point for all project groups; a new group must be called here as well, or its
// commands are not installed through it.
void register_project_commands(Dispatcher& dispatcher) {
  register_project_plan_commands(dispatcher);
  register_project_review_commands(dispatcher);
  register_project_policy_commands(dispatcher);
  register_project_write_commands(dispatcher);
}

}  // namespace noxel_app
