// The application context: the constant record the desktop program is built with. Identity and
// package information, the one window "main", the page's content security policy, the
// development and build settings, packaging and (empty) plugin settings, the command permission
// authority, the embedded front end and the default window icon. Values that only a macOS window
// uses are kept too; the Linux window reads the ones that apply.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace noxel_app {

inline constexpr std::string_view kProductName = "Fernhive";
inline constexpr std::string_view kVersion = "2.1.0";
inline constexpr std::string_view kIdentifier = "app.fernhive.mac";
inline constexpr std::string_view kPackageName = "noxel-app";
// The one external binary, beside the program (build/shell/binaries/typst).
inline constexpr std::string_view kTypesetter = "binaries/typst";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build"; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// "scheme://host[:port][/path]"; none when it does not parse.
std::optional<Url> parse_url(std::string_view text);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<Position> traffic_light_position;
  std::optional<Rgba> background_color;
  std::optional<std::string> theme;  // none: follows the system
  std::optional<bool> devtools;      // none: the shell's default
  std::optional<std::string> user_agent;

  // On by default.
  bool create = true;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill = true;
  // Off by default.
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool no_redirection_bitmap = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool input_accessory_view_disabled = false;
  bool app_bound_domains_only = false;
};

struct SecurityConfig {
  std::string csp;
  bool asset_protocol = false;
  // The page talks to the shell directly, with no isolation frame in between.
  bool isolation = false;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;
};

// The packaging sections the program keeps the shell's defaults for.
struct MacosBundle {
  std::string minimum_system_version = "10.13";
};
struct IosBundle {
  std::string minimum_system_version = "14.0";
};
struct RpmBundle {
  std::string release = "1";
  std::uint32_t epoch = 0;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  MacosBundle macos;
  IosBundle ios;
  RpmBundle rpm;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::optional<std::string> main_binary;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, std::string, std::less<>> plugins;
  PackageInfo package;
  acl::Authority authority;
  const assets::Table* assets = nullptr;
  std::span<const std::uint8_t> default_icon;

  // The updater runs only when its plugin has settings; it has none.
  bool updates_on() const { return plugins.contains("updater"); }
  const WindowConfig& main_window() const { return windows.front(); }
};

// The page's content security policy.
std::string_view content_policy();

// Builds the record over the embedded table and the icon's 4,096 RGBA bytes. Throws when a
// constant does not parse or the permission tables do not build: there is no program without it.
AppContext make_context(const assets::Table& table, std::span<const std::uint8_t> icon);

// The tables the program embeds (made at build time).
namespace assets {
const Table& embedded();
}
std::span<const std::uint8_t> default_icon();

}  // namespace noxel_app
