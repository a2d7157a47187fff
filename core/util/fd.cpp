#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "util/data_root.hpp"
#include "util/held_files.hpp"
#include "util/oserror.hpp"

namespace noxel_core::fd {

namespace {

// With O_DIRECTORY the system reports a link at the last component as ENOTDIR; it is told apart
// here and reported as ELOOP, as O_NOFOLLOW reports it without O_DIRECTORY.
void name_the_link(int dir, const char* name, int flags) {
  if (errno != ENOTDIR || (flags & O_DIRECTORY) == 0) return;
  struct stat st;
  errno = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
}

}  // namespace

bool writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  // EINTR from close leaves the descriptor closed on Linux; nothing to retry.
  if (rc != 0 && errno != EINTR) return fail(oserror::last());
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(oserror::last());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, ReadFailure> read_all(int fd, ReadLimit limit) {
  // A regular file is read straight into a buffer of its size (and one byte more, to see the end
  // without growing); anything else into a buffer that doubles as it fills. The bytes are read
  // into the string's room, which is not cleared first: clearing a large file's buffer costs
  // about what reading the file does.
  std::size_t room = 65536;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
    room = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit.bytes)) + 1;
  std::string out;
  std::size_t used = 0;
  std::optional<ReadFailure> failed;
  bool ended = false;
  while (!ended && !failed) {
    out.resize_and_overwrite(used == 0 ? room : used * 2, [&](char* into, std::size_t size) {
      while (used < size) {
        auto got = read_some(fd, into + used, size - used);
        if (!got) {
          const int error = errno;
          failed = ReadFailure{ReadError::System, std::move(got.error()), error};
        } else if (*got == 0) {
          ended = true;
        } else if (*got > limit.bytes - used) {
          failed = ReadFailure{ReadError::TooLarge, {}, 0};
        } else {
          used += *got;
          continue;
        }
        break;
      }
      return used;
    });
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (out.capacity() > 2 * used + 65536) out.shrink_to_fit();
  return out;
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(oserror::last());
  }
}

Result<std::size_t> read_into(int fd, char* into, std::size_t most, off_t at) {
  std::size_t used = 0;
  while (used < most) {
    const ssize_t n = ::pread(fd, into + used, most - used, at + static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(oserror::last());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

Result<std::string> read_at(int fd, std::size_t most, off_t at) {
  // The bytes are read straight into the string's room, which is not cleared first.
  std::string out;
  Result<std::size_t> got = std::size_t{0};
  out.resize_and_overwrite(most, [&](char* into, std::size_t) {
    got = read_into(fd, into, most, at);
    return got ? *got : std::size_t{0};
  });
  if (!got) return fail(got.error());
  return out;
}

Result<void> rewrite(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) return fail(oserror::last());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(oserror::last());
    if (n == 0) return fail(oserror::text(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<bool> try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return fail(oserror::last());
}

std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path, ReadLimit limit, Links links) {
  return read_regular(AT_FDCWD, path.native(), limit, links);
}

std::expected<std::pair<Fd, struct stat>, ReadFailure> open_regular(int dir, const std::string& name, ReadLimit limit,
                                                                    Links links) {
  auto system = [] {
    const int error = errno;
    return std::unexpected(ReadFailure{ReadError::System, oserror::text(error), error});
  };
  // The name is opened O_PATH first: that opens nothing (no FIFO waits for a writer, no device
  // acts), and closing it drops no record lock, whatever file it is.
  int raw;
  const int follow = links == Links::Follow ? 0 : O_NOFOLLOW;
  do raw = ::openat(dir, name.c_str(), O_PATH | follow | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return system();
  const Fd place(raw);
  struct stat st;
  if (::fstat(place.get(), &st) != 0) return system();
  // O_PATH|O_NOFOLLOW opens a link itself where a plain open fails.
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return system();
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadError::NotRegular, {}, 0});
  if (held_files::held(st)) return std::unexpected(ReadFailure{ReadError::Held, held_files::refusal(), EBUSY});
  if (static_cast<std::uint64_t>(st.st_size) > limit.bytes)
    return std::unexpected(ReadFailure{ReadError::TooLarge, {}, 0});
  // Opened for reading through the descriptor looked at, so the file read is that one, never
  // what was put in the place of its name since.
  const std::string self = fmt::format("/proc/self/fd/{}", place.get());
  do raw = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return system();
  return std::pair<Fd, struct stat>(Fd(raw), st);
}

std::expected<std::string, ReadFailure> read_regular(int dir, const std::string& name, ReadLimit limit, Links links) {
  auto opened = open_regular(dir, name, limit, links);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_all(opened->first.get(), limit);
}

Result<std::string> read_all_text(int fd, ReadLimit limit) {
  auto r = read_all(fd, limit);
  if (r) return std::move(*r);
  if (r.error().kind == ReadError::TooLarge) return fail(fmt::format("file is larger than {} bytes", limit.bytes));
  return fail(std::move(r.error().message));
}

Result<void> sync(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(oserror::last());
  return {};
}

Result<struct stat> status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(oserror::last());
  return st;
}

Result<void> widen_pipe(int fd, std::size_t bytes) {
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(bytes, 1u << 30))) < 0)
    return fail(oserror::last());
  return {};
}

Result<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(oserror::last());
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return fail(oserror::last());
  return {};
}

Result<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail(oserror::last());
  return {};
}

Result<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(oserror::last());
  return {};
}

namespace {

// One entry of getdents64(2), as the kernel lays it out.
struct DirEntry64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Closes every descriptor from 3 up that its descriptor folder lists, but `keep` and `keep_too`:
// false when the folder cannot be read. Only system calls; the entries are read into a buffer on
// the stack.
// Whether `number` is one of the `count` kept numbers.
bool kept(const int* keep, std::size_t count, int number) {
  for (std::size_t i = 0; i < count; ++i)
    if (keep[i] == number) return true;
  return false;
}

bool close_listed(const int* keep, std::size_t count) {
  const int folder = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder < 0) return false;
  alignas(8) char entries[2048];
  // The folder lists by number, so closing what was listed moves nothing yet to come; a pass that
  // closes nothing has seen every descriptor.
  for (bool closed = true; closed;) {
    closed = false;
    if (::lseek(folder, 0, SEEK_SET) != 0) break;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
      if (got < 0) {
        ::close(folder);
        return false;
      }
      if (got == 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const DirEntry64*>(entries + at);
        at += entry->d_reclen;
        int number = 0;
        bool digits = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; *c != '\0' && digits; ++c) {
          digits = *c >= '0' && *c <= '9' && number < 100'000'000;
          number = number * 10 + (*c - '0');
        }
        if (!digits || number < 3 || kept(keep, count, number) || number == folder) continue;
        ::close(number);
        closed = true;
      }
    }
  }
  ::close(folder);
  return true;
}

// close_range(2) of every descriptor from 3 up but the kept ones (`sorted`, ascending, each from
// 3 up): false when the kernel refuses.
bool close_ranges(const int* sorted, std::size_t count) {
  unsigned from = 3;
  for (std::size_t i = 0; i < count; ++i) {
    const auto number = static_cast<unsigned>(sorted[i]);
    if (number < from) continue;
    if (number > from && ::syscall(SYS_close_range, from, number - 1, 0u) != 0) return false;
    from = number + 1;
  }
  return ::syscall(SYS_close_range, from, ~0u, 0u) == 0;
}

}  // namespace

bool close_above_streams(std::span<const int> keep, CloseWay way) {
  // The kept numbers from 3 up, in order, on the stack: no allocation here.
  int sorted[kMostKept];
  std::size_t count = 0;
  for (const int number : keep) {
    if (number < 3) continue;
    if (count == kMostKept) {
      errno = EMFILE;
      return false;
    }
    std::size_t at = count++;
    for (; at > 0 && sorted[at - 1] > number; --at) sorted[at] = sorted[at - 1];
    sorted[at] = number;
  }
  // A kernel before 5.9 lacks close_range (ENOSYS), and a filter of a container may refuse it.
  if (way == CloseWay::Range && close_ranges(sorted, count)) return true;
  if (way != CloseWay::Every && close_listed(sorted, count)) return true;
  // No descriptor folder (no /proc): every number a descriptor may have.
  struct rlimit most {};
  if (::getrlimit(RLIMIT_NOFILE, &most) != 0) return false;
  const rlim_t end = most.rlim_max == RLIM_INFINITY ? most.rlim_cur : most.rlim_max;
  for (rlim_t number = 3; number < end && number <= static_cast<rlim_t>(INT_MAX); ++number)
    if (!kept(sorted, count, static_cast<int>(number))) ::close(static_cast<int>(number));
  return true;
}

bool close_above_streams(int keep, CloseWay way) { return close_above_streams(std::span<const int>(&keep, 1), way); }

Result<Fd> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_at_nofollow(AT_FDCWD, path.native(), flags, mode);
}

Result<Fd> open_at_nofollow(int dir, const std::string& name, int flags, mode_t mode) {
  if (writes(flags)) TRY_VOID(data_root::writable());
  const bool judged = held_files::judging(flags);
  int fd;
  do fd = ::openat(dir, name.c_str(), (judged ? flags & ~O_TRUNC : flags) | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    name_the_link(dir, name.c_str(), flags);
    return fail(oserror::last());
  }
  if (judged) TRY_VOID(held_files::admit(fd, flags));
  return Fd(fd);
}

Result<Fd> open_dir(const std::filesystem::path& path) {
  return open_nofollow(path, O_RDONLY | O_DIRECTORY);
}

std::error_code make_folders(const std::filesystem::path& path, mode_t mode) {
  if (!data_root::writable()) return data_root::refused_code();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) == 0) {
    if (path.empty() || S_ISDIR(st.st_mode)) return {};
    return std::error_code(ENOTDIR, std::generic_category());
  }
  if (errno != ENOENT) return std::error_code(errno, std::generic_category());
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path && path.has_relative_path())
    if (auto error = make_folders(parent, mode)) return error;
  // "a/b/" names "a/b" with an empty last part: the parent is the folder itself.
  if (!data_root::may_make(path)) return data_root::refused_code();
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  if (::stat(path.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::generic_category());
  return {};
}

Result<void> make_folder(const std::filesystem::path& path, mode_t mode) {
  TRY_VOID(data_root::may_make(path));
  if (::mkdir(path.c_str(), mode) != 0) return fail(oserror::last());
  return {};
}

Result<struct stat> status(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(oserror::last());
  return st;
}

Result<struct stat> status_at(int dir, const std::filesystem::path& path) {
  struct stat st;
  if (::fstatat(dir, path.c_str(), &st, 0) != 0) return fail(oserror::last());
  return st;
}

Result<struct stat> look(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(oserror::last());
  return st;
}

Result<void> set_mode(const std::filesystem::path& path, mode_t mode) {
  TRY_VOID(data_root::writable());
  if (::chmod(path.c_str(), mode) != 0) return fail(oserror::last());
  return {};
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(oserror::last());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<bool> mounted_noexec(const std::filesystem::path& path) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return fail(oserror::last());
  return (info.f_flag & ST_NOEXEC) != 0;
}

bool may_execute(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

std::filesystem::path resolved_name(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  TRY_VOID(data_root::writable());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail(oserror::last());
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  TRY_VOID(data_root::writable());
  if (::unlink(path.c_str()) != 0) return fail(oserror::last());
  return {};
}

}  // namespace noxel_core::fd
