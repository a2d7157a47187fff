/*
 * Finds command-line tools on this machine and remembers which program file was picked for one.
 * `find` puts a chosen path ahead of those from `candidates` and passes the list to `detect_in`,
 * which runs each file with `--version` and takes the first that succeeds. `choose` puts a path
 * through the same probe before storing it in `tools.json`, and `choices` reads that file back.
 * `shipped_folder` and `bundled` locate programs placed beside the executable and run nothing.
 */
#include "store/tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "process/helper.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/trust.hpp"

namespace noxel_core::tools {
namespace {

constexpr const char* kToolsFile = "tools.json";

// A program's file, found the way the system finds it to run it: links followed.
bool tools_is_file(const fs::path& path) {
  auto seen = fd::status(path);
  return seen && S_ISREG(seen->st_mode);
}

// One number of a version folder's name: decimal digits, optionally after a "+", within 32 bits.
std::optional<std::uint32_t> tools_version_number(std::string_view part) {
  // `from_chars` does not accept a plus sign, so it is dropped here: "+7" gives 7, and "+" alone
  // is refused as empty.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Both checks are needed: "18rc" parses as 18 but stops before the end, and 4294967296 reaches
  // the end but is out of range.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

using VersionTriple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// "v{major}.{minor}.{patch}", with anything after a further dot ignored.
std::optional<VersionTriple> tools_node_version(std::string_view name) {
  if (!name.starts_with('v')) return std::nullopt;
  name.remove_prefix(1);
  std::array<std::uint32_t, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = name.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto number = tools_version_number(name.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  return VersionTriple{numbers[0], numbers[1], numbers[2]};
}

// The `bin` folders of the Node version manager's installs, newest version first.
std::vector<fs::path> tools_node_bins(const fs::path& home) {
  std::vector<std::pair<VersionTriple, fs::path>> installs;
  // The version manager links its installs as it likes, so its folder is followed to list them.
  const fs::path versions = home / ".nvm" / "versions" / "node";
  auto dir = folder::Folder::open_following(versions);
  // A folder that cannot be opened or listed counts as having no installs, so a machine without
  // the version manager is no error.
  auto names = dir ? dir->names() : fail(std::move(dir.error()));
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (!text::is_valid_utf8(name)) continue;
    if (auto version = tools_node_version(name)) installs.emplace_back(*version, versions / name / "bin");
  }
  // Versions compare as numbers, so v20.9.0 comes before v9.11.0, which sorting by text would
  // reverse. Equal versions keep the order in which they were listed.
  std::stable_sort(installs.begin(), installs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> bins;
  for (auto& install : installs) bins.push_back(std::move(install.second));
  return bins;
}

}  // namespace

// The order is the priority, since `detect_in` stops at the first program that answers. Nothing is
// checked for existence here.
std::vector<fs::path> candidates(std::string_view name, const fs::path& home) {
  const std::string tool(name);
  std::vector<fs::path> folders = {
      home / ".local" / "bin", home / ".claude" / "local", "/opt/homebrew/bin", "/usr/local/bin",
      home / ".npm-global" / "bin", home / "Library" / "pnpm", home / ".bun" / "bin", home / ".volta" / "bin",
  };
  // Node installs rank below the fixed folders above and ahead of the three added next.
  for (auto& bin : tools_node_bins(home)) folders.push_back(std::move(bin));
  folders.push_back(home / ".local" / "share" / "pnpm");
  folders.emplace_back("/home/linuxbrew/.linuxbrew/bin");
  folders.emplace_back("/usr/bin");
  std::vector<fs::path> paths;
  paths.reserve(folders.size());
  for (const auto& folder : folders) paths.push_back(folder / tool);
  return paths;
}

// Builds the PATH a tool is run with: its own folder first, so that programs installed beside it
// are found, then the base path. Falls back to the base path alone when the folder cannot be used.
std::string child_path(const fs::path& tool) {
  const fs::path parent = tool.parent_path();
  const std::string& folder = parent.native();
  // A colon separates entries in PATH, so a folder containing one would be read as two.
  if (!tool.is_absolute() || folder.empty() || !text::is_valid_utf8(folder) ||
      folder.find(':') != std::string::npos)
    return std::string(kBaseSearchPath);
  std::string_view base = kBaseSearchPath;
  while (!base.empty()) {
    std::size_t colon = base.find(':');
    // Compares whole entries and not substrings: "/usr/local" does not match an entry
    // "/usr/local/bin". A folder already listed is not added again, and the base order stands.
    if (base.substr(0, colon) == folder) return std::string(kBaseSearchPath);
    base = colon == std::string_view::npos ? std::string_view() : base.substr(colon + 1);
  }
  return fmt::format("{}:{}", folder, kBaseSearchPath);
}

std::optional<Found> detect_in(const std::vector<fs::path>& paths, const Probe& probe) {
  for (const auto& path : paths) {
    if (!tools_is_file(path)) continue;
    auto ran = helper::run(path, {"--version"}, probe.limit, probe.cap, {"PATH=" + child_path(path)});
    // A program another user could change is passed over, and the log says why and what mends it.
    if (!ran && trust::refusal(ran.error())) trust::say_once(fmt::format("The look for tools passed over {}. {}", path.string(), ran.error()));
    // Not started, out of time and ended with a failure all mean the same here: try the next path.
    // `ran` must be tested first, before it is dereferenced.
    if (!ran || ran->timed_out || !ran->success) continue;
    // Invalid bytes are dealt with before trimming. A program that succeeds but prints nothing
    // still counts as found, with an empty version.
    return Found{path, std::string(text::trim(text::valid_utf8(ran->output)))};
  }
  return std::nullopt;
}

std::optional<Found> find(std::string_view name, const fs::path& home, const std::optional<fs::path>& chosen,
                          const Probe& probe) {
  std::vector<fs::path> paths;
  // The choice is only tried first: if it does not answer, the search goes on through the usual
  // places.
  if (chosen) paths.push_back(*chosen);
  for (auto& candidate : candidates(name, home)) paths.push_back(std::move(candidate));
  return detect_in(paths, probe);
}

std::map<std::string, std::string> choices(const fs::path& folder) {
  auto bytes = fileio::read_file(folder / kToolsFile, {fileio::kSettingsBytes});
  // A file that cannot be read, like one that does not parse below, means no choices and is not
  // reported as an error.
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return {};
  std::map<std::string, std::string> chosen;
  for (const auto& [name, path] : value->items()) {
    // One value that is not a string discards the whole file, including entries already collected.
    if (!path.is_string()) return {};
    chosen.emplace(name, path.get<std::string>());
  }
  return chosen;
}

Result<std::optional<std::string>> choose(const fs::path& folder, std::string_view name,
                                          const std::optional<fs::path>& path, const Probe& probe) {
  if (name != "claude" && name != "codex") return fail(fmt::format("{} cannot be chosen", name));
  // Starts from the stored choices, because the whole file is written anew below and the other
  // tool's entry must survive.
  auto chosen = choices(folder);
  std::optional<std::string> version;
  if (path) {
    if (!path->is_absolute()) return fail("Give the full path, starting with /");
    // A program that another user could change is never run, so it is never asked for its version:
    // the person is told why.
    if (auto judged = trust::judge_program(*path); !judged && trust::refusal(judged.error()))
      return fail(std::move(judged.error()));
    // A list of one path, so no other location can answer in its place.
    auto found = detect_in({*path}, probe);
    if (!found) return fail(fmt::format("{} did not answer --version", path->string()));
    chosen[std::string(name)] = path->string();
    version = std::move(found->version);
  } else {
    // No path means forgetting the choice. Erasing a name that was not stored does nothing, and
    // the call then succeeds without a version.
    chosen.erase(std::string(name));
  }
  json::Value file = json::Value::object();
  for (const auto& [tool, where] : chosen) file[tool] = where;
  TRY_VOID(workspace::write_atomic(folder / kToolsFile, json::pretty(file)));
  return version;
}

std::optional<fs::path> shipped_folder() {
  std::error_code ec;
  // On Linux this link leads to the running executable. Where it cannot be read, `ec` is set
  // instead of an exception being thrown, and there is no shipped folder.
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !executable.has_parent_path()) return std::nullopt;
  // The folder is not checked for existence; `bundled` tests the single file when it is asked for.
  return executable.parent_path() / "binaries";
}

std::optional<fs::path> bundled(const fs::path& folder, std::string_view file) {
  fs::path path = folder / std::string(file);
  if (!tools_is_file(path)) return std::nullopt;
  return path;
}

}  // namespace noxel_core::tools
