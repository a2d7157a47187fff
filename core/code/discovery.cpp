/*
 * Finds the skills and MCP servers set up under a home folder, and keeps a project's choice among
 * them in a JSON file. `discover` scans the skill folders and the two tools' settings into one
 * sorted `Discovery`, passing over what it cannot read. `Selection` is loaded with `open`, changed
 * by picking names out of such a discovery, and saved on each change. A chosen skill is pinned
 * with the hash of its SKILL.md, so that `drift` can later compare the pins with a fresh discovery
 * and report what changed or went missing.
 */
#include "code/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "code/codex.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::discovery {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDescription = 200;
constexpr std::uint64_t kMaxClaudeSettings = 8'388'608;
constexpr std::uint64_t kMaxCodexSettings = 2'097'152;
// The `plugins` folder itself is depth 0, so a `skills` folder is still found with up to seven
// folders between the two.
constexpr int kMaxPluginDepth = 7;

constexpr const char* kSelectionFile = "selection.json";

// The bytes of a regular file (never through a link) of at most `limit` bytes, or nothing; a file
// that grew past its limit since it was examined is skipped too.
std::optional<std::string> read_small(const fs::path& file, std::uint64_t limit) {
  auto bytes = fd::read_regular(file, fd::ReadLimit{static_cast<std::size_t>(limit)});
  // The reason for a failure is dropped here: to the callers, a missing, oversized or unreadable
  // file is simply one that adds nothing.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The folders directly inside `folder` (links to folders are not folders here), sorted by name.
std::vector<fs::path> real_dirs(const fs::path& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened or listed gives an empty result, so a home without one of the
  // tools is no error.
  if (auto dir = folder::Folder::open_following(folder)) {
    for (std::string& name : dir->names().value_or(std::vector<std::string>{})) {
      auto seen = dir->look(name);
      if (seen && S_ISDIR(seen->st_mode)) names.push_back(std::move(name));
    }
  }
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(folder / name);
  return out;
}

// `file` without the components of `home` in front, when they are there; else the whole path.
std::string shown_path(const fs::path& home, const fs::path& file) {
  // Compares whole path components, not characters: with home `/home/u`, the file
  // `/home/u/.claude/x` becomes `.claude/x`, but `/home/u2/x` does not match and is shown in full.
  auto f = file.begin();
  for (const auto& part : home) {
    if (part.empty()) continue;  // a trailing separator
    if (f == file.end() || *f != part) return text::valid_utf8(file.native());
    ++f;
  }
  fs::path rest;
  for (; f != file.end(); ++f) rest /= *f;
  return text::valid_utf8(rest.native());
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// and "\r" is removed only in front of a newline: "a\r\nb\r" gives "a" and "b\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Strips every leading and trailing quote of either kind, without asking that they pair up: `"'x"`
// becomes `x`, and a value made only of quotes becomes empty.
std::string_view unquote(std::string_view value) {
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return value;
}

// Gives nothing when the folder has no readable SKILL.md within the size limit. The name and
// description come from the block between "---" lines at the top. A file without that block is
// still a skill, with an empty description and its folder's name.
std::optional<SkillInfo> skill_at(const fs::path& home, const fs::path& folder, const std::string& source) {
  const fs::path file = folder / "SKILL.md";
  std::optional<std::string> bytes = read_small(file, kMaxSkillFile);
  if (!bytes) return std::nullopt;

  SkillInfo skill;
  skill.source = source;
  const std::string content = text::valid_utf8(*bytes);
  const auto lines = lines_of(content);
  std::string name;
  if (!lines.empty() && text::trim(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // If the closing "---" is missing, the loop runs on and treats all remaining lines as
      // possible keys.
      if (text::trim(lines[i]) == "---") break;
      // Only the first colon splits the line, so `description: a: b` gives the value `a: b`.
      std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = text::trim(lines[i].substr(0, colon));
      std::string_view value = unquote(text::trim(lines[i].substr(colon + 1)));
      // A repeated key overwrites the earlier one. An empty description counts as a value, while
      // an empty name is ignored so that the folder name can still step in.
      if (key == "description") skill.description = text::cut(value, kMaxDescription);
      if (key == "name" && !value.empty()) name = std::string(value);
    }
  }
  skill.name = name.empty() ? text::valid_utf8(folder.filename().native()) : std::move(name);
  // The hash covers the raw bytes of the file, not the UTF-8 text used above, so it also changes
  // with edits outside the parsed block.
  skill.sha256 = hash::sha256_hex(*bytes);
  skill.path = shown_path(home, file);
  return skill;
}

// Takes candidates from one folder of skill folders; false once the limit stopped it.
bool take_skills(const fs::path& home, const fs::path& folder, const std::string& source, Discovery& found) {
  for (const auto& candidate : real_dirs(folder)) {
    // The limit is tested before the candidate is read, so one more folder sets `truncated` even
    // if it holds no SKILL.md.
    if (found.skills.size() >= kMaxSkills) {
      found.truncated = true;
      return false;
    }
    if (auto skill = skill_at(home, candidate, source)) found.skills.push_back(std::move(*skill));
  }
  return true;
}

// Searches depth first for folders named `skills`. Such a folder is handed to `take_skills` and
// not searched further; every other folder is entered one level deeper.
void plugin_skills(const fs::path& home, const fs::path& folder, int depth, Discovery& found) {
  if (depth > kMaxPluginDepth || found.truncated) return;
  for (const auto& dir : real_dirs(folder)) {
    // A deeper call may have hit the limit, and this check then stops the remaining siblings too.
    if (found.truncated) return;
    if (dir.filename() == "skills") {
      // The plugin's own folder: above the version folder that holds `skills`.
      std::size_t components = static_cast<std::size_t>(std::distance(dir.begin(), dir.end()));
      // For `plugins/tool/1.0/skills` the parent is `1.0` and its parent is `tool`, so the source
      // becomes `claude-plugin:tool`. A path of fewer than three components leaves the label
      // empty.
      std::string label = components < 3 ? std::string() : text::valid_utf8(dir.parent_path().parent_path().filename().native());
      if (!take_skills(home, dir, "claude-plugin:" + label, found)) return;
      continue;
    }
    plugin_skills(home, dir, depth + 1, found);
  }
}

// The first match decides: `command` wins over `url`, and `type` is looked at only when both are
// absent. A `type` of "sse" is reported as "http".
std::string transport_of(const json::Value& entry) {
  if (!entry.is_object()) return "unknown";
  if (entry.contains("command")) return "stdio";
  if (entry.contains("url")) return "http";
  auto type = entry.find("type");
  if (type != entry.end() && type->is_string() && (*type == "sse" || *type == "http")) return "http";
  return "unknown";
}

// Settings that are missing, malformed or of another shape add no servers, and what was already
// found stays.
void claude_servers(const fs::path& home, Discovery& found) {
  auto bytes = read_small(home / ".claude.json", kMaxClaudeSettings);
  if (!bytes) return;
  auto settings = json::parse(*bytes);
  if (!settings || !settings->is_object()) return;
  auto servers = settings->find("mcpServers");
  if (servers == settings->end() || !servers->is_object()) return;
  for (auto it = servers->begin(); it != servers->end(); ++it)
    found.mcp.push_back({it.key(), "claude", transport_of(it.value())});
}

void codex_servers(const fs::path& home, Discovery& found) {
  auto bytes = read_small(home / ".codex" / "config.toml", kMaxCodexSettings);
  if (!bytes) return;
  // Only names are read from this file, so the transport cannot be told.
  for (auto& name : codex::mcp_server_names(text::valid_utf8(*bytes)))
    found.mcp.push_back({std::move(name), "codex", "unknown"});
}

Result<PinnedSkill> read_pinned(const json::Value& v) {
  PinnedSkill pinned;
  TRY_VOID(json::read_record(
      v, "struct PinnedSkill",
      {
          {"name", true, [&](const json::Value& x) -> Result<void> { pinned.name = TRY(json::read_string(x)); return {}; }},
          {"source", true,
           [&](const json::Value& x) -> Result<void> { pinned.source = TRY(json::read_string(x)); return {}; }},
          {"sha256", true,
           [&](const json::Value& x) -> Result<void> { pinned.sha256 = TRY(json::read_string(x)); return {}; }},
      }));
  return pinned;
}

Result<Chosen> read_chosen(std::string_view text) {
  // A key given twice makes the parse fail, rather than leaving it open which of the two values
  // counts.
  json::Value value = TRY(json::parse(text, {.refuse_duplicates = true}));
  Chosen chosen;
  TRY_VOID(json::read_record(
      value, "struct Chosen",
      {
          {"skills", true,
           [&](const json::Value& x) -> Result<void> {
             chosen.skills = TRY(json::read_seq<PinnedSkill>(x, read_pinned));
             return {};
           }},
          {"mcp", true, [&](const json::Value& x) -> Result<void> { chosen.mcp = TRY(json::read_strings(x)); return {}; }},
      }));
  return chosen;
}

// Builds what `save` writes. Its field names must stay in step with `read_chosen` and
// `read_pinned`, which load the same file.
json::Ordered file_form(const Chosen& chosen) {
  json::Ordered skills = json::Ordered::array();
  for (const auto& s : chosen.skills) {
    json::Ordered o = json::Ordered::object();
    o["name"] = s.name;
    o["source"] = s.source;
    o["sha256"] = s.sha256;
    skills.push_back(std::move(o));
  }
  json::Ordered file = json::Ordered::object();
  file["skills"] = std::move(skills);
  file["mcp"] = chosen.mcp;
  return file;
}

}  // namespace

std::string text(const Drift& drift) {
  switch (drift.kind) {
    case Drift::Kind::SkillChanged:
      return "skill changed: " + drift.name;
    case Drift::Kind::SkillMissing:
      return "skill missing: " + drift.name;
    case Drift::Kind::McpMissing:
      return "MCP server missing: " + drift.name;
  }
  return {};
}

// The three skill scans share one limit and run in a fixed order, so the plugins are the first to
// lose out. Sorting comes after the limit: which skills are dropped depends on the scan order, not
// on the final one.
Discovery discover(const fs::path& home) {
  Discovery found;
  take_skills(home, home / ".claude" / "skills", "claude-user", found);
  take_skills(home, home / ".codex" / "skills", "codex-user", found);
  plugin_skills(home, home / ".claude" / "plugins", 0, found);
  // Stable, so skills equal in name and source, such as two versions of one plugin, keep the order
  // in which they were found.
  std::stable_sort(found.skills.begin(), found.skills.end(), [](const SkillInfo& a, const SkillInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.source < b.source;
  });

  claude_servers(home, found);
  codex_servers(home, found);
  std::stable_sort(found.mcp.begin(), found.mcp.end(), [](const McpInfo& a, const McpInfo& b) {
    if (a.source != b.source) return a.source < b.source;
    return a.name < b.name;
  });
  return found;
}

// A missing file is an empty selection, but one that is unreadable, not UTF-8 or malformed is an
// error, so a later save does not replace it with an almost empty choice.
Result<Selection> Selection::open(const fs::path& project) {
  fs::path path = project / kSelectionFile;
  auto bytes = fileio::read_file_if_exists(path, {fileio::kSettingsBytes});
  if (!bytes) return fail(bytes.error());
  // The outer result tells whether reading worked; the inner optional is empty when there was no
  // file.
  if (!*bytes) return Selection(std::move(path), Chosen{});
  if (!text::is_valid_utf8(**bytes)) return fail(std::string(text::kNotUtf8));
  auto chosen = read_chosen(**bytes);
  if (!chosen) return fail(fmt::format("{}: {}", kSelectionFile, chosen.error()));
  return Selection(std::move(path), std::move(*chosen));
}

Result<void> Selection::save() const { return workspace::write_atomic(path_, json::pretty(file_form(chosen_))); }

Result<void> Selection::select_skill(std::span<const SkillInfo> found, std::string_view name) {
  // When several sources offer the same name, the first one in `found` wins. In the order
  // `discover` gives, `claude-plugin:...` comes before `claude-user`, and that before
  // `codex-user`.
  auto skill = std::find_if(found.begin(), found.end(), [&](const SkillInfo& s) { return s.name == name; });
  if (skill == found.end()) return fail(fmt::format("no skill named {} was found", text::debug_quote(name)));
  Chosen changed = chosen_;
  // At most one pin per name remains. Selecting a skill again therefore takes on its current hash
  // and source, and moves the pin to the end.
  std::erase_if(changed.skills, [&](const PinnedSkill& p) { return p.name == name; });
  changed.skills.push_back({skill->name, skill->source, skill->sha256});
  // After the swap `changed` holds the old choice, so a failed save can swap it back and memory
  // does not keep a choice that was reported as failed.
  std::swap(chosen_, changed);
  auto saved = save();
  if (!saved) std::swap(chosen_, changed);
  return saved;
}

Result<void> Selection::select_mcp(std::span<const McpInfo> found, std::string_view name) {
  if (std::none_of(found.begin(), found.end(), [&](const McpInfo& m) { return m.name == name; }))
    return fail(fmt::format("no MCP server named {} was found", text::debug_quote(name)));
  const bool added = std::find(chosen_.mcp.begin(), chosen_.mcp.end(), name) == chosen_.mcp.end();
  if (added) chosen_.mcp.emplace_back(name);
  auto saved = save();
  // Only an entry added by this call may be removed; if the name was already chosen, the last
  // entry could be another server.
  if (!saved && added) chosen_.mcp.pop_back();
  return saved;
}

// Reports skills first and then servers, each in the order chosen. Servers are pinned by name
// alone, so they can go missing but not change.
std::vector<Drift> Selection::drift(const Discovery& found) const {
  std::vector<Drift> out;
  for (const auto& pinned : chosen_.skills) {
    // Both name and source must match: a skill pinned from `claude-user` that now exists only
    // under `codex-user` counts as missing, even with the same hash.
    auto skill = std::find_if(found.skills.begin(), found.skills.end(), [&](const SkillInfo& s) {
      return s.name == pinned.name && s.source == pinned.source;
    });
    if (skill == found.skills.end())
      out.push_back({Drift::Kind::SkillMissing, pinned.name});
    else if (skill->sha256 != pinned.sha256)
      out.push_back({Drift::Kind::SkillChanged, pinned.name});
  }
  for (const auto& name : chosen_.mcp) {
    if (std::none_of(found.mcp.begin(), found.mcp.end(), [&](const McpInfo& m) { return m.name == name; }))
      out.push_back({Drift::Kind::McpMissing, name});
  }
  return out;
}

json::Value to_json(const SkillInfo& skill) {
  return {{"name", skill.name},
          {"description", skill.description},
          {"source", skill.source},
          {"sha256", skill.sha256},
          {"path", skill.path}};
}

json::Value to_json(const McpInfo& server) {
  return {{"name", server.name}, {"source", server.source}, {"transport", server.transport}};
}

json::Value to_json(const PinnedSkill& pinned) {
  return {{"name", pinned.name}, {"source", pinned.source}, {"sha256", pinned.sha256}};
}

// Has the same fields as `file_form`, but as a `json::Value`; the saved file does not go through
// here.
json::Value to_json(const Chosen& chosen) {
  json::Value skills = json::Value::array();
  for (const auto& s : chosen.skills) skills.push_back(to_json(s));
  return {{"skills", std::move(skills)}, {"mcp", chosen.mcp}};
}

}  // namespace noxel_core::discovery
