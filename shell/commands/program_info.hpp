// What the program tells the Settings and About screens about itself and this machine: its
// version and build time, whether the machine is ready to start work (AI connections, Typst, free
// disk space), the page's stress report, updates (this build does not update itself), the
// Keynote check and the running-code switch; and the commands that carry them, with the desktop
// notices' settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "providers/apiconfig.hpp"
#include "shell/dispatch.hpp"
#include "shell/shared.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace json = noxel_core::json;

// Installs the program commands: notifications, app information, links, the log, preflight,
// updates, the Keynote check and the running-code switch.
void register_program_commands(Dispatcher& dispatcher);

// {"api_only", "built_at", "codex_found", "data_folder_gone", "reader_confinement", "stress_mode",
// "swept_orphans", "version"}: the build time is the running program's modification time in whole
// seconds (null when unreadable); "data_folder_gone" is the sentence once the data folder was moved
// away or removed while the program ran (util/data_root), else null; the reader's confinement is
// null, or, when the last helper that reads documents said it entered no layer that keeps the
// person's files out, what that means (sandbox::missing_layers).
json::Value app_info(const Shared& sh, std::string_view version);

// The free space of a `df -k` listing: the fourth field of its second line, in KiB; none when
// the listing has no such line or the field is not a plain unsigned number.
std::optional<std::uint64_t> available_kib(std::string_view listing);

// What the readiness checks look at; tests replace any of them.
struct PreflightProbes {
  // Whether the keyring holds an account's key; the program's keyring when empty.
  noxel_core::apiconfig::HasKey has_key;
  // Whether a Typst program runs, given the home folder; the usual places when empty.
  std::function<bool(const fs::path& home)> typst_found;
  // The output of `df -k folder`, or why it could not run; /bin/df when empty.
  std::function<noxel_core::Result<std::string>(const fs::path& folder)> disk_listing;
};

inline constexpr std::uint64_t kStartKib = 512'000;

// {"can_start", "checks"}: the four checks in their order; never fails.
json::Value preflight_checks(const fs::path& dir, const PreflightProbes& probes = {});

// Writes `report` as compact JSON to the file NOXEL_STRESS_REPORT names, replacing its content.
noxel_core::Result<void> write_stress_report(const json::Value& report);

// This build carries no updater: {"available": false, "set_up": false}, with no request made.
json::Value check_update();

// Why an update cannot start: a job runs, or the build cannot update itself.
std::string install_update_refusal(const Shared& sh);

// Whether `app` is a folder (a link to one counts); false on any error.
bool keynote_installed(const fs::path& app = "/Applications/Keynote.app");

// How the program hands things to the desktop: opening an address or a folder with the person's
// program for it, and showing a file selected in the file manager. Neither waits for the program.
struct DesktopOpener {
  std::function<noxel_core::Result<void>(const std::string& target)> open;
  std::function<noxel_core::Result<void>(const fs::path& file)> reveal;
};

// The shared state's opener in that shape.
DesktopOpener opener_of(const Shared& sh);

// The address of a named link, or none for a name outside the fixed set (letter case counts).
// "licenses" is the folder of that name inside `resources`.
std::optional<std::string> link_target(std::string_view name, const fs::path& resources);

// Opens a named link; "that link is not one Fernhive opens" for any other name.
noxel_core::Result<void> open_link(std::string_view name, const fs::path& resources, const DesktopOpener& opener);

// The system's name from an os-release file (PRETTY_NAME, quotes removed): "unknown" when the
// file cannot be read, the empty text when the key is missing.
std::string system_name(const fs::path& os_release = "/etc/os-release");

// "R3 Ready, R5 NoKey, ...": every API route in order with its state word.
std::string connections_text(const fs::path& dir, const noxel_core::apiconfig::HasKey& has_key);

// What the log export looks at; tests replace any of them.
struct LogExportProbes {
  // The keyring when empty.
  noxel_core::apiconfig::HasKey has_key;
  fs::path os_release = "/etc/os-release";
};

// Writes the log of `dir` for a problem report (headed by the version, the system and the AI
// connections) and shows the file in the file manager. The path of the written file.
noxel_core::Result<std::string> export_log(const fs::path& dir, std::string_view version, std::uint64_t now,
                                           const DesktopOpener& opener, const LogExportProbes& probes = {});

}  // namespace noxel_app
