#include "util/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "util/data_root.hpp"
#include "util/held_files.hpp"
#include "util/oserror.hpp"

// Test seam: a test program may define this function to have names walked one component at a time
// even where the kernel offers openat2, so that the walk is tested on every kernel. It is weak and
// nothing in the shipped program defines it, so there it is never called.
extern "C" bool noxel_folder_walk_only() __attribute__((weak));

// Test seam: a test program may define this function to have `replace` write through a named
// temporary file even where the file system offers unnamed ones, so that the way taken on other
// file systems is tested on every machine. Weak, and defined by nothing in the shipped program.
extern "C" bool noxel_folder_named_temporaries_only() __attribute__((weak));

namespace noxel_core::folder {

namespace {

// A failure with errno `error`: its text, with errno set to it again for the caller.
std::unexpected<std::string> failed_with(int error) {
  std::string text = oserror::text(error);
  errno = error;
  return fail(std::move(text));
}

std::unexpected<std::string> failed_now() { return failed_with(errno); }

// Whether openat2 with the resolve flags every operation uses works here: a kernel before 5.6
// says ENOSYS, a sandbox that filters it EPERM or ENOSYS. Asked once.
bool kernel_offers_openat2() {
  static const bool offered = [] {
    const fd::Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return false;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const fd::Fd probe(static_cast<int>(::syscall(SYS_openat2, root.get(), ".", &how, sizeof how)));
    return probe.ok();
  }();
  return offered;
}

Result<fd::Fd> open_by_kernel(int dir, const std::string& name, int flags, mode_t mode) {
  const bool judged = held_files::judging(flags);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>((judged ? flags & ~O_TRUNC : flags) | O_CLOEXEC);
  // openat2 refuses a mode where nothing is created.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long opened;
  do opened = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  while (opened < 0 && errno == EINTR);
  if (opened < 0) return failed_now();
  if (judged) TRY_VOID(held_files::admit(static_cast<int>(opened), flags));
  return fd::Fd(static_cast<int>(opened));
}

// Each folder on the way is opened O_PATH (searching it needs no read permission) with
// O_DIRECTORY|O_NOFOLLOW; fd::open_at_nofollow tells a link there as ELOOP. O_PATH|O_NOFOLLOW at
// the last component would open a link itself rather than fail, so what it opened is looked at
// and a link is ELOOP, as openat2 says.
Result<fd::Fd> open_by_walk(int dir, std::string_view name, int flags, mode_t mode) {
  fd::Fd held;
  int at = dir;
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    held = TRY(fd::open_at_nofollow(at, std::string(name.substr(start, slash - start)), O_PATH | O_DIRECTORY));
    at = held.get();
    start = slash + 1;
  }
  fd::Fd opened = TRY(fd::open_at_nofollow(at, std::string(name.substr(start)), flags, mode));
  if ((flags & O_PATH) != 0) {
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return failed_now();
    if (S_ISLNK(st.st_mode)) return failed_with(ELOOP);
  }
  return opened;
}

// The folder that holds the last component of a name, and that component.
struct Place {
  fd::Fd opened;  // the holding folder when it is not the Folder itself
  int dir = -1;
  std::string last;
};

Result<Place> place_of(int dir, std::string_view name) {
  if (!plain_name(name)) return failed_with(EINVAL);
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return Place{fd::Fd(), dir, std::string(name)};
  fd::Fd holder = TRY(open_beneath(dir, name.substr(0, slash), O_RDONLY | O_DIRECTORY));
  const int raw = holder.get();
  return Place{std::move(holder), raw, std::string(name.substr(slash + 1))};
}

// The names in the open folder `dir`, in byte order, read through a descriptor of its own so that
// listings on other threads do not share its position.
Result<std::vector<std::string>> list_names(int dir) {
  int raw;
  do raw = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed_now();
  DIR* listing = ::fdopendir(raw);
  if (listing == nullptr) {
    const int error = errno;
    ::close(raw);
    return failed_with(error);
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  if (error != 0) return failed_with(error);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the entry `name` of the open folder `dir`, looking at it without following a link.
// Gives 0 or the errno of the first failure; nothing there is 0.
int remove_entry(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  auto inner = fd::open_at_nofollow(dir, name, O_RDONLY | O_DIRECTORY);
  if (!inner) return errno;
  auto names = list_names(inner->get());
  if (!names) return errno;
  for (const auto& child : *names)
    if (const int error = remove_entry(inner->get(), child); error != 0) return error;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

bool plain_name(std::string_view name) {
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

std::string temp_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return fmt::format(".{}.{}-{}{}", last, ::getpid(), ::gettid(), kTempEnd);
}

std::optional<pid_t> temp_name_writer(std::string_view entry) {
  constexpr std::string_view kEnd = kTempEnd;
  if (entry.size() < 2 || entry.front() != '.' || !entry.ends_with(kEnd)) return std::nullopt;
  entry.remove_suffix(kEnd.size());
  const std::size_t dot = entry.rfind('.');
  // At least one character of the file's own name between the leading dot and this one.
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;
  const std::string_view ids = entry.substr(dot + 1);
  const std::size_t dash = ids.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = ids.substr(0, dash), tid = ids.substr(dash + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.size() <= 9 && std::all_of(part.begin(), part.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
  };
  if (!digits(pid) || !digits(tid)) return std::nullopt;
  pid_t id = 0;
  for (const char c : pid) id = id * 10 + (c - '0');
  if (id <= 0) return std::nullopt;
  return id;
}

bool kernel_resolves_beneath() {
  return kernel_offers_openat2() && !(noxel_folder_walk_only && noxel_folder_walk_only());
}

Result<fd::Fd> open_beneath(int dir, std::string_view name, int flags, mode_t mode) {
  if (!plain_name(name)) return failed_with(EINVAL);
  if (fd::writes(flags)) TRY_VOID(data_root::writable());
  if (kernel_resolves_beneath()) return open_by_kernel(dir, std::string(name), flags, mode);
  return open_by_walk(dir, name, flags, mode);
}

// ---------------------------------------------------------------- the folder itself

Result<Folder> Folder::open(const fs::path& path) {
  auto opened = fd::open_dir(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Folder(std::move(*opened));
}

Result<Folder> Folder::open_following(const fs::path& path) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed_now();
  return Folder(fd::Fd(raw));
}

Result<Folder> Folder::holding(const fs::path& path, std::string& name) {
  name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return failed_with(EINVAL);
  return open(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

Result<void> Folder::sync() const { return fd::sync(get()); }

// ---------------------------------------------------------------- opening what is below

Result<Folder> Folder::folder(std::string_view name) const {
  return Folder(TRY(open_beneath(get(), name, O_RDONLY | O_DIRECTORY)));
}

Result<Folder> Folder::make_folders(std::string_view name, mode_t mode) const {
  if (!plain_name(name)) return failed_with(EINVAL);
  Folder reached;
  int at = get();
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string part(name.substr(start, slash - start));
    auto next = fd::open_at_nofollow(at, part, O_RDONLY | O_DIRECTORY);
    if (!next && errno == ENOENT) {
      // Made by another writer meanwhile (EEXIST) is as good; what it is shows in the open.
      TRY_VOID(data_root::writable());
      if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST) return failed_now();
      next = fd::open_at_nofollow(at, part, O_RDONLY | O_DIRECTORY);
    }
    if (!next) return std::unexpected(std::move(next.error()));
    reached = Folder(std::move(*next));
    at = reached.get();
    start = slash + 1;
  }
  return reached;
}

Result<fd::Fd> Folder::open_file(std::string_view name, int flags, mode_t mode) const {
  return open_beneath(get(), name, flags, mode);
}

std::expected<std::string, fd::ReadFailure> Folder::read(std::string_view name, fd::ReadLimit limit) const {
  auto place = place_of(get(), name);
  if (!place) {
    const int error = errno;
    return std::unexpected(fd::ReadFailure{fd::ReadError::System, std::move(place.error()), error});
  }
  return fd::read_regular(place->dir, place->last, limit);
}

std::expected<std::pair<fd::Fd, struct stat>, fd::ReadFailure> Folder::open_regular(std::string_view name,
                                                                                   fd::ReadLimit limit) const {
  auto place = place_of(get(), name);
  if (!place) {
    const int error = errno;
    return std::unexpected(fd::ReadFailure{fd::ReadError::System, std::move(place.error()), error});
  }
  return fd::open_regular(place->dir, place->last, limit);
}

// ---------------------------------------------------------------- looking

Result<struct stat> Folder::look(std::string_view name) const {
  const Place place = TRY(place_of(get(), name));
  struct stat st;
  if (::fstatat(place.dir, place.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed_now();
  return st;
}

Result<std::string> Folder::link_target(std::string_view name) const {
  const Place place = TRY(place_of(get(), name));
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(place.dir, place.last.c_str(), target.data(), target.size());
    if (n < 0) return failed_now();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<std::vector<std::string>> Folder::names() const { return list_names(get()); }

// ---------------------------------------------------------------- making

Result<void> Folder::make_folder(std::string_view name, mode_t mode) const {
  TRY_VOID(data_root::writable());
  const Place place = TRY(place_of(get(), name));
  if (::mkdirat(place.dir, place.last.c_str(), mode) != 0) return failed_now();
  return {};
}

Result<void> Folder::write_new(std::string_view name, std::string_view bytes, const NewFile& how) const {
  return write_new_with(name, [&](int out) { return fd::write_all(out, bytes); }, how);
}

Result<void> Folder::write_new_with(std::string_view name, const std::function<Result<void>(int fd)>& fill,
                                    const NewFile& how) const {
  fd::Fd out = TRY(open_file(name, O_WRONLY | O_CREAT | O_EXCL, how.mode));
  auto written = fill(out.get());
  if (written && how.sync) written = fd::sync(out.get());
  if (written) written = out.close();
  if (!written) {
    const int error = errno;
    out.reset();
    (void)remove(name);
    errno = error;
  }
  return written;
}

namespace {

// ---------------------------------------------------------------- replacing

// A file, link or empty folder left under the temporary name by an earlier writer goes; anything
// that appears there afterwards makes the exclusive create or the link fail instead of being used.
void clear_temp(int dir, const std::string& temp) {
  if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(dir, temp.c_str(), AT_REMOVEDIR);
}

// The end of a replace once the new file is at `temp`: closed, renamed over `last` and the folder
// synced. A failure takes the temporary file away again.
Result<void> put_in_place(int dir, const std::string& temp, const std::string& last, fd::Fd& out, bool sync) {
  auto give_up = [&](std::string error) -> Result<void> {
    const int saved = errno;
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    errno = saved;
    return fail(std::move(error));
  };
  if (auto closed = out.close(); !closed) return give_up(closed.error());
  if (::renameat(dir, temp.c_str(), dir, last.c_str()) != 0) return give_up(oserror::last());
  // The rename lives in the folder: sync it too, so that it survives a crash.
  if (!sync) return {};
  if (auto synced = fd::sync(dir); !synced && errno != EINVAL) return synced;
  return {};
}

// What `replace_unnamed` did: the file is in place, or this way could not be taken and nothing
// was made (the named way is to be taken).
enum class Unnamed { Done, NotOffered };

// The replace through a file without a name: written and synced while no name in the folder
// holds it, so that a process killed meanwhile leaves nothing there, then linked in under `temp`.
Result<Unnamed> replace_unnamed(int dir, const std::string& temp, const std::string& last, std::string_view bytes,
                                const Replace& how) {
  if (noxel_folder_named_temporaries_only && noxel_folder_named_temporaries_only()) return Unnamed::NotOffered;
  int raw;
  do raw = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, how.mode);
  while (raw < 0 && errno == EINTR);
  // A kernel before 3.11 or a file system without unnamed files says EOPNOTSUPP, EISDIR or EINVAL;
  // whatever else stands in the way, the named way meets it too and tells it.
  if (raw < 0) return Unnamed::NotOffered;
  fd::Fd out(raw);
  TRY_VOID(fd::write_all(out.get(), bytes));
  if (how.sync) TRY_VOID(fd::sync(out.get()));
  const std::string self = fmt::format("/proc/self/fd/{}", out.get());
  if (how.before_rename) how.before_rename(self);
  clear_temp(dir, temp);
  if (::linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // No /proc to link through: the named way needs none.
    if (errno == ENOENT) return Unnamed::NotOffered;
    return failed_now();
  }
  TRY_VOID(put_in_place(dir, temp, last, out, how.sync));
  return Unnamed::Done;
}

// The replace through a named temporary file, created new (O_EXCL) and written under its name.
Result<void> replace_named(int dir, const std::string& shown_temp, const std::string& temp, const std::string& last,
                           std::string_view bytes, const Replace& how) {
  clear_temp(dir, temp);
  fd::Fd out = TRY(fd::open_at_nofollow(dir, temp, O_WRONLY | O_CREAT | O_EXCL, how.mode));
  auto written = fd::write_all(out.get(), bytes);
  if (written && how.sync) written = fd::sync(out.get());
  if (!written) {
    const int saved = errno;
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    errno = saved;
    return written;
  }
  if (how.before_rename) how.before_rename(shown_temp);
  return put_in_place(dir, temp, last, out, how.sync);
}

// ---------------------------------------------------------------- leftovers

// How long after a leftover was last written a process must have started to be taken for another
// process that got its writer's id: generous against a clock that was set forward meanwhile.
constexpr std::int64_t kReusedAfterSeconds = 60;

// When process `pid` started, in seconds of the real-time clock; nothing when it cannot be told.
// Field 22 of /proc/{pid}/stat is its start in clock ticks after boot; the program's name in field
// 2 may hold spaces and parentheses, so fields are counted from its last ")".
std::optional<std::int64_t> started_at(pid_t pid) {
  auto stat = fd::read_regular(fmt::format("/proc/{}/stat", pid), fd::ReadLimit{4096});
  if (!stat) return std::nullopt;
  std::size_t at = stat->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  ++at;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    const std::size_t end = std::min(stat->find(' ', at), stat->size());
    if (at >= end) return std::nullopt;
    if (field == 22) {
      std::uint64_t ticks = 0;
      for (std::size_t i = at; i < end; ++i) {
        const char c = (*stat)[i];
        if (c < '0' || c > '9' || ticks > (UINT64_MAX - 9) / 10) return std::nullopt;
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
      }
      const long per_second = ::sysconf(_SC_CLK_TCK);
      struct timespec boot, now;
      if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return std::nullopt;
      const auto since_start = static_cast<std::int64_t>(boot.tv_sec) -
                               static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(per_second));
      return static_cast<std::int64_t>(now.tv_sec) - since_start;
    }
    at = end;
  }
  return std::nullopt;
}

// Whether the writer `pid` of a leftover last changed as `st` says no longer runs.
bool writer_ended(pid_t pid, const struct stat& st) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A process of that id runs (EPERM: another user's). One that started after the file was last
  // written did not write it.
  const auto started = started_at(pid);
  return started && *started > static_cast<std::int64_t>(st.st_mtim.tv_sec) + kReusedAfterSeconds;
}

std::size_t clear_leftovers_in(int dir, const std::vector<std::string>& names) {
  std::size_t removed = 0;
  for (const std::string& entry : names) {
    const auto pid = temp_name_writer(entry);
    if (!pid) continue;
    struct stat st;
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!writer_ended(*pid, st)) continue;
    if (::unlinkat(dir, entry.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// The folders this process has cleared of leftovers: each once, at its first replace, since what a
// writer of this process leaves it takes away itself. A folder is told by its device, its inode and
// the time it was made, where the file system keeps that, so that a folder made anew under a
// reused inode is cleared too.
using FolderIdentity = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
std::mutex cleared_lock;
std::set<FolderIdentity> cleared;

void clear_leftovers_once(int dir) {
  struct statx st {};
  if (::statx(dir, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  const FolderIdentity identity{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino,
                                born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0};
  {
    const std::lock_guard<std::mutex> held(cleared_lock);
    if (!cleared.insert(identity).second) return;
  }
  // A folder that cannot be listed keeps what it holds; the replace goes on.
  if (auto names = list_names(dir)) (void)clear_leftovers_in(dir, *names);
}

}  // namespace

Result<void> Folder::replace(std::string_view name, std::string_view bytes, const Replace& how) const {
  TRY_VOID(data_root::writable());
  const Place place = TRY(place_of(get(), name));
  clear_leftovers_once(place.dir);
  const std::string temp = temp_name(place.last);
  // The temporary name as the caller knows it: relative to this folder.
  const std::size_t slash = name.rfind('/');
  const std::string shown_temp =
      slash == std::string_view::npos ? temp : fmt::format("{}/{}", name.substr(0, slash), temp);
  if (TRY(replace_unnamed(place.dir, temp, place.last, bytes, how)) == Unnamed::Done) return {};
  return replace_named(place.dir, shown_temp, temp, place.last, bytes, how);
}

Result<std::size_t> Folder::clear_leftovers() const {
  TRY_VOID(data_root::writable());
  return clear_leftovers_in(get(), TRY(list_names(get())));
}

Result<void> Folder::rename(std::string_view from, const Folder& into, std::string_view to, Existing existing) const {
  TRY_VOID(data_root::writable());
  const Place source = TRY(place_of(get(), from));
  const Place target = TRY(place_of(into.get(), to));
  const int moved =
      existing == Existing::Refuse
          ? ::renameat2(source.dir, source.last.c_str(), target.dir, target.last.c_str(), RENAME_NOREPLACE)
          : ::renameat(source.dir, source.last.c_str(), target.dir, target.last.c_str());
  if (moved != 0) return failed_now();
  return {};
}

// ---------------------------------------------------------------- removing

Result<void> Folder::remove(std::string_view name) const {
  TRY_VOID(data_root::writable());
  const Place place = TRY(place_of(get(), name));
  if (::unlinkat(place.dir, place.last.c_str(), 0) != 0) return failed_now();
  return {};
}

Result<void> Folder::remove_folder(std::string_view name) const {
  TRY_VOID(data_root::writable());
  const Place place = TRY(place_of(get(), name));
  if (::unlinkat(place.dir, place.last.c_str(), AT_REMOVEDIR) != 0) return failed_now();
  return {};
}

Result<void> Folder::remove_tree(std::string_view name) const {
  TRY_VOID(data_root::writable());
  auto place = place_of(get(), name);
  if (!place) return errno == ENOENT ? Result<void>() : std::unexpected(std::move(place.error()));
  if (const int error = remove_entry(place->dir, place->last); error != 0) return failed_with(error);
  return {};
}

// ---------------------------------------------------------------- levels

std::expected<std::optional<fs::path>, LevelFailure> first_linked_level(const fs::path& root,
                                                                        const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative)
    if (!part.empty() && part != ".") parts.push_back(part.string());
  if (parts.empty()) return std::nullopt;

  fs::path at = root / parts.front();
  // A level that cannot be reached ends the look, or fails as that level.
  auto stopped = [&](int error) -> std::expected<std::optional<fs::path>, LevelFailure> {
    if (error == ENOENT) return std::nullopt;
    return std::unexpected(LevelFailure{at, error});
  };
  int raw;
  do raw = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return stopped(errno);
  fd::Fd level(raw);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) at /= parts[i];
    struct stat st;
    if (::fstatat(level.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return stopped(errno);
    if (S_ISLNK(st.st_mode)) return at;
    if (i + 1 == parts.size()) break;
    auto next = fd::open_at_nofollow(level.get(), parts[i], O_PATH | O_DIRECTORY);
    // A link put there since the look above.
    if (!next && errno == ELOOP) return at;
    if (!next) {
      const int error = errno;
      at /= parts[i + 1];
      return stopped(error);
    }
    level = std::move(*next);
  }
  return std::nullopt;
}

}  // namespace noxel_core::folder
