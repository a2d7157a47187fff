/*
 * Prepares folders and files under a staging or temporary name and puts them in place with a
 * rename that refuses to replace what is there. For a folder, `fresh_folder` clears and makes it,
 * `write_new` or a `NewFiles` fills it, `move_into_place` renames it, and `told_as` rewords
 * failures for the destination. `place_free` does the same for one file inside an open folder. The
 * free functions keep no state between calls, while `NewFiles` holds its root and the folders of
 * the last name open. Several failures are sorted by `errno`, so nothing that could change it may
 * come between the failing call and its reading.
 */
#include "util/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace noxel_core::staging {

namespace {

std::string staging_fault(std::string_view operation, const fs::path& path, int error) {
  return oserror::failed(operation, path.string(), error);
}

}  // namespace

std::string linked_folder(const fs::path& path) { return fmt::format("{} is a symbolic link", path.string()); }

Result<folder::Folder> open_folder(const fs::path& path) {
  auto seen = fd::look(path);
  // A failed look is no error here: a folder that is missing goes on to be made. The check comes
  // before the making, so a link is refused before anything is created.
  if (seen && S_ISLNK(seen->st_mode)) return fail(linked_folder(path));
  if (const std::error_code ec = fd::make_folders(path, fd::kDataFolder))
    return fail(oserror::failed("create", path.string(), ec));
  auto opened = folder::Folder::open(path);
  // A link put there since the look above.
  if (!opened && errno == ELOOP) return fail(linked_folder(path));
  if (!opened) return fail(oserror::failed("open", path.string(), opened.error()));
  return opened;
}

bool plain_relative(std::string_view name) { return folder::plain_name(name); }

Result<void> remove_tree(const fs::path& path) {
  std::string name;
  auto holder = folder::Folder::holding(path, name);
  // No holding folder means nothing to remove, so ENOENT is success; other errors, such as a link
  // in the holder's place, are told.
  if (!holder) return errno == ENOENT ? Result<void>() : fail(staging_fault("remove", path, errno));
  if (auto removed = holder->remove_tree(name); !removed) return fail(staging_fault("remove", path, errno));
  return {};
}

Result<void> fresh_folder(const fs::path& path) {
  std::string name;
  auto holder = folder::Folder::holding(path, name);
  // Unlike in `remove_tree`, a missing holder is a failure here, since the new folder would have
  // nowhere to go.
  if (!holder) return fail(staging_fault("create", path, errno));
  if (auto removed = holder->remove_tree(name); !removed) return fail(staging_fault("remove", path, errno));
  if (auto made = holder->make_folder(name, fd::kDataFolder); !made) return fail(staging_fault("create", path, errno));
  return {};
}

Result<void> write_new(const fs::path& root, std::string_view name, std::string_view bytes) {
  // A writer for this one call: the root and the folders on the way are opened afresh each time.
  return NewFiles(root).write(name, bytes);
}

Result<void> NewFiles::write(std::string_view name, std::string_view bytes) {
  // Checked before anything is opened or made, so a refused name leaves both the disk and the open
  // folders as they were.
  if (!plain_relative(name)) return fail(fmt::format("{}: not a plain relative name", name));
  const std::string path = (root_ / std::string(name)).string();
  auto fault = [&](const std::string& reason) { return fail(oserror::failed("write", path, reason)); };
  // The root is opened by the first write, and tried again by the next one if that fails.
  if (!root_dir_) {
    auto top = folder::Folder::open(root_);
    if (!top) return fault(top.error());
    root_dir_ = std::move(*top);
  }
  // The folders on the way; those the last name shared with this one stay open.
  std::vector<std::string_view> parts;
  // For "a/b/c.txt" the loop gives the parts "a" and "b" and leaves `start` at 4, where "c.txt"
  // begins.
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  std::size_t kept = 0;
  while (kept < open_.size() && kept < parts.size() && open_[kept].first == parts[kept]) ++kept;
  // After "a/b/3.txt", the name "a/d/4.txt" keeps "a" (`kept` is 1), drops "b" here and opens "d"
  // below.
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(kept), open_.end());
  for (std::size_t i = kept; i < parts.size(); ++i) {
    // The reference points into `open_`, so it must not be used after the `emplace_back` below,
    // which may move the elements.
    const folder::Folder& parent = i == 0 ? *root_dir_ : open_.back().second;
    auto inner = parent.make_folders(parts[i], fd::kDataFolder);
    // The folders opened so far stay in `open_`; they are a true chain from the root, so the next
    // write can build on them.
    if (!inner) return fault(inner.error());
    open_.emplace_back(std::string(parts[i]), std::move(*inner));
  }
  const folder::Folder& dir = parts.empty() ? *root_dir_ : open_.back().second;
  if (auto written = dir.write_new(name.substr(start), bytes); !written) return fault(written.error());
  return {};
}

std::expected<void, MoveFailure> move_into_place(const fs::path& from, const fs::path& to) {
  auto failed = [](int error) {
    // A rename onto something that exists can give either code, so both count as a taken
    // destination.
    return std::unexpected(MoveFailure{error == EEXIST || error == ENOTEMPTY, oserror::text(error)});
  };
  std::string from_name;
  std::string to_name;
  auto from_folder = folder::Folder::holding(from, from_name);
  if (!from_folder) return failed(errno);
  auto to_folder = folder::Folder::holding(to, to_name);
  if (!to_folder) return failed(errno);
  if (auto moved = from_folder->rename(from_name, *to_folder, to_name, folder::Existing::Refuse); !moved)
    return failed(errno);
  return {};
}

std::string told_as(std::string message, const fs::path& staged, const fs::path& destination) {
  const std::string from = staged.string();
  const std::string to = destination.string();
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return message;
  for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
    message.replace(at, from.size(), to);
  return message;
}

std::expected<std::string, PlaceFailure> place_free(const folder::Folder& dir, std::string_view stem,
                                                    std::string_view ext, std::string_view bytes, int most,
                                                    mode_t mode) {
  // Short whatever the stem, so that it fits wherever the final name fits.
  // Of the program's temporary form, so that what a writer killed here leaves is cleared as its own.
  const std::string temp = folder::temp_name("fernhive");
  // Until the rename, a failure is one of making the file the person asked for.
  const std::string wanted = fmt::format("{}{}", stem, ext);
  auto fault = [](const std::string& name, std::string text) {
    return std::unexpected(PlaceFailure{name, std::move(text), false});
  };
  // Whatever an interrupted writer left under the temporary name goes first.
  if (auto cleared = dir.remove_tree(temp); !cleared) return fault(wanted, cleared.error());
  if (auto written = dir.write_new(temp, bytes, {.mode = mode, .sync = true}); !written)
    return fault(wanted, written.error());
  for (int n = 1; n <= most; ++n) {
    const std::string name = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{} {}{}", stem, n, ext);
    // The rename itself tests whether the name is free; a separate look beforehand would let
    // another writer take the name in between. EEXIST leads to the next number.
    if (auto moved = dir.rename(temp, dir, name, folder::Existing::Refuse); moved) {
      // The new name lives in the folder: sync it too. A file system that cannot sync a folder
      // says so with EINVAL; the file itself is synced.
      if (auto synced = dir.sync(); !synced && errno != EINVAL) return fault(name, synced.error());
      return name;
    } else if (errno != EEXIST) {
      const std::string text = moved.error();
      (void)dir.remove(temp);
      return fault(name, text);
    }
  }
  (void)dir.remove(temp);
  return std::unexpected(PlaceFailure{{}, {}, true});
}

}  // namespace noxel_core::staging
