#include "util/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace noxel_core::staging {

namespace {

std::string staging_fault(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), oserror::text(error));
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

}  // namespace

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
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(staging_fault(path, EINVAL));
  const int raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return errno == ENOENT ? Result<void>() : fail(staging_fault(path, errno));
  const fd::Fd folder(raw);
  if (const int error = remove_entry_at(folder.get(), name.c_str()); error != 0) return fail(staging_fault(path, error));
  return {};
}

Result<void> fresh_folder(const fs::path& path) {
  TRY_VOID(remove_tree(path));
  if (::mkdir(path.c_str(), 0777) != 0) return fail(staging_fault(path, errno));
  return {};
}

Result<void> write_new(const fs::path& root, std::string_view name, std::string_view bytes) {
  if (!plain_relative(name)) return fail(fmt::format("{}: not a plain relative name", name));
  auto fault = [&](int error) { return fail(fmt::format("{}: {}", name, oserror::text(error))); };
  auto opened = fd::open_dir(root);
  if (!opened) return fail(fmt::format("{}: {}", name, opened.error()));
  fd::Fd folder = std::move(*opened);
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    const std::string part(name.substr(start, slash - start));
    if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fault(errno);
    const int next = ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fault(errno);
    folder = fd::Fd(next);
    start = slash + 1;
  }
  const std::string file(name.substr(start));
  const int raw = ::openat(folder.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return fault(errno);
  fd::Fd out(raw);
  if (auto written = fd::write_all(out.get(), bytes); !written)
    return fail(fmt::format("{}: {}", name, written.error()));
  if (auto closed = out.close(); !closed) return fail(fmt::format("{}: {}", name, closed.error()));
  return {};
}

std::expected<void, MoveFailure> move_into_place(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  return std::unexpected(MoveFailure{error == EEXIST || error == ENOTEMPTY, oserror::text(error)});
}

}  // namespace noxel_core::staging
