/*
 * Answers the page's questions about the running program and its machine, and binds those answers
 * to command names. Each handler takes what it needs from the Context (data folder, shared state,
 * app) and passes it to a plain function, which reports failure through a Result whose error text
 * becomes the command's error. The functions reach the keyring, Typst, df and the desktop through
 * probes and openers handed in, with the real ones as fallback. The preflight command runs its
 * checks through blocking, and stores the tools it finds before the runnable state is refreshed.
 */
#include "shell/commands/program_info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <array>
#include <mutex>
#include <utility>
#include <system_error>
#include <vector>

#include "code/running_code.hpp"
#include "documents/typst.hpp"
#include "platform/keyring.hpp"
#include "process/applog.hpp"
#include "shell/appearance.hpp"
#include "shell/attention.hpp"
#include "shell/context.hpp"
#include "shell/routes.hpp"
#include "store/tools.hpp"
#include "util/clock.hpp"
#include "util/data_root.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/oserror.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace {

// The caller chooses what not passing means: "fail" for something work cannot start without,
// "warn" for something it can do without. With passed true, other_status and other_detail are
// ignored.
json::Value check_row(std::string_view name, bool passed, std::string_view pass_detail,
                      std::string_view other_status, std::string_view other_detail) {
  return json::Value{{"detail", passed ? pass_detail : other_detail},
                     {"name", name},
                     {"status", passed ? std::string_view("pass") : other_status}};
}

// Returns df's raw text and leaves the reading to available_kib, so output without a usable figure
// is not an error at this point. LC_ALL=C keeps the listing untranslated whatever language the
// desktop uses.
noxel_core::Result<std::string> run_df(const fs::path& folder) {
  // An environment of its own: nothing of the person's (a PATH, a preloaded library) reaches it.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  noxel_core::spawn::Command command{.program = "/bin/df",
                                     .args = {"-k", folder.string()},
                                     .environment = std::move(environment),
                                     .folder = {},
                                     .input = noxel_core::spawn::Stream::null(),
                                     .output = noxel_core::spawn::Stream::pipe(),
                                     .error = noxel_core::spawn::Stream::null()};
  // df can block on a network mount that has stopped answering, so the run is limited to 10,000
  // ms. The listing for one folder is two short lines, far below the 64 KiB cap.
  noxel_core::spawn::Capture capture{.output_cap = 64 * 1024, .stop_past_cap = false,
                                     .error_cap = 4096,
                                     .limit = std::chrono::milliseconds(10'000)};
  auto ran = noxel_core::spawn::run(command, capture);
  if (!ran) return std::unexpected(ran.error());
  return ran->output;
}

// The named links: every one but "licenses" is a fixed address.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNamedLinks = {{
    {"home", "https://fernhive.app/"},
    {"privacy", "https://fernhive.app/privacy"},
    {"terms", "https://fernhive.app/terms"},
    {"contact", "mailto:hello@fernhive.app"},
    {"R12-key", "https://openrouter.ai/keys"},
    {"R12-credits", "https://openrouter.ai/settings/credits"},
    {"R12-activity", "https://openrouter.ai/activity"},
    {"R3-key", "https://console.anthropic.com/settings/keys"},
    {"R5-key", "https://platform.openai.com/api-keys"},
    {"R9-key", "https://aistudio.google.com/app/apikey"},
}};

// The result is a view into `text` and is valid only as long as the characters behind it. "  a b "
// has its first other character at 2 and its last at 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string_view info_trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  // Text of blanks alone must leave here: first would be npos, and substr throws for a start past
  // the end.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The returned test shares ownership of the Keychain, so the keychain lives until the last copy of
// the test is gone and callers may keep it beyond this call.
noxel_core::apiconfig::HasKey keyring_key_test() {
  auto keys = std::make_shared<noxel_core::keychain::Keychain>(noxel_platform::keyring::keychain());
  return [keys](std::string_view account) { return keys->present(account); };
}

bool typst_runs(const fs::path& home) {
  return noxel_core::tools::detect_in(noxel_core::typst::candidate_paths(home, noxel_core::tools::shipped_folder()))
      .has_value();
}

}  // namespace

// The values are gathered anew at each call, so a look chosen a moment ago or a data folder that
// has since gone shows up in the next answer. Stress mode goes by the variable being set at all:
// an empty NOXEL_STRESS_REPORT still gives true.
json::Value app_info(const Shared& sh, std::string_view version) {
  json::Value built = nullptr;
  // /proc/self/exe leads to the executable of this very process, wherever it was started from. A
  // modification time before 1970 is negative and is reported as null, like an unreadable one.
  if (auto about = noxel_core::fd::status("/proc/self/exe"); about && about->st_mtim.tv_sec >= 0) {
    built = static_cast<std::int64_t>(about->st_mtim.tv_sec);
  }
  const std::optional<std::string> missing = sh.confinement->missing();
  return json::Value{{"api_only", true},
                     {"appearance", appearance::to_json(appearance::read(sh.dir))},
                     {"built_at", built},
                     {"codex_found", false},
                     {"data_folder_gone", noxel_core::data_root::gone() ? json::Value(*noxel_core::data_root::gone()) : json::Value(nullptr)},
                     {"reader_confinement", missing ? json::Value(*missing) : json::Value(nullptr)},
                     {"stress_mode", std::getenv("NOXEL_STRESS_REPORT") != nullptr},
                     {"swept_orphans", sh.swept},
                     {"version", version}};
}

// Drops the first line, cuts out the second and splits it at runs of blanks, then parses field
// index 3. For "/dev/vda 1 1 511999 9% /" the fields are "/dev/vda", "1", "1", "511999", "9%" and
// "/", which gives 511999. The fields are views into `listing`, so nothing is copied on the way.
std::optional<std::uint64_t> available_kib(std::string_view listing) {
  auto first_end = listing.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view line = listing.substr(first_end + 1);
  // The second line may end the text without a newline, in which case it is taken whole.
  if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\v' || line[at] == '\f' || line[at] == '\r')) ++at;
    std::size_t start = at;
    while (at < line.size() && !(line[at] == ' ' || line[at] == '\t' || line[at] == '\v' || line[at] == '\f' || line[at] == '\r')) ++at;
    // Blanks at the end of the line leave start at the line's end with nothing after it; without
    // this test they would add an empty field.
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  // A header with nothing below it arrives here as an empty line with no fields, and also gives
  // none.
  if (fields.size() < 4) return std::nullopt;
  std::string_view figure = fields[3];
  // from_chars takes no plus sign, so a single leading one is removed first: "+77" reads as 77,
  // and a lone "+" becomes empty and gives none.
  if (figure.starts_with('+')) figure.remove_prefix(1);
  if (figure.empty()) return std::nullopt;
  // from_chars would stop at the first character that is no digit and still report success for
  // "12k", so the whole figure is checked beforehand. This also turns away the "-" that stands for
  // an unknown amount.
  for (char c : figure) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, failure] = std::from_chars(figure.data(), figure.data() + figure.size(), value);
  // With digits alone left, the failure still possible is overflow: 99999999999999999999 is larger
  // than the 64-bit maximum of 18446744073709551615 and gives none instead of a wrapped number.
  if (failure != std::errc() || end != figure.data() + figure.size()) return std::nullopt;
  return value;
}

// Each probe that is empty falls back to the real thing, so a caller may replace one and leave the
// others. No check ends the function early: a failed lookup becomes a row that did not pass, and
// the answer holds four rows in a fixed order.
json::Value preflight_checks(const fs::path& dir, const PreflightProbes& probes) {
  const fs::path home = home_text();

  noxel_core::apiconfig::HasKey has_key = probes.has_key ? probes.has_key : keyring_key_test();
  bool connected = false;
  // One Ready route is enough to count as connected, whichever it is.
  for (const auto& [route, state] : noxel_core::apiconfig::states(api_config(dir), has_key)) {
    connected = connected || state == noxel_core::apiconfig::RouteState::Ready;
  }

  const bool typst = probes.typst_found ? probes.typst_found(home) : typst_runs(home);

  auto listing = probes.disk_listing ? probes.disk_listing(dir) : run_df(dir);
  // A df that could not run and a listing without a figure both become none, and none counts as
  // too little space. The cause is dropped here, which is why the row's text names both
  // possibilities.
  std::optional<std::uint64_t> free_kib = listing ? available_kib(*listing) : std::nullopt;
  // The limit is inclusive and in KiB: 500 * 1024 = 512,000, so 512,000 passes and 511,999 does
  // not.
  const bool roomy = free_kib.has_value() && *free_kib >= kStartKib;

  json::Value checks = json::Value::array();
  checks.push_back(check_row("API connection", connected,
                             "A key and request limits are configured. Provider availability is checked when a request runs.",
                             "fail", "Connect OpenRouter, Anthropic, or OpenAI in AI connections."));
  // This row passes whatever the machine holds, so its last two arguments are not shown.
  checks.push_back(check_row("Subscription access", true,
                             "Disabled in this beta. No Claude or ChatGPT subscription credentials are used.", "pass", ""));
  checks.push_back(check_row("PDF export", typst, "Typst is available.", "warn",
                             "PDF export is unavailable; Markdown exports remain available."));
  checks.push_back(check_row("Free disk space", roomy, "At least 500 MB is available.", "fail",
                             "At least 500 MB of free space is needed, or space could not be checked."));
  // Typst has no part in the verdict: without it the row says "warn" and work can still start.
  return json::Value{{"can_start", connected && roomy}, {"checks", std::move(checks)}};
}

// The variable is read at each call and its presence is the permission to write. The report goes
// to the path the environment names; the page supplies the content alone.
noxel_core::Result<void> write_stress_report(const json::Value& report) {
  const char* path = std::getenv("NOXEL_STRESS_REPORT");
  if (path == nullptr) return std::unexpected(std::string("stress reporting is not enabled"));
  // The folders on the way are the caller's to name; the report itself replaces what was there at
  // once, never written through a link.
  const fs::path file(path);
  const std::string name = file.filename().string();
  // The last part of the path must name a file. "reports/" has an empty last part, while "." and
  // ".." name folders, so these are refused before anything is opened.
  if (name.empty() || name == "." || name == "..") return std::unexpected(noxel_core::oserror::text(EINVAL));
  // A bare name such as "r.json" has no parent path, so it is placed in the current folder. A
  // folder that cannot be opened ends the call with that error; none is created here.
  const auto folder = TRY(noxel_core::folder::Folder::open_following(file.has_parent_path() ? file.parent_path() : fs::path(".")));
  return folder.replace(name, json::compact(report));
}

json::Value check_update() {
  // The build carries no updater, so there is nothing to ask.
  return json::Value{{"available", false}, {"set_up", false}};
}

// Both outcomes are refusals. The running count is looked at first, so while a job runs the person
// is told to wait, and otherwise that this build cannot update itself.
std::string install_update_refusal(const Shared& sh) {
  if (sh.running->load(std::memory_order_seq_cst) != 0) return "A step is running. Update when it has finished.";
  return "This build cannot update itself";
}

bool keynote_installed(const fs::path& app) { return noxel_core::folder::Folder::open_following(app).has_value(); }

// Both functions hold their own share of the opener, so the result stays usable after `sh` is
// gone. They keep the opener that was set at this moment: replacing sh.opener later affects later
// calls of opener_of, not this result.
DesktopOpener opener_of(const Shared& sh) {
  std::shared_ptr<noxel_platform::opener::Opener> desk = sh.opener;
  return {.open = [desk](const std::string& target) { return desk->open(target); },
          .reveal = [desk](const fs::path& file) { return desk->reveal(file); }};
}

// "licenses" is handled apart because its target depends on `resources`. Names are compared whole,
// so text from the page does not become part of an address or a path: "licenses/../.." matches
// nothing and gives none.
std::optional<std::string> link_target(std::string_view name, const fs::path& resources) {
  if (name == "licenses") return (resources / "licenses").string();
  for (const auto& [link, address] : kNamedLinks) {
    if (link == name) return std::string(address);
  }
  return std::nullopt;
}

// A name outside the set is refused before the opener is touched; for a known one the opener's own
// result is passed on.
noxel_core::Result<void> open_link(std::string_view name, const fs::path& resources, const DesktopOpener& opener) {
  auto target = link_target(name, resources);
  if (!target) return std::unexpected(std::string("that link is not one Fernhive opens"));
  return opener.open(*target);
}

// Goes through the file line by line and returns at the first PRETTY_NAME. Since lines are trimmed
// first, an indented key or a carriage return at the line's end does no harm.
std::string system_name(const fs::path& os_release) {
  // The system's file: a link is the system's to make (/etc/os-release points into /usr/lib), and
  // its few lines take a few hundred bytes.
  constexpr noxel_core::fileio::Bound kOsRelease{64 * 1024, noxel_core::fileio::Links::Follow};
  auto content = noxel_core::fileio::read_file(os_release, kOsRelease);
  if (!content) return "unknown";
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // On a last line without a newline, end is npos and substr takes all that remains; rest then
    // becomes empty, which ends the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = info_trimmed(line);
    // The key has to begin the line, so X_PRETTY_NAME= is passed over. The 12 below is the length
    // of "PRETTY_NAME=".
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = info_trimmed(line.substr(12));
    // Quotes are removed as a matching pair. The length test matters for a value that is one lone
    // quote: its first and last character are the same, and size() - 2 would wrap around.
    // Backslash escapes inside the quotes stay as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

// The order is that of apiconfig::states, and the separator goes in front of every entry but the
// first. The switch has no default, so a state added to RouteState needs its word here, or its
// route would stand without one.
std::string connections_text(const fs::path& dir, const noxel_core::apiconfig::HasKey& has_key) {
  std::string text;
  for (const auto& [route, state] : noxel_core::apiconfig::states(api_config(dir), has_key)) {
    if (!text.empty()) text += ", ";
    text += route;
    switch (state) {
      case noxel_core::apiconfig::RouteState::Ready: text += " Ready"; break;
      case noxel_core::apiconfig::RouteState::NoKey: text += " NoKey"; break;
      case noxel_core::apiconfig::RouteState::NotConfigured: text += " NotConfigured"; break;
      case noxel_core::apiconfig::RouteState::KeyUnreadable: text += " KeyUnreadable"; break;
    }
  }
  return text;
}

// Collects the facts in the order they head the file, has AppLog write it, then shows it. The home
// folder given to AppLog lets the home path be shortened to "~" in the exported text.
noxel_core::Result<std::string> export_log(const fs::path& dir, std::string_view version, std::uint64_t now,
                                           const DesktopOpener& opener, const LogExportProbes& probes) {
  std::vector<std::pair<std::string, std::string>> facts;
  facts.emplace_back("App", std::string(version));
  facts.emplace_back("Linux", system_name(probes.os_release));
  facts.emplace_back("Connections", connections_text(dir, probes.has_key ? probes.has_key : keyring_key_test()));
  noxel_core::applog::AppLog log(dir, home_text());
  auto written = log.export_log(facts, now);
  if (!written) return std::unexpected(written.error());
  // The file is written by now, so a file manager that does not start makes the call fail but
  // leaves the export in the log folder.
  if (auto shown = opener.reveal(*written); !shown) return std::unexpected(shown.error());
  return written->string();
}

// The names given to handle are what the page calls, and the names in braces are the argument
// keys, so changing either breaks the page's calls. Handlers that get a plain error text wrap it
// in a JSON string, which is the form a Reply's error takes.
void register_program_commands(Dispatcher& dispatcher) {
  // takeOpen may be left out and then counts as false.
  dispatcher.handle("attention_status", with_args<std::optional<bool>>({"takeOpen"}, [](Context& cx, std::optional<bool> take) -> Reply {
                      return json::written(attention::to_json(attention::attention_status(*cx.sh->attention, take.value_or(false))));
                    }));
  dispatcher.handle("set_notifications", with_args<bool>({"on"}, [](Context& cx, bool on) -> Reply {
                      auto status = attention::set_notifications(cx.sh->dir, *cx.sh->attention, on);
                      if (!status) return std::unexpected(json::Value(status.error()));
                      return json::written(attention::to_json(*status));
                    }));
  dispatcher.handle("set_notification_names", with_args<bool>({"on"}, [](Context& cx, bool on) -> Reply {
                      auto status = attention::set_notification_names(cx.sh->dir, *cx.sh->attention, on);
                      if (!status) return std::unexpected(json::Value(status.error()));
                      return json::written(attention::to_json(*status));
                    }));
  dispatcher.handle("test_notification", [](Context& cx) -> Reply {
    attention::ShellDesk desk(*cx.app);
    return reply_of(attention::test_notification(desk, *cx.sh->attention));
  });
  dispatcher.handle("notify_run", with_args<std::string>({"outcome"}, [](Context& cx, const std::string& outcome) -> Reply {
                      attention::ShellDesk desk(*cx.app);
                      return reply_of(attention::notify_run(desk, *cx.sh, *cx.sh->attention, outcome,
                                                            std::chrono::steady_clock::now()));
                    }));
  dispatcher.handle("app_info", [](Context& cx) -> Reply { return app_info(*cx.sh, kVersion); });
  dispatcher.handle("open_link", with_args<std::string>({"link"}, [](Context& cx, const std::string& link) -> Reply {
                      return reply_of(open_link(link, cx.app->resource_folder(), opener_of(*cx.sh)));
                    }));
  dispatcher.handle("export_log", [](Context& cx) -> Reply {
    return reply_of(export_log(cx.sh->dir, kVersion, noxel_core::clock::now(), opener_of(*cx.sh)));
  });
  dispatcher.handle("preflight", [](Context& cx) -> Reply {
    auto sh = cx.sh;
    // The closure holds its own copy of `sh` instead of reaching through `cx`. The search for
    // tools finishes before tools->with is entered, so that step merely moves the finished map in.
    auto checked = blocking(sh->running, [sh] {
      auto found = find_tools(sh->dir);
      sh->tools->with([&](ToolMap& tools) { tools = std::move(found); });
      return preflight_checks(sh->dir);
    });
    if (!checked) return std::unexpected(json::Value(checked.error()));
    // This has to come after the new tool map is stored. When the blocking part fails, the command
    // returns before it.
    refresh_runnable(*sh);
    return std::move(*checked);
  });
  dispatcher.handle("write_stress_report", with_args<AnyJson>({"report"}, [](Context&, const AnyJson& report) -> Reply {
                      return reply_of(write_stress_report(report.value));
                    }));
  dispatcher.handle("check_update", [](Context&) -> Reply { return check_update(); });
  // This command answers with an error in every case; the page shows the reason from it.
  dispatcher.handle("install_update", [](Context& cx) -> Reply {
    return std::unexpected(json::Value(install_update_refusal(*cx.sh)));
  });
  dispatcher.handle("keynote_installed", [](Context&) -> Reply { return keynote_installed(); });
  // Either argument may be left out, and the one left out keeps its saved value. The answer is the
  // complete choice after the change.
  dispatcher.handle("set_appearance",
                    with_args<std::optional<std::string>, std::optional<std::string>>(
                        {"theme", "palette"},
                        [](Context& cx, const std::optional<std::string>& theme,
                           const std::optional<std::string>& palette) -> Reply {
                          auto chosen = appearance::choose(cx.sh->dir, theme, palette);
                          if (!chosen) return std::unexpected(json::Value(chosen.error()));
                          return appearance::to_json(*chosen);
                        }));
  dispatcher.handle("set_running_code", with_args<bool>({"on"}, [](Context& cx, bool on) -> Reply {
                      auto stored = noxel_core::running_code::set(cx.sh->dir, on);
                      if (!stored) return std::unexpected(json::Value(stored.error()));
                      // The new value is echoed once it has been stored, so an answer tells the
                      // page that the switch was kept.
                      return on;
                    }));
}

}  // namespace noxel_app
