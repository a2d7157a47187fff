// Staging folders: a folder that is filled beside its destination and moved into place in one
// step only when complete, so the destination is either whole or absent.
//
// Nothing here follows a symbolic link. Every folder that is written into, removed from or
// renamed in is opened first without following a link in its own place, and everything inside
// is reached relative to that open folder: a link planted where such a folder should be is
// refused, so nothing is ever written outside through it. Whatever is left at a staging path
// from an interrupted run is removed first, looking at each entry without following it (a link
// is removed, never what it points to); the folder is then created new, and the final move
// refuses to replace anything at the destination.
//
// Everything made here lies inside the app data folder unless a caller says otherwise: folders are
// made 0700 and files 0600 (fd::kDataFolder, fd::kDataFile). A failure is told with the name the
// person knows: the file or folder being made, never the temporary name that stands for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/result.hpp"

namespace noxel_core::staging {

namespace fs = std::filesystem;

// The folder at `path`, made when missing (with any missing parents, 0700)
// and opened without following a link in its own place. A link there is refused with
// "{path} is a symbolic link", whatever it points to; a failure to make or open the folder is
// "cannot create {path}: {system error}" or "cannot open {path}: {system error}".
Result<folder::Folder> open_folder(const fs::path& path);

// The sentence for a link found where a folder is to be written: "{path} is a symbolic link".
std::string linked_folder(const fs::path& path);

// Removes whatever is at `path` (a file, a link, a folder with everything in it) without
// following any link, the folder that holds it included; nothing there (or no such folder) is
// success. Fails with "cannot remove {path}: {system error}".
Result<void> remove_tree(const fs::path& path);

// Removes what is left at `path`, then creates the folder new (permissions 0700) in the folder that holds it, opened without following a link. Fails with
// "cannot remove {path}: …" or "cannot create {path}: {system error}", also when something
// appeared there meanwhile.
Result<void> fresh_folder(const fs::path& path);

// Writes `bytes` as the new file `name` inside the folder `root`, where `name` is made of plain
// names joined by "/" (no empty part, no "." or ".."). Missing folders on the way are created;
// no link is followed, and an existing file is never written over. Folders are made 0700 and the
// file 0600. Fails with
// "cannot write {root}/{name}: {system error}", or "{name}: not a plain relative name".
Result<void> write_new(const fs::path& root, std::string_view name, std::string_view bytes);

// Writes many new files into the folder `root`, each as `write_new` would (same checks, same
// sentences), keeping the folders of the last file open: files given in name order then cost one
// open and one creation per folder rather than per file and level. At most one folder per level
// of the deepest name is open at a time.
class NewFiles {
 public:
  explicit NewFiles(fs::path root) : root_(std::move(root)) {}
  Result<void> write(std::string_view name, std::string_view bytes);

 private:
  fs::path root_;
  std::optional<folder::Folder> root_dir_;
  std::vector<std::pair<std::string, folder::Folder>> open_;  // the folders of the last name, outermost first
};

// Whether `name` is plain names joined by "/": not empty, no empty part, no "." or "..", no NUL.
bool plain_relative(std::string_view name);

// The outcome of the final move.
struct MoveFailure {
  bool exists = false;  // something is at the destination already
  std::string text;     // the system error text
};

// Renames `from` to `to` in one step, never over anything at `to`, relative to their folders
// opened without following a link.
std::expected<void, MoveFailure> move_into_place(const fs::path& from, const fs::path& to);

// A failure met while building in the staging folder `staged`, told as the failure of the
// `destination` it stands for: every mention of the staging folder's path in `message` becomes
// the destination's path, so "cannot write /p/exports/.x.partial/a.md: …" reads
// "cannot write /p/exports/x/a.md: …".
std::string told_as(std::string message, const fs::path& staged, const fs::path& destination);

// Why `place_free` wrote nothing.
struct PlaceFailure {
  std::string name;        // the name being made: "{stem}{ext}", or the free name tried
  std::string text;        // the system error text; empty when every name was taken
  bool all_taken = false;  // each of the names tried exists already
};

// Writes `bytes` as a new file of the open folder `dir` that comes into being whole under a free
// name: the bytes are written and synced under the hidden temporary name
// ".fernhive-{process id}-{thread id}.tmp", which is then renamed to
// the first free name of "{stem}{ext}", "{stem} 2{ext}", … "{stem} {most}{ext}" in a step that
// never replaces anything, and the folder is synced. No link is followed, and a file that exists
// is never written over. The file gets the permission bits `mode` (before the umask: fd::kDataFile
// inside the app data folder, fd::kChosenFile in a folder the person chose). Gives the name used;
// on failure the temporary file is removed again, and the failure names the file being made
// ("{stem}{ext}", or the free name whose rename failed), never the temporary one.
std::expected<std::string, PlaceFailure> place_free(const folder::Folder& dir, std::string_view stem,
                                                    std::string_view ext, std::string_view bytes, int most,
                                                    mode_t mode = fd::kDataFile);

}  // namespace noxel_core::staging
