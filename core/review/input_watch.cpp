#include "review/input_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "store/workspace.hpp"
#include "util/fd.hpp"

namespace noxel_core::input_watch {

namespace fs = std::filesystem;

Inputs::Inputs(std::unique_ptr<watch::Watcher> watcher) : watcher_(std::move(watcher)) {}
Inputs::Inputs(Inputs&&) noexcept = default;
Inputs& Inputs::operator=(Inputs&&) noexcept = default;
Inputs::~Inputs() = default;

void Inputs::drain() {
  if (!watcher_) return;
  for (const watch::Change& change : watcher_->changes()) {
    if (change.lost) {
      for (auto& [folder, project] : projects_) project.heard = true;
      if (listing_) listing_->heard = true;
      continue;
    }
    const auto found = heard_for_.find(change.watch);
    if (found == heard_for_.end()) continue;
    for (const auto& [folder, names] : found->second) {
      if (!change.name.empty() && !names.empty() && std::ranges::find(names, change.name) == names.end()) continue;
      if (auto project = projects_.find(folder); project != projects_.end()) project->second.heard = true;
      if (listing_ && listing_->folder == folder) listing_->heard = true;
    }
  }
}

std::optional<int> Inputs::watch_folder(const fs::path& folder, Project& project, const inbox_summary::Watched& what) {
  if (!watcher_) {
    project.covered = false;
    return std::nullopt;
  }
  auto added = watcher_->add(what.path.empty() ? folder : folder / what.path);
  if (!added) {
    // A folder inside the project that is not there is heard of when it is made, in the folder
    // above it; the project's own folder and the app's are always there.
    const bool inside = !what.path.empty() && !what.path.starts_with("..");
    if (!(inside && errno == ENOENT)) project.covered = false;
    return std::nullopt;
  }
  heard_for_[*added][folder] = what.names;
  project.watches.insert(*added);
  return *added;
}

void Inputs::unwatch(const fs::path& folder, int id) {
  const auto found = heard_for_.find(id);
  if (found == heard_for_.end()) return;
  found->second.erase(folder);
  if (found->second.empty()) {
    heard_for_.erase(found);
    if (watcher_) watcher_->remove(id);
  }
}

std::optional<inbox_summary::Fingerprint> Inputs::known(const fs::path& folder, std::int64_t now, bool heard_before) {
  if (!heard_before) drain();
  const auto found = projects_.find(folder);
  if (found == projects_.end()) return std::nullopt;
  const Project& project = found->second;
  if (!project.last || project.heard) return std::nullopt;
  if (project.covered) return project.last;
  if (now >= project.looked_ns && now - project.looked_ns < kUnwatchedNs) return project.last;
  return std::nullopt;
}

void Inputs::begin(const fs::path& folder) {
  // What was heard before this look is in it: only what comes after counts against it.
  drain();
  Project& project = projects_[folder];
  project.heard = false;
  project.covered = true;
  const std::set<int> before = std::exchange(project.watches, {});
  for (const inbox_summary::Watched& what : project.folders) watch_folder(folder, project, what);
  for (const int id : before)
    if (!project.watches.contains(id)) unwatch(folder, id);
}

Result<inbox_summary::Fingerprint> Inputs::end(const fs::path& folder, Result<inbox_summary::Scan> scan,
                                               std::int64_t now) {
  Project& project = projects_[folder];
  project.looked_ns = now;
  if (!scan) {
    project.last.reset();
    return fail(std::move(scan).error());
  }
  project.covered = project.covered && scan->watchable;
  // Folders this look found that were not watched when it began: what changed in them meanwhile
  // was not heard, so the next call looks again, under their watches.
  for (const inbox_summary::Watched& what : scan->folders) {
    if (std::ranges::find(project.folders, what) != project.folders.end()) continue;
    if (watch_folder(folder, project, what)) project.heard = true;
  }
  project.folders = std::move(scan->folders);
  project.last = inbox_summary::fingerprint_of(scan->looks);
  return *project.last;
}

Result<inbox_summary::Fingerprint> Inputs::look(const fs::path& folder, std::int64_t now) {
  if (auto known_now = known(folder, now)) return *known_now;
  begin(folder);
  return end(folder, inbox_summary::scan(folder), now);
}

bool Inputs::watch_for_list(Listing& listing, const fs::path& path, std::vector<std::string> names) {
  if (!watcher_) return false;
  auto added = watcher_->add(path);
  if (!added) {
    const int error = errno;
    // An entry removed since the listing is heard of in the projects folder; a file there holds
    // no project. A link, or a watch the system refused, could hide a change.
    if (path == listing.folder) return false;
    if (error == ENOENT) return true;
    const auto seen = fd::look(path);
    return error == ENOTDIR && (!seen || !S_ISLNK(seen->st_mode));
  }
  heard_for_[*added][listing.folder] = std::move(names);
  listing.watches.insert(*added);
  // A project file that is a link could change where it points without a word in its folder.
  if (path == listing.folder) return true;
  const auto file = fd::look(path / "project.json");
  return !file || !S_ISLNK(file->st_mode);
}

std::vector<std::string> Inputs::projects(const fs::path& folder) {
  drain();
  if (listing_ && listing_->folder == folder && !listing_->heard) return listing_->names;
  // Listed again under watches set up before each part of it is read: what changes after them is
  // heard. The watches of the last listing go once the new ones stand (a folder in both keeps its).
  std::optional<Listing> before = std::exchange(listing_, Listing{folder, {}, {}, false});
  Listing& listing = *listing_;
  bool whole = watch_for_list(listing, folder, {});
  listing.names = workspace::every_project(folder, [&](const std::string& name) {
    if (whole) whole = watch_for_list(listing, folder / name, {"project.json"});
  });
  if (before)
    for (const int id : before->watches)
      if (!listing.watches.contains(id) || before->folder != folder) unwatch(before->folder, id);
  if (!whole) {
    for (const int id : listing.watches) unwatch(folder, id);
    listing.watches.clear();
    listing.heard = true;
  }
  return listing.names;
}

void Inputs::forget(const fs::path& folder) {
  const auto found = projects_.find(folder);
  if (found == projects_.end()) return;
  for (const int id : found->second.watches) unwatch(folder, id);
  projects_.erase(found);
}

void Inputs::keep_only(const std::set<fs::path>& folders) {
  std::vector<fs::path> gone;
  for (const auto& [folder, project] : projects_)
    if (!folders.contains(folder)) gone.push_back(folder);
  for (const fs::path& folder : gone) forget(folder);
}

}  // namespace noxel_core::input_watch
