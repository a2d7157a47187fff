/*
 * Answers questions about the running program and its machine: build facts, readiness to start
 * work, stress reports and updates. The readiness check takes its probes from the caller or falls
 * back to the keyring, Typst detection and a run of /bin/df, then turns the results into rows and
 * one verdict. A disk listing that fails becomes a row that did not pass, not an error, so the
 * answer keeps its shape. The df text passes through a strict parser that gives no figure rather
 * than a doubtful one.
 */
#include "shell/program_info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "code/tools.hpp"
#include "documents/typst.hpp"
#include "platform/keyring.hpp"
#include "shell/routes.hpp"
#include "util/oserror.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace {

// An unset HOME becomes an empty path; building a string from the null pointer would be undefined
// behaviour.
std::string home_text() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// `other_status` sets the weight of a miss: "fail" for what work cannot start without, "warn" for
// what it can.
json::Value check_row(std::string_view name, bool passed, std::string_view pass_detail,
                      std::string_view other_status, std::string_view other_detail) {
  return json::Value{{"detail", passed ? pass_detail : other_detail},
                     {"name", name},
                     {"status", passed ? std::string_view("pass") : other_status}};
}

// Runs df with a ten-second limit, 64 KiB of kept output and its error text dropped. The exit
// status is not looked at here: whatever was printed goes back, and available_kib judges it.
noxel_core::Result<std::string> run_df(const fs::path& folder) {
  std::vector<std::string> environment;
  // `environ` itself can be null, for instance after clearenv(), hence the check before the first
  // entry is read.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  noxel_core::spawn::Command command{.program = "/bin/df",
                                     .args = {"-k", folder.string()},
                                     .environment = std::move(environment),
                                     .folder = {},
                                     .input = noxel_core::spawn::Stream::null(),
                                     .output = noxel_core::spawn::Stream::pipe(),
                                     .error = noxel_core::spawn::Stream::null()};
  noxel_core::spawn::Capture capture{.output_cap = 64 * 1024, .stop_past_cap = false,
                                     .error_cap = 4096,
                                     .limit = std::chrono::milliseconds(10'000)};
  auto ran = noxel_core::spawn::run(command, capture);
  if (!ran) return std::unexpected(ran.error());
  return ran->output;
}

bool typst_runs(const fs::path& home) {
  return noxel_core::tools::detect_in(noxel_core::typst::candidate_paths(home, noxel_core::tools::shipped_folder()))
      .has_value();
}

}  // namespace

json::Value app_info(const Shared& sh, std::string_view version) {
  json::Value built = nullptr;
  struct stat about{};
  // stat follows the /proc/self/exe link to the program file. If that fails, or the time lies
  // before 1970, `built` stays null.
  if (::stat("/proc/self/exe", &about) == 0 && about.st_mtim.tv_sec >= 0) {
    built = static_cast<std::int64_t>(about.st_mtim.tv_sec);
  }
  // The stress variable counts as set even when its value is empty.
  return json::Value{{"api_only", true},
                     {"built_at", built},
                     {"codex_found", false},
                     {"stress_mode", std::getenv("NOXEL_STRESS_REPORT") != nullptr},
                     {"swept_orphans", sh.swept},
                     {"version", version}};
}

// Fields are counted by position, so the wording of the heading line does not matter: "/dev/vda 1
// 1 511999 9% /" gives 511999, the field at index 3.
std::optional<std::uint64_t> available_kib(std::string_view listing) {
  auto first_end = listing.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view line = listing.substr(first_end + 1);
  if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\v' || line[at] == '\f' || line[at] == '\r')) ++at;
    std::size_t start = at;
    while (at < line.size() && !(line[at] == ' ' || line[at] == '\t' || line[at] == '\v' || line[at] == '\f' || line[at] == '\r')) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  if (fields.size() < 4) return std::nullopt;
  std::string_view figure = fields[3];
  // std::from_chars does not accept a leading plus sign, so "+77" loses it here; a lone "+" is
  // then empty and gives none.
  if (figure.starts_with('+')) figure.remove_prefix(1);
  if (figure.empty()) return std::nullopt;
  // Refuses "-" and "12k" before the conversion. What is left is all digits, so the conversion
  // below can fail only on a number too large for 64 bits.
  for (char c : figure) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, failure] = std::from_chars(figure.data(), figure.data() + figure.size(), value);
  if (failure != std::errc() || end != figure.data() + figure.size()) return std::nullopt;
  return value;
}

json::Value preflight_checks(const fs::path& dir, const PreflightProbes& probes) {
  const fs::path home = home_text();

  noxel_core::apiconfig::HasKey has_key = probes.has_key;
  // Declared outside the `if` because the lambda holds a reference to it: the keychain must live
  // until the routes have been looked through below.
  std::optional<noxel_core::keychain::Keychain> keys;
  if (!has_key) {
    keys.emplace(noxel_platform::keyring::keychain());
    has_key = [&keys](std::string_view account) { return keys->present(account); };
  }
  bool connected = false;
  // One ready route is enough; the others may be in any state.
  for (const auto& [route, state] : noxel_core::apiconfig::states(api_config(dir), has_key)) {
    connected = connected || state == noxel_core::apiconfig::RouteState::Ready;
  }

  const bool typst = probes.typst_found ? probes.typst_found(home) : typst_runs(home);

  auto listing = probes.disk_listing ? probes.disk_listing(dir) : run_df(dir);
  std::optional<std::uint64_t> free_kib = listing ? available_kib(*listing) : std::nullopt;
  // No listing and an unreadable figure both count as too little space. The limit itself passes:
  // 512000 is enough, 511999 is not.
  const bool roomy = free_kib.has_value() && *free_kib >= kStartKib;

  json::Value checks = json::Value::array();
  checks.push_back(check_row("API connection", connected,
                             "A key and request limits are configured. Provider availability is checked when a request runs.",
                             "fail", "Connect OpenRouter, Anthropic, or OpenAI in AI connections."));
  // Passes by a constant, so the last two arguments never reach the answer.
  checks.push_back(check_row("Subscription access", true,
                             "Disabled in this beta. No Claude or ChatGPT subscription credentials are used.", "pass", ""));
  checks.push_back(check_row("PDF export", typst, "Typst is available.", "warn",
                             "PDF export is unavailable; Markdown exports remain available."));
  checks.push_back(check_row("Free disk space", roomy, "At least 500 MB is available.", "fail",
                             "At least 500 MB of free space is needed, or space could not be checked."));
  // Typst is left out of the verdict on purpose of its "warn" status: without it work can start
  // and only PDF export is lost.
  return json::Value{{"can_start", connected && roomy}, {"checks", std::move(checks)}};
}

noxel_core::Result<void> write_stress_report(const json::Value& report) {
  const char* path = std::getenv("NOXEL_STRESS_REPORT");
  if (path == nullptr) return std::unexpected(std::string("stress reporting is not enabled"));
  // Opening already empties an earlier report, so a write that fails afterwards does not bring the
  // old content back.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(noxel_core::oserror::text(errno));
  out << json::compact(report);
  // Pushes the buffered bytes out before the check below; otherwise a full disk could show up only
  // in the destructor, which reports nothing.
  out.flush();
  if (!out) return std::unexpected(noxel_core::oserror::text(errno));
  return {};
}

json::Value check_update() {
  // The build carries no updater, so there is nothing to ask.
  return json::Value{{"available", false}, {"set_up", false}};
}

// The running job is checked first, so it is the reason given while the shared counter is not
// zero.
std::string install_update_refusal(const Shared& sh) {
  if (sh.running->load(std::memory_order_seq_cst) != 0) return "A step is running. Update when it has finished.";
  return "This build cannot update itself";
}

bool keynote_installed(const fs::path& app) {
  std::error_code failure;
  return fs::is_directory(app, failure);
}

}  // namespace noxel_app
