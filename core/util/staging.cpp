#include "util/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace noxel_core::staging {

namespace {

std::string staging_fault(std::string_view operation, const fs::path& path, int error) {
  return oserror::failed(operation, path.string(), error);
}

// Removes the entry `name` of the open folder `dir`, looking at it without following a link.
// Gives 0 or the errno of the first failure.
int remove_entry_at(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const int raw = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return errno;
  DIR* listing = ::fdopendir(raw);
  if (listing == nullptr) {
    const int error = errno;
    ::close(raw);
    return error;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  int error = errno;
  for (const auto& child : names) {
    if (error != 0) break;
    error = remove_entry_at(::dirfd(listing), child.c_str());
  }
  ::closedir(listing);
  if (error != 0) return error;
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// The folder that holds `path`, opened without following a link in its place; its file name part
// goes to `name`.
Result<fd::Fd> holding_folder(const fs::path& path, std::string& name) {
  name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return fail(oserror::text(EINVAL));
  }
  return fd::open_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

}  // namespace

std::string linked_folder(const fs::path& path) { return fmt::format("{} is a symbolic link", path.string()); }

Result<fd::Fd> open_folder(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(linked_folder(path));
  if (const std::error_code ec = fd::make_folders(path, fd::kDataFolder))
    return fail(oserror::failed("create", path.string(), ec));
  auto opened = fd::open_dir(path);
  // A link put there since the look above.
  if (!opened && errno == ELOOP) return fail(linked_folder(path));
  if (!opened) return fail(oserror::failed("open", path.string(), opened.error()));
  return opened;
}

bool plain_relative(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<void> remove_tree(const fs::path& path) {
  std::string name;
  auto folder = holding_folder(path, name);
  if (!folder) return errno == ENOENT ? Result<void>() : fail(staging_fault("remove", path, errno));
  if (const int error = remove_entry_at(folder->get(), name.c_str()); error != 0)
    return fail(staging_fault("remove", path, error));
  return {};
}

Result<void> fresh_folder(const fs::path& path) {
  std::string name;
  auto folder = holding_folder(path, name);
  if (!folder) return fail(staging_fault("create", path, errno));
  if (const int error = remove_entry_at(folder->get(), name.c_str()); error != 0)
    return fail(staging_fault("remove", path, error));
  if (::mkdirat(folder->get(), name.c_str(), fd::kDataFolder) != 0) return fail(staging_fault("create", path, errno));
  return {};
}

Result<void> write_new(const fs::path& root, std::string_view name, std::string_view bytes) {
  return NewFiles(root).write(name, bytes);
}

Result<void> NewFiles::write(std::string_view name, std::string_view bytes) {
  if (!plain_relative(name)) return fail(fmt::format("{}: not a plain relative name", name));
  const std::string path = (root_ / std::string(name)).string();
  auto fault = [&](int error) { return fail(oserror::failed("write", path, error)); };
  if (!root_dir_) {
    auto opened = fd::open_dir(root_);
    if (!opened) return fail(oserror::failed("write", path, opened.error()));
    root_dir_ = std::move(*opened);
  }
  // The folders on the way; those the last name shared with this one stay open.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  std::size_t kept = 0;
  while (kept < open_.size() && kept < parts.size() && open_[kept].first == parts[kept]) ++kept;
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(kept), open_.end());
  for (std::size_t i = kept; i < parts.size(); ++i) {
    const int parent = i == 0 ? root_dir_->get() : open_.back().second.get();
    const std::string part(parts[i]);
    if (::mkdirat(parent, part.c_str(), fd::kDataFolder) != 0 && errno != EEXIST) return fault(errno);
    const int next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fault(errno);
    open_.emplace_back(part, fd::Fd(next));
  }
  const int folder = parts.empty() ? root_dir_->get() : open_.back().second.get();
  const std::string file(name.substr(start));
  const int raw = ::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fd::kDataFile);
  if (raw < 0) return fault(errno);
  fd::Fd out(raw);
  if (auto written = fd::write_all(out.get(), bytes); !written)
    return fail(oserror::failed("write", path, written.error()));
  if (auto closed = out.close(); !closed) return fail(oserror::failed("write", path, closed.error()));
  return {};
}

std::expected<void, MoveFailure> move_into_place(const fs::path& from, const fs::path& to) {
  auto failed = [](int error) {
    return std::unexpected(MoveFailure{error == EEXIST || error == ENOTEMPTY, oserror::text(error)});
  };
  std::string from_name;
  std::string to_name;
  auto from_folder = holding_folder(from, from_name);
  if (!from_folder) return failed(errno);
  auto to_folder = holding_folder(to, to_name);
  if (!to_folder) return failed(errno);
  if (::renameat2(from_folder->get(), from_name.c_str(), to_folder->get(), to_name.c_str(), RENAME_NOREPLACE) != 0)
    return failed(errno);
  return {};
}

std::string told_as(std::string message, const fs::path& staged, const fs::path& destination) {
  const std::string from = staged.string();
  const std::string to = destination.string();
  if (from.empty()) return message;
  for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
    message.replace(at, from.size(), to);
  return message;
}

std::expected<std::string, PlaceFailure> place_free(int dir, std::string_view stem, std::string_view ext,
                                                    std::string_view bytes, int most, mode_t mode) {
  // Short whatever the stem, so that it fits wherever the final name fits.
  const std::string temp = fmt::format(".fernhive-{}-{}.tmp", ::getpid(), ::gettid());
  // Until the rename, a failure is one of making the file the person asked for.
  const std::string wanted = fmt::format("{}{}", stem, ext);
  auto fault = [](const std::string& name, std::string text) {
    return std::unexpected(PlaceFailure{name, std::move(text), false});
  };
  // Whatever an interrupted writer left under the temporary name goes first.
  if (const int error = remove_entry_at(dir, temp.c_str()); error != 0) return fault(wanted, oserror::text(error));
  auto out = fd::open_at_nofollow(dir, temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!out) return fault(wanted, out.error());
  auto give_up = [&](const std::string& name, std::string text) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fault(name, std::move(text));
  };
  if (auto written = fd::write_all(out->get(), bytes); !written) return give_up(wanted, written.error());
  if (auto synced = fd::sync(out->get()); !synced) return give_up(wanted, synced.error());
  if (auto closed = out->close(); !closed) return give_up(wanted, closed.error());
  for (int n = 1; n <= most; ++n) {
    const std::string name = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{} {}{}", stem, n, ext);
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
      // The new name lives in the folder: sync it too. A file system that cannot sync a folder
      // says so with EINVAL; the file itself is synced.
      if (auto synced = fd::sync(dir); !synced && synced.error() != oserror::text(EINVAL))
        return fault(name, synced.error());
      return name;
    }
    if (errno != EEXIST) return give_up(name, oserror::last());
  }
  ::unlinkat(dir, temp.c_str(), 0);
  return std::unexpected(PlaceFailure{{}, {}, true});
}

}  // namespace noxel_core::staging
