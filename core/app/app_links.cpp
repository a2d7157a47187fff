// Built-from links between projects: each project's links.json names the projects it was built
// from, in the order they were added. Links never point both ways between two projects.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "store/workspace.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

constexpr std::string_view kSelfLink = "a project cannot be linked to itself";
std::string linked_already(std::string_view from, std::string_view open) {
  return fmt::format("{} is already linked as built from {}", from, open);
}

}  // namespace say

// Reads the list fresh from disk on each call. A file that is missing, does not parse or has no
// `from` array gives an empty list, so callers cannot tell these cases from a project without
// links. Items that are not strings are skipped and the rest keep their stored order.
std::vector<std::string> App::linked_from(const fs::path& projects, std::string_view name) {
  std::vector<std::string> names;
  auto bytes = fileio::read_file(projects / std::string(name) / "links.json", {fileio::kSettingsBytes});
  if (!bytes) return names;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return names;
  auto list = value->find("from");
  if (list == value->end() || !list->is_array()) return names;
  for (const auto& item : *list)
    if (item.is_string()) names.push_back(item.get<std::string>());
  return names;
}

// Replaces the whole list with `names` as given; order, duplicates and reverse links are the
// caller's to check.
Result<void> App::write_links(std::span<const std::string> names) {
  if (!studio) return fail(std::string(kNoProject));
  json::Value file = json::Value::object();
  file["from"] = json::Value::array();
  for (const auto& name : names) file["from"].push_back(name);
  // Written whole through the synced atomic writer: a link list cut short by a crash would
  // silently drop links.
  return workspace::write_atomic(studio->project().root() / "links.json", json::compact(file));
}

// All checks come before the write, so a refused link leaves both projects' files as they were.
Result<void> App::link_project(std::string_view from) {
  if (!open) return fail(std::string(kNoProject));
  // Compared without ASCII case: with "derived" open, "DERIVED" is refused here as the project
  // itself.
  if (text::ascii_lower(from) == text::ascii_lower(*open)) return fail(std::string(say::kSelfLink));
  // Refuses an invalid or unknown name before linked_from builds a path from it.
  TRY(archivable(root, from));
  auto theirs = linked_from(root, from);
  if (std::ranges::find(theirs, *open) != theirs.end()) return fail(say::linked_already(from, *open));
  auto ours = linked_from(root, *open);
  // Linking twice succeeds without a second entry or a write.
  if (std::ranges::find(ours, from) != ours.end()) return {};
  ours.emplace_back(from);
  return write_links(ours);
}

// The name is only compared with the stored ones, not checked as a project, so a link to a project
// that is gone can still be removed.
Result<void> App::unlink_project(std::string_view name) {
  if (!open) return fail(std::string(kNoProject));
  auto ours = linked_from(root, *open);
  std::erase(ours, std::string(name));
  return write_links(ours);
}

Result<json::Value> App::project_links() const {
  if (!open) return fail(std::string(kNoProject));
  // The binary search below relies on this list being sorted by name.
  auto shown = projects();
  json::Value from = json::Value::array();
  for (const auto& name : linked_from(root, *open))
    if (std::ranges::binary_search(shown, name)) from.push_back(name);
  json::Value to = json::Value::array();
  // A link is stored only in the project that was built, so the reverse direction is found by
  // reading the list of each shown project.
  for (const auto& name : shown) {
    auto theirs = linked_from(root, name);
    if (std::ranges::find(theirs, *open) != theirs.end()) to.push_back(name);
  }
  json::Value answer = json::Value::object();
  answer["from"] = std::move(from);
  answer["to"] = std::move(to);
  return answer;
}

}  // namespace noxel_core::app
