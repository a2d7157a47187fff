// Staging folders: a folder that is filled beside its destination and moved into place in one
// step only when complete, so the destination is either whole or absent.
//
// Nothing here follows a symbolic link. Whatever is left at a staging path from an interrupted
// run is removed first, looking at each entry without following it (a link is removed, never
// what it points to); the folder is then created new, and the final move refuses to replace
// anything at the destination.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::staging {

namespace fs = std::filesystem;

// Removes whatever is at `path` (a file, a link, a folder with everything in it) without
// following any link; nothing there is success. Fails with "{path}: {system error}".
Result<void> remove_tree(const fs::path& path);

// Removes what is left at `path`, then creates the folder new (permissions 0777 before the
// user's mask). Fails with "{path}: {system error}", also when something appeared there meanwhile.
Result<void> fresh_folder(const fs::path& path);

// Writes `bytes` as the new file `name` inside the folder `root`, where `name` is made of plain
// names joined by "/" (no empty part, no "." or ".."). Missing folders on the way are created;
// no link is followed, and an existing file is never written over. Fails with
// "{name}: {system error}", or "{name}: not a plain relative name".
Result<void> write_new(const fs::path& root, std::string_view name, std::string_view bytes);

// Whether `name` is plain names joined by "/": not empty, no empty part, no "." or "..", no NUL.
bool plain_relative(std::string_view name);

// The outcome of the final move.
struct MoveFailure {
  bool exists = false;  // something is at the destination already
  std::string text;     // the system error text
};

// Renames `from` to `to` in one step, never over anything at `to`.
std::expected<void, MoveFailure> move_into_place(const fs::path& from, const fs::path& to);

}  // namespace noxel_core::staging
