/*
 * Carries out the commands for the command-line tools, the prototype preview, the code folder and
 * starting a project from an earlier one, and registers them by name. Each handler passes its
 * arguments to a function here and turns the result into a reply. Quick requests to the open
 * project run under the app lock, while finding tools and creating a project run as jobs counted
 * in the shared state. The tools map and the preview slot are guarded separately from the app.
 */
#include "shell/commands/files.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "code/kit.hpp"
#include "code/preview.hpp"
#include "platform/opener.hpp"
#include "shell/commands/files_internal.hpp"
#include "shell/routes.hpp"
#include "store/tools.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace app = noxel_core::app;

// Gives an empty path, not an error, when HOME is unset or is not valid UTF-8.
fs::path file_commands_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !noxel_core::text::is_valid_utf8(home)) return {};
  return fs::path(home);
}

// Holds the app lock only while asking for the folder, so callers do their slower file and browser
// work without it.
Result<fs::path> open_project_folder(Shared& sh) {
  return sh.app->with([](app::App& a) { return a.project_root(); });
}

// Both names are listed even when nothing was found: with only claude installed and no choices
// made, codex still appears with three nulls. Paths and version lines can hold arbitrary bytes, so
// they are made valid UTF-8 before they enter the JSON.
json::Value tool_list(const fs::path& dir, const ToolMap& tools) {
  auto chosen = noxel_core::tools::choices(dir);
  json::Value list = json::Value::array();
  for (std::string_view name : {"claude", "codex"}) {
    json::Value entry = json::Value::object();
    entry["name"] = name;
    entry["path"] = nullptr;
    entry["version"] = nullptr;
    entry["chosen"] = nullptr;
    if (auto at = tools.find(std::string(name)); at != tools.end()) {
      entry["path"] = noxel_core::text::valid_utf8(at->second.first);
      entry["version"] = noxel_core::text::valid_utf8(at->second.second);
    }
    if (auto at = chosen.find(std::string(name)); at != chosen.end()) {
      entry["chosen"] = noxel_core::text::valid_utf8(at->second);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

Result<json::Value> discover_tools(Shared& sh) {
  fs::path home = file_commands_home();
  return sh.app->with([&](app::App& a) { return a.discover_tools(home); });
}

Result<void> select_tool(Shared& sh, std::string_view kind, std::string_view name) {
  fs::path home = file_commands_home();
  return sh.app->with([&](app::App& a) { return a.select_tool(home, kind, name); });
}

Result<void> deselect_tool(Shared& sh, std::string_view name) {
  return sh.app->with([&](app::App& a) { return a.deselect_tool(name); });
}

namespace {

// Finds the tools, puts the new map in place of the old one, and lists them.
json::Value refind_tools(Shared& sh) {
  // The search runs before the map's lock is taken, so readers of the old map are held up only for
  // the assignment.
  ToolMap found = find_tools(sh.dir);
  sh.tools->with([&](ToolMap& held) { held = found; });
  return tool_list(sh.dir, found);
}

}  // namespace

Result<json::Value> tools(Shared& sh) {
  auto listed = blocking(sh.running, [&] { return refind_tools(sh); });
  if (!listed) return listed;
  // Comes after the job because the new map has to be in place first; a job that failed skips it.
  refresh_runnable(sh);
  return listed;
}

Result<json::Value> choose_tool(Shared& sh, std::string_view name, std::string_view path) {
  auto job = blocking(sh.running, [&]() -> Result<json::Value> {
    std::string_view trimmed = noxel_core::text::trim(path);
    std::optional<fs::path> chosen;
    // A path of blanks only leaves this empty, which clears the recorded choice.
    if (!trimmed.empty()) chosen = fs::path(std::string(trimmed));
    auto recorded = noxel_core::tools::choose(sh.dir, name, chosen);
    if (!recorded) return std::unexpected(recorded.error());
    return refind_tools(sh);
  });
  // The outer error means the job itself could not be done, the inner one that the choice was not
  // recorded. Either way the runnable connections are left as they were.
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(job->error());
  refresh_runnable(sh);
  return std::move(*job);
}

Result<std::string> start_preview(Shared& sh) {
  auto root = open_project_folder(sh);
  if (!root) return std::unexpected(root.error());
  auto folder = noxel_core::kit::ready(*root);
  if (!folder) return std::unexpected(folder.error());
  auto started = noxel_core::preview::Preview::start(*folder);
  if (!started) return std::unexpected(started.error());
  // Read now because the preview is moved into the shared slot below.
  std::string address = started->url();
  {
    auto slot = sh.preview.lock();
    // The older preview is replaced only once the new one has started, so a failure further up
    // leaves it serving. The slot's lock is released before the browser is opened.
    std::optional<noxel_core::preview::Preview> older = std::exchange(*slot, std::move(*started));
    if (older) older->stop();
  }
  auto opened = sh.opener->open(address, noxel_platform::opener::Environment::Own);
  if (!opened) return std::unexpected("could not open the browser: " + opened.error());
  return address;
}

Result<void> reveal_code(Shared& sh) {
  auto root = open_project_folder(sh);
  if (!root) return std::unexpected(root.error());
  auto code = noxel_core::fd::real_path(*root / "code");
  if (!code) return std::unexpected(std::string("this project has no code yet"));
  return sh.opener->open(code->string());
}

Result<void> create_project_from(Shared& sh, std::string_view from, std::string_view name, std::string_view brief,
                                 const std::vector<std::string>& source_ids) {
  // Refuses early, before a job is counted. Work can still begin after this check, so the job
  // repeats the test for itself.
  if (auto refused = busy(sh, BusyCheck::StartOver)) return std::unexpected(*refused);
  auto job = blocking(sh.running, [&]() -> Result<void> {
    const std::string refusal(busy_sentence(BusyCheck::StartOver));
    // Tries the lock without waiting, and keeps it from the count check until the project has been
    // created.
    auto held = sh.app->try_lock();
    if (!held) return std::unexpected(refusal);
    // This job counts itself, so 1 means it is alone; if another job slipped in after the first
    // check, the count is 2 and the request is refused.
    if (sh.running->load(std::memory_order_seq_cst) != 1) return std::unexpected(refusal);
    return (*held)->create_project_from(from, name, brief, source_ids, noxel_core::clock::now());
  });
  if (!job) return std::unexpected(job.error());
  return *job;
}

void register_file_tool_commands(Dispatcher& dispatcher) {
  using Strings = std::vector<std::string>;
  dispatcher.handle("discover_tools", [](Context& cx) { return reply_of(discover_tools(*cx.sh)); });
  dispatcher.handle("select_tool", with_args<std::string, std::string>(
                                       {"kind", "name"}, [](Context& cx, std::string& kind, std::string& name) {
                                         return reply_of(select_tool(*cx.sh, kind, name));
                                       }));
  dispatcher.handle("deselect_tool", with_args<std::string>({"name"}, [](Context& cx, std::string& name) {
                      return reply_of(deselect_tool(*cx.sh, name));
                    }));
  dispatcher.handle("tools", [](Context& cx) { return reply_of(tools(*cx.sh)); });
  dispatcher.handle("choose_tool", with_args<std::string, std::string>(
                                       {"name", "path"}, [](Context& cx, std::string& name, std::string& path) {
                                         return reply_of(choose_tool(*cx.sh, name, path));
                                       }));
  dispatcher.handle("start_preview", [](Context& cx) { return reply_of(start_preview(*cx.sh)); });
  dispatcher.handle("reveal_code", [](Context& cx) { return reply_of(reveal_code(*cx.sh)); });
  // The names are matched by position to the types and to the handler's parameters, so all three
  // lists must change together.
  dispatcher.handle("create_project_from",
                    with_args<std::string, std::string, std::string, Strings>(
                        {"from", "name", "brief", "sourceIds"},
                        [](Context& cx, std::string& from, std::string& name, std::string& brief, Strings& ids) {
                          return reply_of(create_project_from(*cx.sh, from, name, brief, ids));
                        }));
}

void register_file_commands(Dispatcher& dispatcher) {
  register_file_tool_commands(dispatcher);
  register_file_intake_commands(dispatcher);
  register_file_export_commands(dispatcher);
}

}  // namespace noxel_app
