/*
 * Checks the permission data of the program and the code that resolves it. Most tests share one
 * Authority built by build_authority and compare its manifests, its allowed table and its answers
 * with fixed counts, keys and sentences. The build test makes its own manifests, because it needs
 * builds that fail, and the glob test calls the matcher directly. The expected numbers follow from
 * the command lists in acl.cpp, so adding or removing a command there means changing them here as
 * well.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "shell/dispatch.hpp"

namespace noxel_app::acl {
namespace {

// Built on the first call and then shared, which is sound because the tests get it as const. A
// failed build throws with the sentence of the error, so the tests that use it fail with the
// reason instead of reading an empty result.
const Authority& program_authority() {
  static const Authority authority = [] {
    auto built = build_authority();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return authority;
}

TEST(AclManifests, TheApplicationManifestHoldsAnAllowAndADenyPerCommandAllowsFirst) {
  auto manifest = app_manifest();
  EXPECT_EQ(manifest.key, "__app-acl__");
  EXPECT_FALSE(manifest.default_set.has_value());
  // An allow and a deny permission for each of the 142 commands make 284. A smaller number would
  // also show two commands whose identifiers collide, since the map keeps one entry per
  // identifier.
  ASSERT_EQ(manifest.permissions.size(), 284u);
  EXPECT_EQ(manifest.permissions.begin()->first, "allow-add-note");
  EXPECT_EQ(manifest.permissions.rbegin()->first, "deny-write-stress-report");
  bool seen_deny = false;
  for (const auto& [id, permission] : manifest.permissions) {
    EXPECT_EQ(id, permission.identifier);
    bool deny = id.starts_with("deny-");
    EXPECT_TRUE(deny || id.starts_with("allow-")) << id;
    // The map is sorted by identifier and "allow-" comes before "deny-", so once a deny permission
    // has been seen no allow permission may follow.
    EXPECT_FALSE(seen_deny && !deny) << id << " sorts after a deny permission";
    seen_deny = seen_deny || deny;
    // The list that the prefix promises must hold exactly one command, and the opposite list must
    // be empty.
    const auto& granted = deny ? permission.commands_denied : permission.commands_allowed;
    const auto& other = deny ? permission.commands_allowed : permission.commands_denied;
    ASSERT_EQ(granted.size(), 1u) << id;
    EXPECT_TRUE(other.empty()) << id;
    // Rebuilding the identifier from the stored command ties the two spellings together, dashes in
    // one and underscores in the other.
    EXPECT_EQ(permission_id(deny ? "deny-" : "allow-", granted[0]), id);
    EXPECT_FALSE(permission.description || permission.scope_allow || permission.platforms || permission.version);
  }
  EXPECT_EQ(manifest.permissions.at("allow-write-stress-report").commands_allowed[0], "write_stress_report");
}

TEST(AclManifests, ShellManifestSizesWhereEveryCommandOrMemberIsKnown) {
  const auto& manifests = program_authority().manifests();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests) keys.push_back(key);
  // The keys come from a map, so they are compared in sorted order, whatever order shell_manifests
  // returns them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                            "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "notification", "updater"}));
  // Expected sizes of one manifest. Where the permissions are counted they are twice the commands:
  // "core:event" has 4 commands and so 8 permissions. "core" has none of its own, just 9
  // references to other default sets.
  struct Size {
    std::string key;
    int permissions;  // -1: the inner form is ours
    int defaults;
  };
  const Size sizes[] = {
      {"core", 0, 9},         {"core:app", -1, 8},    {"core:event", 8, 4},   {"core:image", 10, 5},
      {"core:menu", 44, 22},  {"core:path", 16, 8},   {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", -1, 4}, {"core:window", -1, 28},
  };
  for (const auto& size : sizes) {
    const auto& manifest = manifests.at(size.key);
    // A negative count skips this check and leaves the default set as the part compared for that
    // manifest.
    if (size.permissions >= 0) {
      EXPECT_EQ(static_cast<int>(manifest.permissions.size()), size.permissions) << size.key;
    }
    ASSERT_TRUE(manifest.default_set) << size.key;
    EXPECT_EQ(static_cast<int>(manifest.default_set->members.size()), size.defaults) << size.key;
  }
}

TEST(AclTable, AllowsTheApplicationCommandsAndNinetyThreeShellCommandsToMainOnly) {
  const auto& allowed = program_authority().allowed();
  // 142 application commands and 93 shell commands make 235. The 93 are the 92 commands in the
  // default sets of the core plugins plus start_dragging.
  ASSERT_EQ(allowed.size(), 235u);
  std::vector<std::string> app, plugin;
  for (const auto& [key, grants] : allowed) {
    (key.starts_with("plugin:") ? plugin : app).push_back(key);
    // One grant per key also shows that no command was entered twice for the same window and
    // origin.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, "main");
    EXPECT_EQ(grants[0].origin, Origin::Local);
  }
  EXPECT_EQ(plugin.size(), 93u);
  // The plugin keys sort together between plan_preflight and preflight.
  auto first = allowed.find(plugin.front());
  // Sorting puts "plan_preflight" before "plugin:" because 'a' is less than 'u', and "preflight"
  // after it because 'r' is greater than 'l'.
  EXPECT_EQ(std::prev(first)->first, "plan_preflight");
  EXPECT_EQ(std::next(allowed.find(plugin.back()))->first, "preflight");
  EXPECT_TRUE(program_authority().denied().empty());

  std::vector<std::string> dispatched;
  for (const auto& entry : command_table()) dispatched.emplace_back(entry.name);
  std::ranges::sort(dispatched);
  // The application keys must be exactly the names in the dispatch table, so a command added to
  // one list and not to the other fails here. `app` is already sorted, as it was filled from a
  // map.
  EXPECT_EQ(app, dispatched);

  std::map<std::string, int> per_plugin;
  // "plugin:" is 7 characters long, so the name runs from index 7 up to the bar: in
  // "plugin:app|version" the bar is at 10, which leaves the 3 characters "app".
  for (const auto& key : plugin) ++per_plugin[key.substr(7, key.find('|') - 7)];
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                     {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                     {"window", 29}}));
}

TEST(AclCheck, CallsAreLetThroughOnlyFromMainWithLocalPages) {
  const auto& authority = program_authority();
  // Every granted key from "main" with local content.
  for (const auto& [key, grants] : authority.allowed())
    EXPECT_TRUE(authority.check(key, "main", Origin::Local).has_value()) << key;

  struct Case {
    std::string key;
    std::string window;
    Origin origin;
    std::string refusal;  // empty: let through
  };
  const std::string acl = " not allowed by ACL";
  // The refusals come in two kinds. A remote origin, another window or an ungranted command such
  // as set_title is "not allowed", while a key that no manifest yields is "not found". That
  // includes "plugin:core:window|start_dragging", because keys are built without "core:". Window
  // names are compared with case, so "Main" is refused.
  const Case cases[] = {
      {"get_state", "main", Origin::Local, ""},
      {"plugin:window|start_dragging", "main", Origin::Local, ""},
      {"plugin:app|shell_version", "main", Origin::Local, ""},
      {"get_state", "main", Origin::Remote, "Command get_state" + acl},
      {"get_state", "Main", Origin::Local, "Command get_state" + acl},
      {"get_state", "main2", Origin::Local, "Command get_state" + acl},
      {"get_state", "", Origin::Local, "Command get_state" + acl},
      {"plugin:event|listen", "settings", Origin::Local, "Command plugin:event|listen" + acl},
      {"plugin:window|set_title", "main", Origin::Local, "Command plugin:window|set_title" + acl},
      {"plugin:notification|notify", "main", Origin::Local, "Command plugin:notification|notify" + acl},
      {"plugin:updater|check", "main", Origin::Local, "Command plugin:updater|check" + acl},
      {"no_such_command", "main", Origin::Local, "Command no_such_command not found"},
      {"plugin:window|no_such", "main", Origin::Local, "Command plugin:window|no_such not found"},
      {"plugin:nothing|listen", "main", Origin::Local, "Command plugin:nothing|listen not found"},
      {"plugin:core:window|start_dragging", "main", Origin::Local,
       "Command plugin:core:window|start_dragging not found"},
  };
  for (const auto& c : cases) {
    auto checked = authority.check(c.key, c.window, c.origin);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds no error.
      EXPECT_TRUE(checked.has_value()) << c.key << " from " << c.window << ": " << checked.error();
    } else {
      // This has to be an ASSERT, since the next line reads error(), which is valid only for a
      // refusal.
      ASSERT_FALSE(checked.has_value()) << c.key << " from " << c.window;
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

// main_capability refers to allow permissions alone, so the deny permission in the manifest does
// not change the answer for get_state.
TEST(AclCheck, TheDenyPermissionOfGetStateExistsButIsNotUsed) {
  const auto& app = program_authority().manifests().at("__app-acl__");
  ASSERT_TRUE(app.permissions.contains("deny-get-state"));
  EXPECT_EQ(app.permissions.at("deny-get-state").commands_denied, std::vector<std::string>{"get_state"});
  EXPECT_TRUE(program_authority().check("get_state", "main", Origin::Local).has_value());
}

TEST(AclBuild, ReferencesThatNameNothingStopTheBuild) {
  struct Case {
    std::string reference;
    std::string fault;
  };
  // The cases reach three different failures of the resolver: an unknown permission in the
  // application's manifest, a manifest key that does not exist once the last colon is split off,
  // and a manifest without a default set.
  const Case cases[] = {
      {"allow-no-such", "no permission allow-no-such in __app-acl__"},
      {"core:nowhere:default", "no manifest core:nowhere"},
      {"__app-acl__:default", "__app-acl__ has no default set"},
  };
  for (const auto& c : cases) {
    auto capability = main_capability();
    // The faulty reference is added to an otherwise working capability, so the build can fail only
    // because of it.
    capability.permissions.push_back(c.reference);
    // Build takes the manifests over, so each case makes a fresh set.
    std::vector<Manifest> manifests{app_manifest()};
    for (auto& m : shell_manifests()) manifests.push_back(std::move(m));
    auto built = Authority::build(std::move(manifests), {capability});
    ASSERT_FALSE(built.has_value()) << c.reference;
    // The search is for a part of the sentence, because some errors go on to quote the whole
    // reference.
    EXPECT_NE(built.error().find(c.fault), std::string::npos) << built.error();
  }
}

TEST(AclGlob, WindowPatterns) {
  struct Case {
    std::string pattern, label;
    bool match;
  };
  // "*" against "" shows that a star may take nothing. In "a*b*c" against "aXbYbZc" the second
  // star has to stretch over "YbZ" before 'c' fits; without the final 'c' in the label, that part
  // of the pattern is left over and the match fails.
  const Case cases[] = {
      {"main", "main", true},   {"main", "mai", false},  {"main", "mainx", false}, {"*", "", true},
      {"m*n", "main", true},    {"m*n", "mainx", false}, {"?ain", "main", true},   {"*in*", "main", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
}

}  // namespace
}  // namespace noxel_app::acl
