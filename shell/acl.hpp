// Command permissions: the application's permission manifest (an allow and a deny permission for
// each application command), the window shell's plugin manifests, the one capability of the window
// "main", the resolved table of allowed command keys, and the check every call of the page passes.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_app::acl {

// The key of the application's own manifest.
inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  // Never set on any permission here; kept so that the record is complete.
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> scope_allow;
  std::optional<std::vector<std::string>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<unsigned> version;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct Manifest {
  std::string key;
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
};

// Where the calling page was loaded from.
enum class Origin { Local, Remote };

// Who may call a command: one window-label glob and the page's origin.
struct Grant {
  Origin origin = Origin::Local;
  std::string windows;  // a glob pattern over window labels ("*" and "?")
};

// The capability behind the allowed table.
struct Capability {
  std::string identifier;
  std::string window;
  Origin origin = Origin::Local;
  // Permission references: "allow-x" (the application's manifest), "manifest:permission" for a
  // plugin's permission, or "manifest:default" / "manifest" for a manifest's default set.
  std::vector<std::string> permissions;
};

// The 140 application commands, in name order.
std::span<const std::string_view> app_commands();

// "allow-" or "deny-" followed by the command name with every '_' written '-'.
std::string permission_id(std::string_view prefix, std::string_view command);

// The application's manifest: 280 permissions, no default set.
Manifest app_manifest();
// The window shell's twelve manifests, in key order.
std::vector<Manifest> shell_manifests();
// The one capability: window "main", local pages, the core default set, the window's dragging and
// every application command's allow permission.
Capability main_capability();

// The key a call names: a bare application command, or "plugin:" + plugin + "|" + command.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Whether `label` matches the glob `pattern`.
bool glob_match(std::string_view pattern, std::string_view label);

class Authority {
 public:
  // Builds the allowed table from the manifests and the capabilities. Fails with a sentence for a
  // permission reference that names nothing, or a window pattern that is empty.
  static std::expected<Authority, std::string> build(std::vector<Manifest> manifests,
                                                     const std::vector<Capability>& capabilities);

  // Lets the call through, or gives the refusal: "Command {key} not found" for a key that no
  // manifest knows, "Command {key} not allowed by ACL" for a known key that no grant lets this
  // window and origin call.
  std::expected<void, std::string> check(std::string_view key, std::string_view window, Origin origin) const;

  const std::map<std::string, Manifest, std::less<>>& manifests() const { return manifests_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  // The denied table, the command scopes and the global scopes: empty here.
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }
  std::size_t command_scopes() const { return 0; }
  std::size_t global_scopes() const { return 0; }

 private:
  std::map<std::string, Manifest, std::less<>> manifests_;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  // Every command key some manifest names.
  std::set<std::string, std::less<>> known_;
};

// The authority of the program: the application's and the shell's manifests and the one capability.
std::expected<Authority, std::string> build_authority();

}  // namespace noxel_app::acl
