// File descriptors: an owning handle, complete reads and writes, and opens that never follow a
// symbolic link. Errors are the system error text ("No such file or directory (os error 2)"); a
// failed call leaves errno as the system set it, so a caller can still tell ENOENT or ELOOP apart.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/result.hpp"

namespace noxel_core::fd {

// The permission bits of what the program makes. Everything inside the app data folder (projects,
// sources, results, exports, logs, settings) belongs to the person alone, whatever the umask:
// files are made 0600 and folders 0700. What the person asks to have in a folder of their own
// choosing is made as any other program makes it there: 0666 and 0777, less the umask.
inline constexpr mode_t kDataFile = 0600;
inline constexpr mode_t kDataFolder = 0700;
inline constexpr mode_t kChosenFile = 0666;
inline constexpr mode_t kChosenFolder = 0777;

// Every door here that writes by path or makes a folder first asks data_root::writable (and the
// doors that make folders data_root::may_make): once the held data folder is gone, they refuse
// with its sentence (errno EROFS; make_folders gives data_root::refused_code) and write nothing.

// Whether open(2) `flags` may change the file system: a write, a create, a truncation.
bool writes(int flags);

// Owns one descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports a failed close (data that did not reach the file); an empty handle
  // closes successfully.
  Result<void> close();
  void reset();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Reads to the end of the descriptor. With a limit, reading stops with `TooLarge` (and the bytes
// read so far are dropped) as soon as more than `limit` bytes arrive.
struct ReadLimit {
  std::size_t bytes = static_cast<std::size_t>(-1);
};
// Held: a file that a database connection of this process holds (util/held_files), never opened.
enum class ReadError { System, TooLarge, NotRegular, Held };
struct ReadFailure {
  ReadError kind;
  std::string message;  // the system error text, or held_files::refusal(); empty for TooLarge and NotRegular
  int error = 0;        // the errno of a System failure (EBUSY for Held)
};
std::expected<std::string, ReadFailure> read_all(int fd, ReadLimit limit = {});
// The same, with the failure as a sentence: the system error text, or "file is larger than N bytes".
Result<std::string> read_all_text(int fd, ReadLimit limit = {});

// Whether a symbolic link at a file's own name (its last component) is read as its target. Refuse
// for the program's own files, where a link is never the program's to follow; Follow for a file
// the person named or the system keeps (/etc/os-release is a link), where a link is theirs.
enum class Links { Refuse, Follow };

// Reads a file that came from outside whole. It is looked at before it is opened: its name is
// first opened O_PATH, without following a link at its last component unless `links` says
// Follow, which opens nothing (a FIFO, a device or a socket in its place is never opened, so it
// cannot hang the reader or act on being opened), and only a regular file of at most `limit`
// bytes that no database connection of this process holds is then opened for reading, from that
// same descriptor (/proc/self/fd), so what was looked at is what is read, whatever is put in the
// place of the name meanwhile. A larger file is TooLarge before a byte of it is read, and so is
// one that grows past the limit while it is read; anything but a regular file is NotRegular; a
// held file is Held; a link refused is a System failure with ELOOP.
std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path, ReadLimit limit = {},
                                                     Links links = Links::Refuse);
// The same for `name` in folder `dir`.
std::expected<std::string, ReadFailure> read_regular(int dir, const std::string& name, ReadLimit limit = {},
                                                     Links links = Links::Refuse);
// The look and the opening of `read_regular` without the read: the descriptor of a regular file
// of at most `limit` bytes, and its status as it was looked at.
std::expected<std::pair<Fd, struct stat>, ReadFailure> open_regular(int dir, const std::string& name,
                                                                    ReadLimit limit = {},
                                                                    Links links = Links::Refuse);

// One read(2) of at most `size` bytes into `buffer`, retried when a signal interrupts it: how many
// bytes arrived, 0 at the end.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// pread(2) from offset `at` until `most` bytes have arrived or the file ends.
Result<std::string> read_at(int fd, std::size_t most, off_t at = 0);
// The same into `into`: how many bytes arrived.
Result<std::size_t> read_into(int fd, char* into, std::size_t most, off_t at);

// Empties the file and writes `bytes` from its start: ftruncate(2), then pwrite(2) until every
// byte is written.
Result<void> rewrite(int fd, std::string_view bytes);

// flock(2) with LOCK_EX|LOCK_NB: true when this descriptor now holds the lock, false when another
// one holds it (EWOULDBLOCK).
Result<bool> try_lock(int fd);

// fsync, retried when a signal interrupts it.
Result<void> sync(int fd);

// fstat(2) of an open descriptor.
Result<struct stat> status(int fd);

// fcntl(2) F_SETPIPE_SZ: the pipe of `fd` holds at least `bytes` before a writer waits (the kernel
// rounds up to whole pages, and refuses more than /proc/sys/fs/pipe-max-size). A pipe that keeps
// its size still works; the error says why.
Result<void> widen_pipe(int fd, std::size_t bytes);

// fcntl(2) F_SETFL: whether reads, writes and accepts on `fd` wait (blocking) or fail with EAGAIN
// at once; the descriptor's other status flags stay as they are.
Result<void> set_blocking(int fd, bool blocking);

// fchmod(2): the permission bits of the open file become `mode` exactly, whatever the umask.
Result<void> set_mode(int fd, mode_t mode);

// lseek(2) to the start: the next read through the descriptor (ours, or a child's that shares it)
// begins at its first byte.
Result<void> rewind(int fd);

// How `close_above_streams` closes descriptors: by the kernel's close_range(2), by the numbers the
// process's descriptor folder (/proc/self/fd) lists, or by every number below the open-files
// limit. Each way falls back to the next when it cannot be used (close_range came with Linux 5.9,
// and a container's filter may refuse it; /proc may be missing).
enum class CloseWay { Range, Listed, Every };

// Closes every descriptor of the process from 3 up but those in `keep` (at most kMostKept; a
// number below 3 there means none), the first way tried being `way`: what the process runs next
// starts with the three standard streams and what it was given, nothing else of what it held. Only
// system calls, with no allocation or lock, so that a new process may call it between fork and
// exec. False (errno set) only when no way could be used, or `keep` holds too many.
inline constexpr std::size_t kMostKept = 16;
bool close_above_streams(std::span<const int> keep, CloseWay way = CloseWay::Range);
// The same, keeping `keep` (-1 for none).
bool close_above_streams(int keep, CloseWay way = CloseWay::Range);

// open(2) of `path` with O_NOFOLLOW and O_CLOEXEC added to `flags`: a link at the last component
// fails with ELOOP (with O_DIRECTORY too, where the system itself says ENOTDIR). `mode` applies
// with O_CREAT. A file that a database connection of this process holds is refused as
// held_files::admit says (errno EBUSY), and never emptied by O_TRUNC.
Result<Fd> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = kDataFile);
// openat(2) relative to folder `dir` with O_NOFOLLOW and O_CLOEXEC added.
Result<Fd> open_at_nofollow(int dir, const std::string& name, int flags, mode_t mode = kDataFile);
// A folder opened O_DIRECTORY|O_NOFOLLOW (for openat and fsync); a link there is ELOOP.
Result<Fd> open_dir(const std::filesystem::path& path);

// Makes the folder `path` and every missing folder above it with permission bits `mode` (before
// the umask), like std::filesystem::create_directories: an existing folder (or a link to one) is
// success, anything else in the way fails with ENOTDIR. Gives the error of the first
// failure, or an empty code.
std::error_code make_folders(const std::filesystem::path& path, mode_t mode = kDataFolder);

// mkdir(2) of the one folder `path` (its parent must exist) with permission bits `mode`, before
// the umask; anything at `path`, a link included, is EEXIST.
Result<void> make_folder(const std::filesystem::path& path, mode_t mode = kDataFolder);

// stat(2) of `path`, following links: what the path names in the end (its kind, size and times).
Result<struct stat> status(const std::filesystem::path& path);

// The same relative to the open folder `dir` (fstatat(2)): the kernel walks only the path's own
// components, for a caller that looks at many entries of one folder.
Result<struct stat> status_at(int dir, const std::filesystem::path& path);

// lstat(2) of `path`: what the path itself names, a link as a link.
Result<struct stat> look(const std::filesystem::path& path);

// chmod(2) of `path`, following a link there: its permission bits become `mode` exactly.
Result<void> set_mode(const std::filesystem::path& path, mode_t mode);

// realpath(3): `path` made absolute with every link, "." and ".." resolved.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// statvfs(3): whether the file system that holds `path` refuses to run programs (mounted noexec).
Result<bool> mounted_noexec(const std::filesystem::path& path);

// access(2) with X_OK: whether this process may run the file at `path`.
bool may_execute(const std::filesystem::path& path);

// The absolute form of `path` with links, "." and ".." resolved as far as it exists
// (std::filesystem::weakly_canonical), or its lexically normal absolute form when that fails: a
// name for a place, to tell two spellings of it apart, never a way to reach a file.
std::filesystem::path resolved_name(const std::filesystem::path& path);

// renameat2(2) with RENAME_NOREPLACE: moves `from` to `to`, which must not exist (anything there,
// a link included, is EEXIST and stays); across file systems EXDEV.
Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2): removes the file or link at `path`, never what a link points to.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace noxel_core::fd
