// Templates, usage, budgets, sources and the action policy: each answers one App operation taken
// under the app lock (a template read from a source is read without it); the policy and guardrail
// changes refuse first while any counted job runs.
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "shell/commands/project.hpp"
#include "store/policy.hpp"
#include "util/clock.hpp"

namespace noxel_app {

namespace {

namespace policy_clock = noxel_core::clock;
namespace policy = noxel_core::policy;
using noxel_core::app::App;

// Wraps a sentence as the JSON string error a Reply carries, the same shape the template commands
// below give their own errors.
Reply policy_refusal(const std::string& sentence) { return std::unexpected(json::Value(sentence)); }

// Compares the text with the name policy::name gives for each of the three permissions, so the
// accepted spellings stay in step with that function. Other text, such as "maybe", gives nullopt,
// and the matrix decoder then fails as a whole.
std::optional<policy::Permission> permission_named(std::string_view name) {
  for (auto permission : {policy::Permission::Allow, policy::Permission::Ask, policy::Permission::Deny})
    if (policy::name(permission) == name) return permission;
  return std::nullopt;
}

}  // namespace

namespace decoding {

// A value that is no string and a string that names no tool both give nullopt. The caller then
// sees an "invalid args `tool`" refusal and set_guardrail is not entered, even while a job is
// running.
std::optional<GuardTool> Decode<GuardTool>::from(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  auto tool = policy::tool_named(v.get<std::string>());
  if (!tool) return std::nullopt;
  return GuardTool{*tool};
}

// Reads an object of role to tool name to permission name, such as {"writer": {"read": "allow"}}
// if those are the names in use. It is all or nothing: one unknown tool, unknown permission or
// wrongly typed value drops the whole matrix, so a half-read policy never reaches the App. Role
// names are taken as they come, and an empty object decodes to an empty matrix.
std::optional<PolicyMatrix> Decode<PolicyMatrix>::from(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  PolicyMatrix out;
  for (const auto& [role, tools] : v.items()) {
    if (!tools.is_object()) return std::nullopt;
    // Indexing creates the role's entry at once, so a role with an empty tools object is still
    // present in the result, with nothing set.
    policy::Entry& entry = out.matrix[role];
    for (const auto& [tool_name, permission_name] : tools.items()) {
      auto tool = policy::tool_named(tool_name);
      if (!tool || !permission_name.is_string()) return std::nullopt;
      auto permission = permission_named(permission_name.get<std::string>());
      if (!permission) return std::nullopt;
      entry[*tool] = *permission;
    }
  }
  return out;
}

}  // namespace decoding

// The source's text and stored copy are taken under the app lock and read by the reader without
// it, as a counted job, so every view answers while a template is read; keeping what was read
// takes the lock again.
Reply template_preview(Shared& sh, const std::string& source_id) {
  auto job = blocking(sh.running, [&]() -> Reply {
    auto source = with_app(sh, [&](App& app) { return app.template_source(source_id); });
    if (!source) return std::unexpected(json::Value(source.error()));
    auto candidate = source->read();
    if (!candidate) return std::unexpected(json::Value(candidate.error()));
    return reply_of(App::template_preview_of(*candidate));
  });
  // Two results are nested here. The outer one fails when the job itself could not give a result;
  // the inner Reply holds what the job answered, which may be an error from finding or reading the
  // source.
  if (!job) return std::unexpected(json::Value(job.error()));
  return std::move(*job);
}

// Takes the app lock twice, once to fetch the source and once to keep what was read, with the slow
// read in between. The job captures the arguments by reference, which holds because its result is
// back before this function returns.
Reply use_template(Shared& sh, const std::string& source_id, bool look, bool outline, bool style) {
  auto job = blocking(sh.running, [&]() -> Reply {
    auto source = with_app(sh, [&](App& app) { return app.template_source(source_id); });
    if (!source) return std::unexpected(json::Value(source.error()));
    auto candidate = source->read();
    if (!candidate) return std::unexpected(json::Value(candidate.error()));
    // Other commands may have changed the App during the read, so the source fetched at the start
    // is handed over together with what was read from it.
    return with_app(sh, [&](App& app) {
      return reply_of(app.use_template_read(*source, std::move(*candidate), look, outline, style, policy_clock::now()));
    });
  });
  if (!job) return std::unexpected(json::Value(job.error()));
  return std::move(*job);
}

Reply edit_template(Shared& sh, const std::string& name, const std::vector<std::string>& outline,
                    const std::string& style, bool keep_look) {
  // The clock is read inside the locked call, so the time recorded is that of the change and not
  // that of the moment the command began to wait for the lock. The other timed commands here do
  // the same.
  return with_app(sh, [&](App& app) {
    return reply_of(app.edit_template(name, outline, style, keep_look, policy_clock::now()));
  });
}

Reply templates(Shared& sh) {
  // App::templates gives its value directly and not through reply_of, so the lambda names Reply as
  // its return type for the conversion.
  return with_app(sh, [](App& app) -> Reply { return app.templates(); });
}

Reply use_starter(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.use_starter(id, policy_clock::now())); });
}

Reply share_template(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.share_template()); });
}

Reply use_shared_template(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.use_shared_template(id, policy_clock::now())); });
}

Reply delete_shared_template(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.delete_shared_template(id)); });
}

Reply clear_template_look(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.clear_template_look(policy_clock::now())); });
}

Reply export_usage_csv(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.export_usage_csv(policy_clock::now())); });
}

Reply export_decision_log(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.export_decision_log(policy_clock::now())); });
}

Reply add_source_results(Shared& sh, const std::string& from, const std::vector<std::string>& stages) {
  return with_app(sh, [&](App& app) { return reply_of(app.add_source_results(from, stages)); });
}

Reply set_source_role(Shared& sh, const std::string& id, const std::string& role) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_source_role(id, role)); });
}

Reply remove_source(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.remove_source(id)); });
}

// Whole has already turned away negative and fractional numbers at decoding. The App checks how
// the two amounts relate: with a limit of 1000, a per-task amount of 1000 passes, while 0 and 1001
// are refused.
Reply set_budget(Shared& sh, const Whole& limit, const Whole& per_task) {
  return with_app(sh, [&](App& app) { return reply_of(app.set_budget(limit.value, per_task.value)); });
}

// The new limit must be above the current one; an equal limit is refused by the App.
Reply raise_budget(Shared& sh, const Whole& new_limit) {
  return with_app(sh, [&](App& app) { return reply_of(app.raise_budget(new_limit.value)); });
}

Reply raise_project_limit(Shared& sh, double dollars) {
  return with_app(sh, [&](App& app) { return reply_of(app.raise_project_limit(dollars)); });
}

Reply set_action_policy(Shared& sh, const PolicyMatrix& matrix) {
  // Asked before the app lock is taken, so a refusal comes back without waiting for the App or
  // changing it. The matrix is decoded by then, so a malformed one is reported as such even while
  // work runs.
  if (auto refused = busy(sh, BusyCheck::SetActionPolicy)) return policy_refusal(*refused);
  return with_app(sh, [&](App& app) { return reply_of(app.set_action_policy(matrix.matrix, policy_clock::now())); });
}

// One decision covers the whole list of ids; approving some and denying others takes two calls.
Reply decide_actions(Shared& sh, const std::vector<std::string>& ids, bool approve, const std::string& by) {
  return with_app(sh, [&](App& app) {
    return reply_of(app.decide_actions(ids, approve, by, policy_clock::now()));
  });
}

// Takes one tool and applies to the roles together. With ask false, the delete tool ends up as
// Deny for the roles that policy::checking does not pick out; the App refuses the write tool here.
Reply set_guardrail(Shared& sh, const GuardTool& tool, bool ask) {
  if (auto refused = busy(sh, BusyCheck::SetGuardrail)) return policy_refusal(*refused);
  return with_app(sh, [&](App& app) { return reply_of(app.set_guardrail(tool.tool, ask, policy_clock::now())); });
}

// For each command, the template types, the argument keys and the handler's parameters after
// Shared must stand in the same order. Swapping two keys of one type still compiles but passes the
// values to the wrong parameters. The keys are the names callers send, so renaming one breaks
// them.
void register_project_policy_commands(Dispatcher& d) {
  using S = std::string;
  using Texts = std::vector<std::string>;
  on_command<S>(d, "template_preview", {"sourceId"}, template_preview);
  on_command<S, bool, bool, bool>(d, "use_template", {"sourceId", "look", "outline", "style"}, use_template);
  on_command<S, Texts, S, bool>(d, "edit_template", {"name", "outline", "style", "keepLook"}, edit_template);
  on_command<>(d, "templates", {}, templates);
  on_command<S>(d, "use_starter", {"id"}, use_starter);
  on_command<>(d, "share_template", {}, share_template);
  on_command<S>(d, "use_shared_template", {"id"}, use_shared_template);
  on_command<S>(d, "delete_shared_template", {"id"}, delete_shared_template);
  on_command<>(d, "clear_template_look", {}, clear_template_look);
  // The sweeps run without the app lock.
  d.handle("usage_everywhere", with_args<>({}, [](Context& cx) -> Reply { return page_sweep(cx).usage_everywhere(); }));
  d.handle("reliability", with_args<>({}, [](Context& cx) -> Reply { return page_sweep(cx).reliability(); }));
  on_command<>(d, "export_usage_csv", {}, export_usage_csv);
  on_command<>(d, "export_decision_log", {}, export_decision_log);
  on_command<S, Texts>(d, "add_source_results", {"from", "stages"}, add_source_results);
  on_command<S, S>(d, "set_source_role", {"id", "role"}, set_source_role);
  on_command<S>(d, "remove_source", {"id"}, remove_source);
  on_command<Whole, Whole>(d, "set_budget", {"limit", "perTask"}, set_budget);
  on_command<Whole>(d, "raise_budget", {"newLimit"}, raise_budget);
  on_command<double>(d, "raise_project_limit", {"dollars"}, raise_project_limit);
  on_command<PolicyMatrix>(d, "set_action_policy", {"matrix"}, set_action_policy);
  on_command<Texts, bool, S>(d, "decide_actions", {"ids", "approve", "by"}, decide_actions);
  on_command<GuardTool, bool>(d, "set_guardrail", {"tool", "ask"}, set_guardrail);
}

}  // namespace noxel_app
