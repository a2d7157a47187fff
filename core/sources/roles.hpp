// Source roles: what each source of a project is to the work (evidence, requirements or a
// template), kept in the project's source_roles.json, with a suggestion for sources the person
// has not marked.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::sources {
struct Summary;
}

namespace noxel_core::roles {

// Written in JSON as the lower-case word.
enum class Role { Evidence, Requirements, Template };

// "evidence", "requirements" or "template".
std::string_view name(Role role);

// One project's stored source roles, by source id in byte order.
class Roles {
 public:
  // Reads source_roles.json in the project folder; a missing file gives no roles.
  static Result<Roles> open(const std::filesystem::path& project);

  // Stores the role for the source, replacing any earlier one, and writes the whole file.
  Result<void> set(std::string_view source, Role role);

  const std::filesystem::path& path() const { return path_; }
  const std::map<std::string, Role, std::less<>>& entries() const { return entries_; }
  // The stored role of a source; none when the person has not marked it.
  std::optional<Role> get(std::string_view source) const;

 private:
  explicit Roles(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::map<std::string, Role, std::less<>> entries_;
};

// The role proposed for a source without a stored one: evidence for outside or suspicious
// sources; otherwise what its file name, or else the first twelve words of its first page, says
// (a template, or requirements such as instructions and rubrics); evidence when neither says.
Role suggest(const sources::Summary& source);

}  // namespace noxel_core::roles
