/*
 * Decides which commands a page may call, working from permission data built into the program.
 * Command lists become manifests of allow and deny permissions, a capability for the window "main"
 * refers to some of those permissions by name, and Authority::build resolves the references into a
 * table from command keys to the windows and origins that may call them. Authority::check then
 * looks up a call's key in that table. The table is filled during the build and only read
 * afterwards, so a reference that names nothing shows up as a build error and not at some later
 * call.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace noxel_app::acl {

namespace {

// The size is written out and must follow the list: too small does not compile, and too large
// fills the tail with empty names, which would become permissions called "allow-" and "deny-". A
// name added here gets both its permissions in app_manifest and its grant to "main" in
// main_capability without further steps.
constexpr std::array<std::string_view, 142> kAclAppCommands = {
    "add_note", "add_source_bytes", "add_source_path", "add_source_results", "add_source_url", "api_routes",
    "app_info", "approve", "approve_write", "archive_project", "ask_step", "attention_status", "cancel_write",
    "check_assignment", "check_update", "choose_tool", "cited_pages", "clear_template_look", "code_bundle",
    "connect_google_docs", "connector_read", "coordinator_apply", "coordinator_chat", "coordinator_dismiss",
    "coordinator_say", "create_project", "create_project_from", "decide", "decide_actions", "decide_code",
    "decision_inbox", "default_reviewer", "delete_shared_template", "deselect_tool", "disconnect_google_docs",
    "discover_tools", "edit_template", "escalate_finding", "export_client_files", "export_decision_log",
    "export_log", "export_package", "export_run_report", "export_usage_csv", "final_files", "get_state",
    "google_docs_status", "install_update", "keynote_installed", "link_project", "list_projects", "memory_list",
    "memory_remove", "memory_save", "model_catalog", "notify_run", "open_export", "open_link", "open_project",
    "openrouter_limits", "outbox_approve", "outbox_cancel", "outbox_draft", "outbox_send_due", "plan_preflight",
    "preflight", "project_results", "projects_overview", "propose_github", "propose_notion", "propose_plan",
    "queue_to_drafts", "raise_budget", "raise_project_limit", "read_artifact", "read_google_doc",
    "read_notion_page", "ready_stages", "recommended_skills", "reconcile_code", "reliability", "remove_key",
    "remove_note", "remove_own_ai", "remove_source", "request_dependency_install", "resolve_write",
    "restore_project", "retry_write", "reveal_code", "reveal_export", "review", "revise", "route_models",
    "run_stage", "run_wave", "running_code_allowed", "save_key", "save_own_ai", "save_plan",
    "save_result_to_folder", "select_tool", "send_write", "set_action_policy", "set_appearance", "set_budget",
    "set_exercise_rules", "set_guardrail", "set_humaniser", "set_keynote", "set_notification_names",
    "set_notifications", "set_presentation", "set_prototype", "set_running_code", "set_source_role",
    "set_stand_ins", "set_web_research", "share_template", "spend_raise", "spend_status", "stage_code_draft",
    "start_preview", "step_chat", "step_inputs", "stop_run", "template_preview", "templates",
    "test_notification", "tools", "unblock_connector", "unlink_project", "usage_everywhere", "use_cases",
    "use_shared_template", "use_starter", "use_template", "use_workflow", "work_list", "work_state",
    "write_file", "write_stress_report",
};

// One plugin manifest of the window shell: the commands of its default set, then the others.
struct PluginCommands {
  // The manifest key, such as "core:window". Permission references use it in full, while
  // command_key drops the "core:" part.
  std::string_view key;
  // Commands whose allow permission joins the default set, so that one reference to the set grants
  // them all.
  std::vector<std::string_view> defaults;
  // Commands that get permissions but stay out of the default set; a capability has to name them
  // singly, as main_capability does for start_dragging.
  std::vector<std::string_view> others;
};

// The views point at string literals, so they outlive the returned vector. Moving a "core:window"
// command from the second list to the first would grant it to the main window, through
// "core:default".
std::vector<PluginCommands> acl_plugin_commands() {
  return {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"},
       {}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}},
      {"core:window",
       {"activity_name",     "available_monitors",
        "current_monitor",   "cursor_position",
        "get_all_windows",   "inner_position",
        "inner_size",        "internal_toggle_maximize",
        "is_always_on_top",  "is_closable",
        "is_decorated",      "is_enabled",
        "is_focused",        "is_fullscreen",
        "is_maximizable",    "is_maximized",
        "is_minimizable",    "is_minimized",
        "is_resizable",      "is_visible",
        "monitor_from_point", "outer_position",
        "outer_size",        "primary_monitor",
        "scale_factor",      "scene_identifier",
        "theme",             "title"},
       {"set_title", "start_dragging"}},
      {"notification", {"is_permission_granted", "notify", "request_permission"}, {}},
      {"updater", {"check", "download_and_install"}, {}},
  };
}

// The identifier is written with dashes but the command keeps its own spelling, because
// command_key builds the call's key from it: "get_state" gives the identifier "allow-get-state"
// and the allowed command "get_state".
Permission acl_allow(std::string_view command) {
  Permission permission;
  permission.identifier = permission_id("allow-", command);
  permission.commands_allowed.emplace_back(command);
  return permission;
}

// Fills commands_denied alone. Authority::build counts such a command among the known ones, and
// acl_resolve takes no grant from it.
Permission acl_deny(std::string_view command) {
  Permission permission;
  permission.identifier = permission_id("deny-", command);
  permission.commands_denied.emplace_back(command);
  return permission;
}

// The commands a permission reference grants, as (manifest key, command) pairs; fails for a
// reference that names no manifest, permission or default set.
std::expected<void, std::string> acl_resolve(const std::map<std::string, Manifest, std::less<>>& manifests,
                                             std::string_view reference, std::string_view within,
                                             std::vector<std::pair<std::string, std::string>>& out, int depth) {
  // Ends the recursion when default sets lead back to each other. The built-in data stays far
  // below the limit: "core:default" is at depth 0, "core:path:default" at 1 and "allow-basename"
  // at 2.
  if (depth > 8) return std::unexpected(fmt::format("the permission set {} refers to itself", reference));
  std::string_view manifest_key = within;
  std::string_view id = reference;
  // The split is at the last colon because manifest keys hold colons themselves:
  // "core:window:allow-start-dragging" gives the key "core:window" and the id
  // "allow-start-dragging". Without a colon the reference stays in the manifest named by `within`.
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_key = reference.substr(0, colon);
    id = reference.substr(colon + 1);
  }
  auto manifest = manifests.find(manifest_key);
  if (manifest == manifests.end()) return std::unexpected(fmt::format("no manifest {} for {}", manifest_key, reference));
  if (id == "default") {
    if (!manifest->second.default_set) return std::unexpected(fmt::format("{} has no default set", manifest_key));
    // Members are resolved with this manifest as `within`, so a bare "allow-listen" in the set of
    // "core:event" is looked up there and not among the application's permissions.
    for (const auto& member : manifest->second.default_set->members) {
      auto done = acl_resolve(manifests, member, manifest_key, out, depth + 1);
      // On a failure `out` may already hold pairs from earlier members, so the caller must not use
      // it then.
      if (!done) return done;
    }
    return {};
  }
  auto permission = manifest->second.permissions.find(id);
  if (permission == manifest->second.permissions.end())
    return std::unexpected(fmt::format("no permission {} in {}", id, manifest_key));
  // Pairs are appended without a check for duplicates; Authority::build merges equal grants
  // afterwards.
  for (const auto& command : permission->second.commands_allowed) out.emplace_back(manifest_key, command);
  return {};
}

}  // namespace

// The span views a constant with static storage, so a caller may keep it.
std::span<const std::string_view> app_commands() { return kAclAppCommands; }

// The prefix is copied as given and only the command is rewritten: "allow-" with "add_source_url"
// gives "allow-add-source-url". Commands that differ only in '_' against '-' would share an
// identifier, and emplace would then keep just the first of them in a manifest.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

Manifest app_manifest() {
  Manifest manifest{.key = std::string(kAppManifest), .default_set = std::nullopt, .permissions = {}};
  for (auto command : kAclAppCommands) {
    auto p = acl_allow(command);
    // Naming p twice works because std::move is only a cast: the map copies the key from
    // p.identifier before the permission is moved into the value.
    manifest.permissions.emplace(p.identifier, std::move(p));
  }
  for (auto command : kAclAppCommands) {
    auto p = acl_deny(command);
    manifest.permissions.emplace(p.identifier, std::move(p));
  }
  return manifest;
}

std::vector<Manifest> shell_manifests() {
  std::vector<Manifest> out;
  Manifest core{.key = "core", .default_set = PermissionSet{"default", {}}, .permissions = {}};
  // Each name needs a "core:" entry in acl_plugin_commands, or resolving "core:default" fails for
  // want of a manifest. The notification and updater plugins are not listed, so the core default
  // set leaves their commands ungranted.
  for (std::string_view part : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    core.default_set->members.push_back(fmt::format("core:{}:default", part));
  out.push_back(std::move(core));
  for (const auto& plugin : acl_plugin_commands()) {
    Manifest manifest{.key = std::string(plugin.key), .default_set = PermissionSet{"default", {}}, .permissions = {}};
    // Going through the addresses of the two lists lets the comparison below tell which one a
    // command came from.
    for (const auto* list : {&plugin.defaults, &plugin.others}) {
      for (auto command : *list) {
        auto allow = acl_allow(command);
        auto deny = acl_deny(command);
        // The identifier is copied into the set before the next line moves `allow` away.
        if (list == &plugin.defaults) manifest.default_set->members.push_back(allow.identifier);
        manifest.permissions.emplace(allow.identifier, std::move(allow));
        manifest.permissions.emplace(deny.identifier, std::move(deny));
      }
    }
    out.push_back(std::move(manifest));
  }
  return out;
}

Capability main_capability() {
  Capability capability{.identifier = "main-window", .window = "main", .origin = Origin::Local, .permissions = {}};
  capability.permissions.push_back("core:default");
  // Dragging is outside the default set of "core:window", so it needs a reference of its own.
  capability.permissions.push_back("core:window:allow-start-dragging");
  // These identifiers hold no colon, so Authority::build resolves them in the application's
  // manifest.
  for (auto command : kAclAppCommands) capability.permissions.push_back(permission_id("allow-", command));
  return capability;
}

// The application's commands keep their bare name, as in "get_state". A shell command loses
// "core:" from its manifest key, so "core:window" with "start_dragging" gives
// "plugin:window|start_dragging", while "notification" with "notify" gives
// "plugin:notification|notify".
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifest) return std::string(command);
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return fmt::format("plugin:{}|{}", manifest_key, command);
}

bool glob_match(std::string_view pattern, std::string_view label) {
  // Iterative matching with one back-tracking point for the last '*'.
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  // With "m*n" against "main", 'm' matches, the star first takes nothing, and 'n' fails on 'a' and
  // on 'i'. Each failure makes the star take one more character, until 'n' matches at index 3 and
  // both strings are used up.
  while (s < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out empty: the pattern moves past it, and `resume` remembers where in the
      // label its share begins.
      star = p++;
      resume = s;
    } else if (star != std::string_view::npos) {
      // Return to just after the last star and let it take one more character. `resume` only
      // grows, so the loop ends.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up, so the pattern must be too, apart from trailing stars: "main" against
  // "mai" stops at index 3 of 4 and fails.
  return p == pattern.size();
}

// Takes the manifests by value because it moves them into the result. All of them are stored
// before any capability is resolved, since "core:default" refers to other manifests.
std::expected<Authority, std::string> Authority::build(std::vector<Manifest> manifests,
                                                       const std::vector<Capability>& capabilities) {
  Authority authority;
  for (auto& manifest : manifests) {
    for (const auto& [id, permission] : manifest.permissions) {
      // Denied commands count as known too, so check can tell a command without a grant from one
      // that does not exist.
      for (const auto* list : {&permission.commands_allowed, &permission.commands_denied})
        for (const auto& command : *list) authority.known_.insert(command_key(manifest.key, command));
    }
    // The key is copied so that the stored manifest keeps its own `key` field when it is moved.
    std::string key = manifest.key;
    authority.manifests_.insert_or_assign(std::move(key), std::move(manifest));
  }
  for (const auto& capability : capabilities) {
    if (capability.window.empty())
      return std::unexpected(fmt::format("the capability {} names no window", capability.identifier));
    std::vector<std::pair<std::string, std::string>> granted;
    for (const auto& reference : capability.permissions) {
      auto done = acl_resolve(authority.manifests_, reference, kAppManifest, granted, 0);
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& [manifest_key, command] : granted) {
      // The first grant for a key creates its entry, so a key present in the table has at least
      // one grant.
      auto& grants = authority.allowed_[command_key(manifest_key, command)];
      Grant grant{capability.origin, capability.window};
      // A command reached twice, say through a default set and by its own reference, gets one
      // grant for the same origin and window pattern.
      bool present = std::ranges::any_of(
          grants, [&](const Grant& g) { return g.origin == grant.origin && g.windows == grant.windows; });
      if (!present) grants.push_back(std::move(grant));
    }
  }
  return authority;
}

std::expected<void, std::string> Authority::check(std::string_view key, std::string_view window,
                                                  Origin origin) const {
  // A key with grants that do not fit, and a known key with no entry, both end at the last return;
  // an unknown key gets the "not found" sentence.
  auto entry = allowed_.find(key);
  if (entry != allowed_.end()) {
    for (const auto& grant : entry->second)
      if (grant.origin == origin && glob_match(grant.windows, window)) return {};
  } else if (!known_.contains(key)) {
    return std::unexpected(fmt::format("Command {} not found", key));
  }
  return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
}

// A failure here means that the built-in lists and main_capability disagree, for example after a
// command was renamed in one place only.
std::expected<Authority, std::string> build_authority() {
  std::vector<Manifest> manifests;
  manifests.push_back(app_manifest());
  for (auto& manifest : shell_manifests()) manifests.push_back(std::move(manifest));
  return Authority::build(std::move(manifests), {main_capability()});
}

}  // namespace noxel_app::acl
