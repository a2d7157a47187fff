// The commands that touch the person's own files and programs: the command-line tools and the
// skills and tool servers of a project, the prototype preview and the code folder, starting over
// from an earlier project, source intake from files, folders, uploaded bytes and web pages, the
// made files and the two commands that open or show one of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/dispatch.hpp"
#include "shell/shared.hpp"
#include "sources/webpage.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace json = noxel_core::json;
using noxel_core::Result;

// Installs the file commands: tools, preview, intake, exports.
void register_file_commands(Dispatcher& dispatcher);

// ---- tools, preview and starting over ----

// [{name, path, version, chosen}] for "claude" then "codex": the found program and its version
// line from `tools`, the chosen path from `dir`/tools.json; null where there is none.
json::Value tool_list(const fs::path& dir, const ToolMap& tools);

Result<json::Value> discover_tools(Shared& sh);
Result<void> select_tool(Shared& sh, std::string_view kind, std::string_view name);
Result<void> deselect_tool(Shared& sh, std::string_view name);
// Finds the tools again (a counted job), replaces the tools map, then records again which AI
// connections can run.
Result<json::Value> tools(Shared& sh);
// Pins a tool to a full path, or clears its choice when `path` is blank, then as `tools`.
Result<json::Value> choose_tool(Shared& sh, std::string_view name, std::string_view path);
// Serves the open project's prototype on a fresh loopback address (the older preview stops)
// and opens it in the browser: the address.
Result<std::string> start_preview(Shared& sh);
// Opens the open project's `code` folder in the file manager.
Result<void> reveal_code(Shared& sh);
// A new project from an earlier one, refused while any other job runs or the app lock is busy.
Result<void> create_project_from(Shared& sh, std::string_view from, std::string_view name, std::string_view brief,
                                 const std::vector<std::string>& source_ids);

// ---- source intake ----

// The typed, pasted or dropped path: files read and prepared without the app lock, kept under it.
// `progress` is told of each file before it is prepared. When Fernhive is stopping (the quitting
// switch of `sh`), the file being read is given up at once and neither it nor the files after it
// are added: `sh.tell_stopped` is given `intake_not_added`'s sentence, and the answer names each
// of them as skipped with the reason.
Result<json::Value> add_source_path(
    Shared& sh, std::string_view path,
    const std::function<void(std::size_t at, std::size_t count, std::string_view name)>& progress = {});
// What a person is told while the file `name` is read: "Reading {name}…", with "({at + 1} of
// {count})" after the name when the path named a folder of several files.
std::string intake_progress_line(std::size_t at, std::size_t count, std::string_view name);
// What a person is told, under the stop's own line, of the files an intake did not add because
// Fernhive stopped: `names` (the file being read, then those after it; at least one), of the
// folder `folder` when a folder was added.
std::string intake_not_added(std::span<const std::string> names, const std::optional<std::string>& folder);
// The skipped row's reason for one of those files: `cut` for the one being read.
std::string intake_stopped_reason(std::string_view name, bool cut);
// One public web page, fetched without the app lock.
Result<json::Value> add_source_url(Shared& sh, std::string_view url);
// The same with the page fetcher given.
Result<json::Value> add_source_url_with(Shared& sh, std::string_view url, const noxel_core::webpage::Fetch& fetcher);
// An uploaded file: the raw body (none when the call carried JSON) and the request headers, whose
// `name` holds the percent-encoded file name.
Result<json::Value> add_source_bytes(Shared& sh, const std::optional<std::string>& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers);

// ---- made files ----

// The canonical path of `path` when it lies inside the open project's `exports` folder (the
// folder itself included), or the sentence why not.
Result<fs::path> exported(Shared& sh, std::string_view path);

// The making commands: each is the program's work (shell/works), joined when the same is at work.
Result<json::Value> final_files(const std::shared_ptr<Shared>& sh);
Result<json::Value> export_client_files(const std::shared_ptr<Shared>& sh, const std::optional<std::string>& document_step,
                                        const std::optional<std::string>& deck_step, std::string_view subtitle);
Result<json::Value> export_package(const std::shared_ptr<Shared>& sh, std::string_view run_instructions);
Result<json::Value> export_run_report(const std::shared_ptr<Shared>& sh);
// Opens a made Word file, PDF or deck with the desktop's application for it; when the desktop's
// opener ends at once with a failure (no application for the file), answers kNoViewer.
Result<void> open_export(Shared& sh, std::string_view path);
inline constexpr std::string_view kNoViewer =
    "No app on this computer could open this file. Use Show in Files to find it in the file manager.";
// Shows a made file or folder in the file manager.
Result<void> reveal_export(Shared& sh, std::string_view path);
// Where the session has no desktop (Fernhive in its browser mode on a computer without a display),
// neither opens nor shows: the refusal names the file's place, so the person can reach it another
// way.
std::string no_desktop_to_open(const fs::path& file);
std::string no_desktop_to_show(const fs::path& file);

}  // namespace noxel_app
