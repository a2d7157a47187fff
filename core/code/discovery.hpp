// Tool discovery: the skills found in the person's coding-tool folders and the skills a project
// has chosen (pinned by name, source and fingerprint in its selection.json).
//
// `discover` reads, and never runs, what the `claude` and `codex` command-line tools keep below
// the home folder: skill folders (a `SKILL.md` each) in .claude/skills, .codex/skills and the
// plugins under .claude/plugins, and the MCP tool servers named in .claude.json and
// .codex/config.toml. Reading is bounded (1,000 skills, 64 KiB a skill file, 8 MiB and 2 MiB for
// the two settings files, plugins 7 levels deep), links are never followed, and anything that
// cannot be read is skipped.
//
// A project's `Selection` pins each chosen skill by fingerprint, so a later change to the skill
// file, or its removal, shows as drift instead of silently changing what the project uses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::discovery {

// A skill found on this computer.
struct SkillInfo {
  std::string name;         // from the skill file's front matter, else its folder's name
  std::string description;  // from the front matter, at most 200 characters
  std::string source;       // "claude-user", "codex-user" or "claude-plugin:{label}"
  std::string sha256;       // lower-case hex SHA-256 of the skill file's bytes
  std::string path;         // the skill file's path, relative to the home folder when below it

  bool operator==(const SkillInfo&) const = default;
};

// A skill the person chose for a project, in the project's selection order.
struct PinnedSkill {
  std::string name;
  std::string source;
  std::string sha256;  // the fingerprint when it was chosen; the id of its kept copy in skills/

  bool operator==(const PinnedSkill&) const = default;
};

// A tool server found in a tool's settings.
struct McpInfo {
  std::string name;
  std::string source;     // "claude" or "codex"
  std::string transport;  // "stdio", "http" or "unknown"

  bool operator==(const McpInfo&) const = default;
};

struct Discovery {
  std::vector<SkillInfo> skills;  // sorted by name, then source
  std::vector<McpInfo> mcp;       // sorted by source, then name
  bool truncated = false;         // the limit of 1,000 skills left some out

  bool operator==(const Discovery&) const = default;
};

inline constexpr std::size_t kMaxSkills = 1000;
// The largest skill file read (64 KiB): a larger one is not found.
inline constexpr std::uint64_t kMaxSkillFile = 65'536;

// What a project chose: the content of its selection.json.
struct Chosen {
  std::vector<PinnedSkill> skills;
  std::vector<std::string> mcp;  // server names

  bool operator==(const Chosen&) const = default;
};

// A chosen skill or server that no longer matches what is found.
struct Drift {
  enum class Kind { SkillChanged, SkillMissing, McpMissing };
  Kind kind = Kind::SkillMissing;
  std::string name;

  bool operator==(const Drift&) const = default;
};

// "skill changed: {name}", "skill missing: {name}", "MCP server missing: {name}".
std::string text(const Drift& drift);

// Everything found below `home`. Never fails.
Discovery discover(const std::filesystem::path& home);

// The project's choice of skills and servers, opened for one operation.
class Selection {
 public:
  // Reads selection.json of the project folder; a missing file is an empty choice. Fails with
  // the system's error text when the file cannot be read, or "selection.json: {reader's message}".
  static Result<Selection> open(const std::filesystem::path& project);

  const std::filesystem::path& path() const { return path_; }
  const Chosen& chosen() const { return chosen_; }
  Chosen& chosen() { return chosen_; }

  // Writes selection.json (pretty, keys in declared order, no final line feed) atomically.
  Result<void> save() const;

  // Pins the first found skill named `name` (replacing any pin of that name) and saves. Fails
  // with "no skill named {quoted} was found" and changes nothing.
  Result<void> select_skill(std::span<const SkillInfo> found, std::string_view name);
  // Adds a found server's name (once) and saves. Fails with "no MCP server named {quoted} was
  // found" and changes nothing.
  Result<void> select_mcp(std::span<const McpInfo> found, std::string_view name);

  // Pinned skills first (in selection order), then servers: a skill whose name and source are no
  // longer found is missing, one with another fingerprint changed; a server whose name no source
  // gives is missing.
  std::vector<Drift> drift(const Discovery& found) const;

 private:
  Selection(std::filesystem::path path, Chosen chosen) : path_(std::move(path)), chosen_(std::move(chosen)) {}
  std::filesystem::path path_;
  Chosen chosen_;
};

// The records as JSON values, with the keys they have in selection.json and in the window.
json::Value to_json(const SkillInfo& skill);
json::Value to_json(const McpInfo& server);
json::Value to_json(const PinnedSkill& pinned);
json::Value to_json(const Chosen& chosen);

}  // namespace noxel_core::discovery
