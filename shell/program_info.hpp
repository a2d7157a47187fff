// What the program tells the Settings and About screens about itself and this machine: its
// version and build time, whether the machine is ready to start work (AI connections, Typst, free
// disk space), the page's stress report, updates (this build does not update itself), the
// Keynote check and the running-code switch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "providers/apiconfig.hpp"
#include "shell/shared.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace json = noxel_core::json;

// {"api_only", "built_at", "codex_found", "stress_mode", "swept_orphans", "version"}: the build
// time is the running program's modification time in whole seconds (null when unreadable).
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

}  // namespace noxel_app
