// Tool discovery: the skills found in the person's coding-tool folders and the skills a project
// has chosen (pinned by name, source and fingerprint in its selection.json).
#pragma once

#include <string>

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

}  // namespace noxel_core::discovery
