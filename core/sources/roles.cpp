/*
 * Keeps a role for each source id and proposes one where none is stored. Opening a project reads
 * source_roles.json into a map, and each later change rewrites that file from the whole map. The
 * suggestion works apart from the map: it looks at a source's summary alone and stores nothing.
 */
#include "sources/roles.hpp"

#include <array>

#include <fmt/format.h>

#include "sources/sources.hpp"
#include "store/workspace.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_core::roles {

namespace {

namespace fs = std::filesystem;

// Indexed by the value of Role when writing and cast back to Role when reading, so the order must
// match the enum.
constexpr std::array<std::string_view, 3> kNames = {"evidence", "requirements", "template"};
constexpr std::array<std::string_view, 5> kRequirementWords = {"instruction", "requirement", "rubric", "guideline",
                                                               "assignment"};


// Matches substrings in any case, so "guidelines" counts as "guideline". Template is tried first
// and wins when both kinds of word occur.
std::optional<Role> classify(std::string_view text) {
  const std::string lower = text::to_lower(text);
  if (lower.find("template") != std::string::npos) return Role::Template;
  for (std::string_view word : kRequirementWords)
    if (lower.find(word) != std::string::npos) return Role::Requirements;
  return std::nullopt;
}

}  // namespace

std::string_view name(Role role) { return kNames[static_cast<std::size_t>(role)]; }

Result<Roles> Roles::open(const fs::path& project) {
  Roles roles(project / "source_roles.json");
  using Entries = decltype(roles.entries_);
  auto entries = json::read_file(roles.path_, fileio::kSettingsBytes, {.name = "source_roles.json"}, [](const json::Value& value) -> Result<Entries> {
    if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
    Entries read;
    for (const auto& [source, word] : value.items())
      read[source] = static_cast<Role>(TRY(json::read_unit_variant(word, kNames)));
    return read;
  });
  if (!entries) return std::unexpected(std::move(entries).error());
  // An empty optional means there was no file, and the map stays empty.
  if (*entries) roles.entries_ = std::move(**entries);
  return roles;
}

// The map changes before the write, so a failed write leaves the new role in memory.
Result<void> Roles::set(std::string_view source, Role role) {
  entries_[std::string(source)] = role;
  json::Value file = json::Value::object();
  for (const auto& [id, r] : entries_) file[id] = std::string(name(r));
  return workspace::write_json(path_, file);
}

std::optional<Role> Roles::get(std::string_view source) const {
  auto it = entries_.find(source);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Role suggest(const sources::Summary& source) {
  // Tested before any wording, so a "template.docx" with an origin is still evidence.
  if (!source.origin.empty() || !source.suspicious.empty()) return Role::Evidence;
  if (auto by_name = classify(source.name)) return *by_name;
  if (auto by_text = classify(source.opening)) return *by_text;
  return Role::Evidence;
}

}  // namespace noxel_core::roles
