// Recommended skills: a fixed table of skills (instruction files the person installed for other
// tools) that suit certain roles, the copies of chosen skills kept in the project's skills/
// folder, and the guidance block a step's prompt gets from the chosen skills that apply to its
// role.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "code/discovery.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::recommend {

// One row of the skills table.
struct Fit {
  std::string_view id;                      // the name under which discovery finds the skill
  std::span<const std::string_view> roles;  // the role ids it suits
  std::string_view why;
  bool on = true;  // whether the window offers it switched on
};

// The 13 rows in table order.
std::span<const Fit> table();

// One recommendation as the window receives it.
struct Recommended {
  std::string skill;
  std::string label;
  std::string why;
  std::vector<std::string> roles;
  bool on = true;

  bool operator==(const Recommended&) const = default;
};

// {"skill", "label", "why", "roles", "on"} in that order.
json::Ordered to_json(const Recommended& recommended);

// The table rows whose skill was found, each with those of its roles that are in `roles`; rows
// left with no role are left out.
std::vector<Recommended> for_roles(std::span<const std::string> roles, std::span<const discovery::SkillInfo> found);

// The display label: fixed for four skills, otherwise the id with '-' and '_' as spaces and its
// first character upper-cased.
std::string label(std::string_view id);

// Whether a skill is given to a role: never to the web researcher; table skills to their rows'
// roles; other skills to makers (and to roles the catalog lacks, except "reviewer").
bool applies(std::string_view skill, std::string_view role);

// Whether `id` can name a kept copy: 64 lower-case hex digits.
bool is_skill_id(std::string_view id);

// skills/{id}.md in the project folder. Call it only with checked ids.
std::filesystem::path snapshot_path(const std::filesystem::path& project, std::string_view id);

// Keeps the skill's text (without a leading front-matter block, trimmed) under its id.
Result<void> keep(const std::filesystem::path& project, std::string_view id, std::string_view text);

struct Guidance {
  std::string text;                // empty when no chosen skill applies
  std::vector<std::string> names;  // the skills whose text it holds
};

// The guidance block from the pinned skills (in selection order) that apply to the role and whose
// kept copies can be read, up to 30,720 bytes of gathered text. Never fails.
Guidance guidance(const std::filesystem::path& project, std::span<const discovery::PinnedSkill> pinned,
                  std::string_view role);

}  // namespace noxel_core::recommend
