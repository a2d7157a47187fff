// The project lifecycle: opening, creating (also from another project), the project list and
// archiving.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "sources/roles.hpp"
#include "sources/sources.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

// The name is shown quoted and escaped, so an empty name or one with a line break can still be
// made out in the sentence.
std::string invalid_name(std::string_view name) {
  return fmt::format("{} is not a valid project name", text::debug_quote(name));
}
std::string archived_name(std::string_view name) {
  return fmt::format("An archived project is named {}. Restore it, or choose another name.", name);
}
constexpr std::string_view kNewName = "choose a new project name using letters, numbers, - or _ (up to 64 characters)";
constexpr std::string_view kOriginalIsLink = "the original project cannot be a symbolic link";
std::string not_selectable(std::string_view id) {
  return fmt::format("{} is missing or repeated in the source selection", text::debug_quote(id));
}
constexpr std::string_view kSourceGone = "source disappeared";
std::string not_removed(std::string_view first, std::string_view error) {
  return fmt::format("{}. The unfinished fresh project could not be removed: {}", first, error);
}
std::string no_project(std::string_view name) { return fmt::format("there is no project named {}", name); }

}  // namespace say

namespace {

// Writes `bytes` straight to `path`, replacing what was there: for the small marker files whose
// presence is what counts.
Result<void> write_direct(const fs::path& path, std::string_view bytes) {
  auto out = fd::open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC, fd::kDataFile);
  if (!out) return fail(oserror::failed("create", path.string(), out.error()));
  auto written = fd::write_all(out->get(), bytes);
  // A failing close counts as a failed write, because some file systems report lost data only at
  // that point.
  if (written) written = out->close();
  if (!written) return fail(oserror::failed("write", path.string(), written.error()));
  return {};
}

// With `follow` a link is judged by what it points to; without it the link itself is looked at,
// and a link is not a regular file. A path that cannot be examined gives false.
bool is_regular(const fs::path& path, bool follow) {
  auto seen = follow ? fd::status(path) : fd::look(path);
  return seen && S_ISREG(seen->st_mode);
}

}  // namespace

Result<void> App::open_project(std::string_view name) {
  // Checked before the name becomes part of a path, so "a/b" cannot lead to a folder deeper below
  // the root.
  if (!workspace::valid_name(name)) return fail(say::invalid_name(name));
  workspace::Project project = TRY(workspace::Project::open(root / std::string(name)));
  return open_and_attach(std::move(project), name);
}

Result<void> App::create_project(std::string_view name, std::string_view brief, std::uint64_t now) {
  // valid_name comes first because is_archived puts the name into a path. An invalid name goes on
  // to Project::create, whose refusal also says which characters are allowed.
  if (workspace::valid_name(name) && is_archived(name)) return fail(say::archived_name(name));
  std::error_code ec;
  ec = fd::make_folders(root);
  if (ec) return fail(oserror::failed("create", root.string(), ec));
  workspace::Project project = TRY(workspace::Project::create(root, name, brief, now));
  return open_and_attach(std::move(project), name);
}

Result<void> App::create_project_from(std::string_view from, std::string_view name, std::string_view brief,
                                      std::span<const std::string> source_ids, std::uint64_t now) {
  // The names are compared in lower case: "origin" and "ORIGIN" would be one folder on a file
  // system that ignores case.
  if (!workspace::valid_name(from) || !workspace::valid_name(name) || text::ascii_lower(from) == text::ascii_lower(name))
    return fail(std::string(say::kNewName));
  // Links in the root path are resolved once here, so the original, the new project and the
  // clean-up all work below the same resolved folder.
  auto real_projects = fd::real_path(root);
  if (!real_projects) return fail(oserror::failed("open", root.string(), real_projects.error()));
  const fs::path projects = std::move(*real_projects);
  fs::path original_folder = projects / std::string(from);
  auto original_status = fd::look(original_folder);
  if (!original_status) return fail(oserror::failed("open", original_folder.string(), original_status.error()));
  if (S_ISLNK(original_status->st_mode)) return fail(std::string(say::kOriginalIsLink));

  workspace::Project original = TRY(workspace::Project::open(original_folder));
  sources::SourceStore store = TRY(sources::SourceStore::open(original.root()));
  roles::Roles original_roles = TRY(roles::Roles::open(original.root()));

  std::set<std::string, std::less<>> seen;
  for (const auto& id : source_ids) {
    bool known = std::ranges::any_of(store.snapshots, [&](const sources::Summary& s) { return s.id == id; });
    // insert reports false for an id already in the set, so src-1, src-2, src-1 is refused at the
    // third. No folder has been made yet, so a refusal leaves nothing to undo.
    if (!known || !seen.insert(id).second) return fail(say::not_selectable(id));
  }

  // A failure here returns at once, past the clean-up below: a folder that already had this name
  // must not be removed.
  workspace::Project fresh = TRY(workspace::Project::create(projects, name, brief, now));
  // Copied now because fill may move `fresh` away, while the error text further down still needs
  // the path.
  fs::path fresh_folder = fresh.root();

  // A lambda, so that a failing TRY inside it returns to the clean-up below and not out of
  // create_project_from.
  auto fill = [&]() -> Result<void> {
    TRY_VOID(store.copy_selected_to(fresh_folder, source_ids));
    roles::Roles fresh_roles = TRY(roles::Roles::open(fresh_folder));
    for (const auto& id : source_ids) {
      auto recorded = original_roles.get(id);
      if (!recorded) continue;
      auto snapshot = std::ranges::find_if(store.snapshots, [&](const sources::Summary& s) { return s.id == id; });
      if (snapshot == store.snapshots.end()) return fail(std::string(say::kSourceGone));
      TRY_VOID(fresh_roles.set(id, *recorded));
    }
    // Comes last, so the project that is open now is given up only once the sources and roles have
    // been copied.
    return open_and_attach(std::move(fresh), name);
  };
  auto filled = fill();
  if (filled) return {};
  // The half-made project goes again, removed through the open projects folder.
  auto dir = folder::Folder::open(projects);
  // A projects folder that cannot be opened counts as a failed removal, and the sentence then
  // carries both the first error and this one.
  auto removed = dir ? dir->remove_tree(std::string(name)) : fail(std::move(dir.error()));
  if (!removed) return fail(say::not_removed(filled.error(), fmt::format("{}: {}", fresh_folder.string(), removed.error())));
  return filled;
}

std::vector<std::string> App::every_project(const fs::path& projects) { return workspace::every_project(projects); }

std::vector<std::string> App::projects() const {
  auto names = every_project(root);
  std::erase_if(names, [&](const std::string& name) { return is_archived(name); });
  return names;
}

bool App::is_archived(std::string_view name) const { return archived(root, name); }

bool App::archived(const fs::path& projects, std::string_view name) {
  // Only the presence of the file decides; its content is not read. A link of that name does not
  // count as a mark.
  return is_regular(projects / std::string(name) / "archived.json", false);
}

Result<fs::path> App::archivable(const fs::path& projects, std::string_view name) {
  if (!workspace::valid_name(name)) return fail(say::invalid_name(name));
  fs::path folder = projects / std::string(name);
  auto status = fd::look(folder);
  // The folder itself may not be a link, but its project.json may be a link to a regular file.
  // Whether the project is already archived plays no part, so archiving twice and restoring twice
  // both get past this check.
  if (!status || !S_ISDIR(status->st_mode) || !is_regular(folder / "project.json", true)) return fail(say::no_project(name));
  return folder;
}

Result<void> App::archive_project(std::string_view name, std::uint64_t now) {
  fs::path folder = TRY(archivable(root, name));
  json::Value mark = json::Value::object();
  mark["archived_at"] = now;
  // Written before anything is closed, so a failed write leaves the open project open.
  TRY_VOID(write_direct(folder / "archived.json", json::compact(mark)));
  // The members that belong to the open project are dropped together. `name` could be a view of
  // the string held in `open`, so it must not be read after the first reset.
  if (open && *open == name) {
    open.reset();
    peer.reset();
    studio.reset();
    kept_usage.reset();
  }
  return {};
}

Result<void> App::restore_project(std::string_view name) {
  fs::path folder = TRY(archivable(root, name));
  auto dir = folder::Folder::open(folder);
  auto removed = dir ? dir->remove("archived.json") : fail(std::move(dir.error()));
  // A mark that was not there is no failure: restoring a project that is not archived succeeds.
  if (!removed && errno != ENOENT) return fail(oserror::failed("remove", (folder / "archived.json").string(), removed.error()));
  return {};
}

}  // namespace noxel_core::app
