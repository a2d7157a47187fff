// The action policy's rules.
#include "store/policy.hpp"

#include <array>
#include <cerrno>
#include <set>

#include "store/journal.hpp"
#include "store/workflows_roles.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"

namespace noxel_core::policy {

namespace {

// A name's position must equal its Tool's numeric value: name() indexes with the enum and
// tool_named() casts the index back. Inserting or reordering on one side alone would store
// permissions under the wrong tool. The names are also hashed into action ids, so renaming one
// changes the ids of its actions.
constexpr std::array<std::string_view, 7> kToolNames = {"read",   "artifact", "write",
                                                        "shell",  "external_send", "delete",
                                                        "dependency_install"};
constexpr std::array<std::string_view, 7> kToolDisplay = {"Read",  "Artifact",     "Write",
                                                          "Shell", "ExternalSend", "Delete",
                                                          "DependencyInstall"};
// These follow enum order for the same reason; read_matrix casts a position in kPermissionNames
// straight to Permission.
constexpr std::array<std::string_view, 3> kPermissionNames = {"allow", "ask", "deny"};
constexpr std::array<std::string_view, 3> kTierNames = {"destructive", "consequential", "reversible"};
constexpr std::array<std::string_view, 3> kGuardNames = {"ask_each_time", "never", "varies_by_role"};

// The tests compare these sentences word for word, so a change of wording has to be made there
// too.
constexpr std::string_view kCoverRoles = "Policy must cover exactly the plan's roles";
constexpr std::string_view kCoverTools = "Policy must cover every tool";
constexpr std::string_view kShellDenied = "Shell stays denied until a tested isolation backend is available";
constexpr std::string_view kCheckersReadOnly = "Checking roles cannot change files or take external actions";
constexpr std::string_view kNoDefaultAllow = "This action requires individual approval; it cannot default to Allow";
constexpr std::string_view kGuardrailTools = "Only sending outside, deleting and installing are set this way";
constexpr std::string_view kLeavesTaskFolder = "Action path must stay inside its task directory";
constexpr std::string_view kSymbolicLink = "Action path contains a symbolic link";

std::size_t index(Tool tool) { return static_cast<std::size_t>(tool); }

// Tools that change something outside the step's answer; checkers must be denied all of them.
bool changes_things(Tool tool) {
  // Read and Artifact are the two tools left out. An entry for a checker may be Allow or Ask only
  // for those two.
  return tool == Tool::Write || tool == Tool::Shell || tool == Tool::ExternalSend || tool == Tool::Delete ||
         tool == Tool::DependencyInstall;
}

// Tools that always need a person's decision.
bool needs_decision(Tool tool) {
  // This is a subset of changes_things without Write and Shell. The same three tools are refused
  // Allow by validate, raised to Ask by evaluate, and accepted by set_guardrail.
  return tool == Tool::ExternalSend || tool == Tool::Delete || tool == Tool::DependencyInstall;
}

// Splits at '/', dropping empty pieces (repeated and trailing slashes).
std::vector<std::string_view> components(std::string_view path) {
  // The pieces are views into the caller's text, so they must not outlive it.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound includes path.size() so that a start at the very end takes one more harmless round.
  // For "a/" the first round yields "a" and sets start to 2, then an empty piece is dropped and
  // start becomes 3, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A target leaves the task folder when it is absolute or has a ".." component.
bool leaves(std::string_view target) {
  // The test is on the text alone and resolves nothing, so "a/../b" counts as leaving although it
  // would end up inside. An empty target and "./a" do not leave.
  if (target.starts_with('/')) return true;
  for (std::string_view c : components(target))
    if (c == "..") return true;
  return false;
}

// The checking-role rule of validation: catalogued checkers, and the uncatalogued "reviewer".
bool checked_by_validation(std::string_view role) {
  // This differs from checking() for uncatalogued ids: "stylist" is a checker there but not here.
  // Its defaults are therefore strict, yet a matrix that lets it write still validates.
  if (const auto* row = workflows::find_role(role)) return row->checks;
  return role == "reviewer";
}

// A checker's column holds Deny wherever changes_things is true, and no decision tool starts as
// Allow, so the defaults keep the per-tool rules of validate.
Permission default_permission(Tool tool, bool checker) {
  switch (tool) {
    case Tool::Read:
    case Tool::Artifact: return Permission::Allow;
    case Tool::Write: return checker ? Permission::Deny : Permission::Allow;
    case Tool::Shell: return Permission::Deny;
    case Tool::ExternalSend:
    case Tool::Delete:
    case Tool::DependencyInstall: return checker ? Permission::Deny : Permission::Ask;
  }
  // Reached only by a value outside the enum, which is then refused.
  return Permission::Deny;
}

}  // namespace

std::string_view name(Tool tool) { return kToolNames[index(tool)]; }
std::string_view display_name(Tool tool) { return kToolDisplay[index(tool)]; }

// The match is exact and case-sensitive: "delete" is found, the display form "Delete" is not.
std::optional<Tool> tool_named(std::string_view name) {
  for (std::size_t i = 0; i < kToolNames.size(); ++i)
    if (kToolNames[i] == name) return static_cast<Tool>(i);
  return std::nullopt;
}

std::string_view name(Permission permission) { return kPermissionNames[static_cast<std::size_t>(permission)]; }
std::string_view name(Tier tier) { return kTierNames[static_cast<std::size_t>(tier)]; }
std::string_view name(Guard guard) { return kGuardNames[static_cast<std::size_t>(guard)]; }

// ---------------------------------------------------------------- actions

Tier Action::tier() const {
  switch (tool) {
    case Tool::Read:
    case Tool::Artifact: return Tier::Reversible;
    // Uses the same leaves() test as evaluate, so a write that evaluate raises from Allow to Ask
    // because of its target is also ranked Destructive.
    case Tool::Write: return leaves(target) ? Tier::Destructive : Tier::Reversible;
    case Tool::Delete: return Tier::Destructive;
    case Tool::Shell:
    case Tool::ExternalSend:
    case Tool::DependencyInstall: return Tier::Consequential;
  }
  return Tier::Consequential;
}

std::string Action::id(std::string_view scope) const {
  // Hashing a JSON array keeps the boundary between scope and action unambiguous, which plain
  // joining of strings would not.
  json::Value input = json::Value::array({json::Value(std::string(scope)), to_json(*this)});
  return hash::sha256_hex(json::compact(input));
}

// This object is the hashed input of Action::id, so adding, renaming or dropping a field changes
// the id of every action.
json::Value to_json(const Action& action) {
  json::Value v = json::Value::object();
  v["stage"] = action.stage;
  v["tool"] = std::string(name(action.tool));
  v["target"] = action.target;
  v["payload_hash"] = action.payload_hash;
  return v;
}

// ---------------------------------------------------------------- matrices

json::Value to_json(const Matrix& matrix) {
  json::Value out = json::Value::object();
  for (const auto& [role, entry] : matrix) {
    json::Value tools = json::Value::object();
    for (const auto& [tool, permission] : entry) tools[std::string(name(tool))] = std::string(name(permission));
    out[role] = std::move(tools);
  }
  return out;
}

// Only the form is checked here. An empty map or a role with missing tools is read without error,
// and validate is what reports incomplete cover. The first bad value ends the read and no partial
// matrix is returned.
Result<Matrix> read_matrix(const json::Value& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  Matrix matrix;
  for (const auto& [role, tools] : value.items()) {
    if (!tools.is_object()) return fail(json::invalid_type(tools, "a map"));
    Entry entry;
    for (const auto& [tool_name, permission] : tools.items()) {
      auto tool = tool_named(tool_name);
      if (!tool) return fail(json::unknown_variant(tool_name, kToolNames));
      // The reader yields a position in kPermissionNames, which the next line turns into the enum
      // of the same value.
      auto p = TRY(json::read_unit_variant(permission, kPermissionNames));
      entry[*tool] = static_cast<Permission>(p);
    }
    matrix[role] = std::move(entry);
  }
  return matrix;
}

json::Value to_json(const Guardrails& g) {
  json::Value v = json::Value::object();
  v["send_outside"] = std::string(name(g.send_outside));
  v["delete_files"] = std::string(name(g.delete_files));
  v["install_software"] = std::string(name(g.install_software));
  v["run_commands"] = std::string(name(g.run_commands));
  v["checkers_read_only"] = g.checkers_read_only;
  return v;
}

// The fallback leans to the strict side: an unknown role is treated as a checker, so its defaults
// deny writing and outside actions.
bool checking(std::string_view role) {
  if (const auto* row = workflows::find_role(role)) return row->checks;
  return role != "writer";
}

Matrix defaults(const plan::Plan& plan) {
  Matrix matrix;
  for (const auto& member : plan.team) {
    // The first member with a role settles its entry; the permissions depend on the role alone, so
    // a repeat would add nothing.
    if (matrix.contains(member.role)) continue;
    const bool checker = checking(member.role);
    Entry entry;
    for (Tool tool : kTools) entry[tool] = default_permission(tool, checker);
    matrix.emplace(member.role, std::move(entry));
  }
  return matrix;
}

Result<void> validate(const plan::Plan& plan, const Matrix& matrix) {
  // Equal sizes plus every member found leaves no room for an extra role. Three matrix roles
  // against a team of two fail on size; a swapped role passes on size but fails the lookup.
  bool covers = matrix.size() == plan.team.size();
  for (const auto& member : plan.team)
    if (!matrix.contains(member.role)) covers = false;
  if (!covers) return fail(std::string(kCoverRoles));
  // Map order decides which problem is reported first: roles by name, then tools in enum order. A
  // bad "reviewer" entry hides one in "writer", and a Shell problem hides a Delete problem of the
  // same role.
  for (const auto& [role, entry] : matrix) {
    // Keys are unique, so seven entries mean each of the seven tools is present.
    if (entry.size() != std::size(kTools)) return fail(std::string(kCoverTools));
    const bool checker = checked_by_validation(role);
    for (const auto& [tool, permission] : entry) {
      if (tool == Tool::Shell && permission != Permission::Deny) return fail(std::string(kShellDenied));
      // Tested before the approval rule, so a reviewer with Delete set to Allow gets the checker
      // sentence. Ask is refused here as well, not just Allow.
      if (checker && changes_things(tool) && permission != Permission::Deny)
        return fail(std::string(kCheckersReadOnly));
      if (needs_decision(tool) && permission == Permission::Allow) return fail(std::string(kNoDefaultAllow));
    }
  }
  return {};
}

// Does not assume a matrix that passed validate. The steps after the lookup can only tighten the
// stored permission, never loosen it.
Permission evaluate(const Matrix& matrix, std::string_view role, const Action& action) {
  auto entry = matrix.find(role);
  if (entry == matrix.end()) return Permission::Deny;
  auto found = entry->second.find(action.tool);
  if (found == entry->second.end()) return Permission::Deny;
  const Permission permission = found->second;
  // A stored Deny must win before the steps below, or a denied Delete would come back as Ask.
  if (permission == Permission::Deny) return Permission::Deny;
  if (action.tool == Tool::Shell) return Permission::Deny;
  if (needs_decision(action.tool)) return Permission::Ask;
  // Write is the one tool whose answer depends on the target: a stored Allow holds for
  // "out/notes.md" but becomes Ask for "../notes.md".
  if (action.tool == Tool::Write && leaves(action.target)) return Permission::Ask;
  return permission;
}

// Compares the making roles one by one and stops at the first difference. A missing tool counts as
// Deny, as in evaluate, so one role without an entry beside one that asks gives VariesByRole.
Guard guard_of(const Matrix& matrix, Tool tool) {
  std::optional<Permission> seen;
  for (const auto& [role, entry] : matrix) {
    if (checking(role)) continue;
    auto found = entry.find(tool);
    const Permission p = found == entry.end() ? Permission::Deny : found->second;
    if (seen && *seen != p) return Guard::VariesByRole;
    seen = p;
  }
  // An empty value means there was no making role at all. For a decision tool, a uniform Allow
  // also reads as AskEachTime, which agrees with evaluate raising it to Ask.
  if (!seen || *seen == Permission::Deny) return Guard::Never;
  return Guard::AskEachTime;
}

Guardrails guardrails(const Matrix& matrix) {
  Guardrails g;
  g.send_outside = guard_of(matrix, Tool::ExternalSend);
  g.delete_files = guard_of(matrix, Tool::Delete);
  g.install_software = guard_of(matrix, Tool::DependencyInstall);
  g.run_commands = guard_of(matrix, Tool::Shell);
  // Starts true and is only ever cleared, so a team without checkers, or a checker whose entry
  // lacks a tool, still counts as read-only.
  g.checkers_read_only = true;
  for (const auto& [role, entry] : matrix) {
    if (!checking(role)) continue;
    for (const auto& [tool, permission] : entry)
      if (changes_things(tool) && permission != Permission::Deny) g.checkers_read_only = false;
  }
  return g;
}

Result<Matrix> set_guardrail(const Matrix& matrix, Tool tool, bool ask) {
  if (!needs_decision(tool)) return fail(std::string(kGuardrailTools));
  Matrix out = matrix;
  // Checkers keep their entries, so turning a tool on cannot break the read-only rule. Making
  // roles that differed before become uniform, and indexing adds the tool where it was missing.
  for (auto& [role, entry] : out)
    if (!checking(role)) entry[tool] = ask ? Permission::Ask : Permission::Deny;
  return out;
}

// ---------------------------------------------------------------- pending actions

std::vector<json::Value> pending(const std::vector<journal::Event>& events, std::string_view scope) {
  // Holds pointers into the payloads of events, so the list must stay unchanged until the copies
  // are made below. The ordered map also gives the sorted result.
  std::map<std::string, const json::Value*> waiting;
  for (const auto& event : events) {
    const auto& p = event.payload;
    if (!p.is_object()) continue;
    auto id = p.find("id");
    if (id == p.end() || !id->is_string()) continue;
    const auto& key = id->get_ref<const std::string&>();
    // Events are replayed in order, so the latest one for an id wins. A decision clears the id
    // without looking at scope, and the same id can wait again if it is asked later.
    if (event.kind == "policy.approved" || event.kind == "policy.rejected" || event.kind == "policy.consumed") {
      waiting.erase(key);
    } else if (event.kind == "policy.action") {
      auto outcome = p.find("outcome");
      auto s = p.find("scope");
      // Only the outcome "asked" waits; an action recorded as "denied" is passed over. Asking
      // twice under one id keeps one entry with the later payload.
      if (outcome != p.end() && *outcome == "asked" && s != p.end() && s->is_string() &&
          s->get_ref<const std::string&>() == scope)
        waiting[key] = &p;
    }
  }
  std::vector<json::Value> out;
  out.reserve(waiting.size());
  for (const auto& [id, payload] : waiting) out.push_back(*payload);
  return out;
}

Result<std::vector<json::Value>> pending(const journal::Journal& journal, std::string_view scope) {
  auto events = TRY(journal.events_since(0));
  return pending(events, scope);
}

// ---------------------------------------------------------------- confinement

Result<void> confined(const std::filesystem::path& task_folder, std::string_view path) {
  // The textual checks come first, so a path refused for its form never reaches the file system.
  if (path.empty() || path.starts_with('/')) return fail(std::string(kLeavesTaskFolder));
  const auto parts = components(path);
  if (parts.empty()) return fail(std::string(kLeavesTaskFolder));
  // Stricter than leaves(): "./a" is refused here although evaluate does not count it as leaving.
  for (std::string_view c : parts)
    if (c == "." || c == "..") return fail(std::string(kLeavesTaskFolder));
  std::filesystem::path relative;
  // Rebuilding from the pieces removes repeated and trailing slashes, so "a//b/" is examined as
  // "a/b".
  for (std::string_view c : parts) relative /= std::string(c);
  auto linked = folder::first_linked_level(task_folder, relative);
  // A failed look at the disk refuses the path with the system's own text, for example when a
  // regular file stands where a folder is needed.
  if (!linked) return fail(oserror::text(linked.error().error));
  if (*linked) return fail(std::string(kSymbolicLink));
  return {};
}

}  // namespace noxel_core::policy
