// The role catalog: every team role the system knows, with the label and description the window
// shows and whether the role checks work (a checker) or produces it (a maker). Plans, the action
// policy, fallbacks and prompts look roles up here. Fixed for the life of the program.
#pragma once

#include <span>
#include <string_view>

namespace noxel_core::workflows {

// One row of the catalog. `checks` is set for checkers; every other role is a maker.
struct Role {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  bool checks = false;

  bool operator==(const Role&) const = default;
};

// The 25 rows in catalog order.
std::span<const Role> role_catalog();

// The row whose id equals `id` exactly (case-sensitive), or nullptr.
const Role* find_role(std::string_view id);

}  // namespace noxel_core::workflows
