// Folders opened once and worked in by name, never through a symbolic link.
//
// A `Folder` owns the descriptor of an open folder. Every operation on it takes a name below it:
// one plain component ("state.json") or several joined by "/" ("drafts/t1.json"). A name is
// resolved without following a symbolic link in any of its components, the last one included,
// and never leaves the folder:
//
//   - A link met in any component fails with ELOOP, whatever it points to: a folder outside, a
//     file, or nothing at all. Nothing is read, made, written or removed through it. Where an
//     operation acts on the entry itself rather than on what it holds (look, link_target, remove,
//     remove_tree, rename, replace), a link at the last component is that entry: it is looked at,
//     removed or replaced, never followed.
//   - An exclusive create (O_CREAT|O_EXCL, make_folder, write_new) finds anything at the last
//     component in its way, a link included, and fails with EEXIST.
//   - A name that is empty, starts with "/", or has an empty, "." or ".." component fails with
//     EINVAL before the file system is asked.
//   - A component on the way that is not a folder fails with ENOTDIR, a missing one with ENOENT.
//
// Where the kernel offers openat2(2), names are resolved by it with RESOLVE_NO_SYMLINKS |
// RESOLVE_BENEATH (whether it does is probed once, on first use). Elsewhere they are walked one
// component at a time: each folder on the way is opened with O_DIRECTORY|O_NOFOLLOW relative to
// the one before, and the last component with O_NOFOLLOW (a link opened there with O_PATH, which
// O_NOFOLLOW lets through, is ELOOP as well). The walk follows no link at any moment
// either, so it gives the same guarantee and the same errors (a link met where a folder is
// expected, which the system reports as ENOTDIR, is told as ELOOP); it costs one open per
// component. A test program can ask for the walk on any kernel, through a seam that nothing in the
// shipped program defines.
//
// The folder itself comes from a path. `open` refuses a link at the path's last component with
// ELOOP; the components above it are the system's to resolve (a home folder may lie behind a
// link). `open_following` follows a link there too, for a folder the person named, where a link is
// theirs to make.
//
// Failures give the system's error text ("Too many levels of symbolic links (os error 40)") and
// leave errno as the failing call set it, so that a caller can tell ELOOP, ENOENT or EEXIST apart
// and keep its own sentences ("… is a symbolic link").
//
// Every operation that makes, writes, renames or removes first asks data_root::writable: once the
// held data folder is gone, it is refused with that sentence (errno EROFS), whichever folder it is
// in, and nothing is written. Every operation that opens a file for real refuses a file that a
// database connection of this process holds (util/held_files, errno EBUSY).
//
// Threads: operations on one Folder may run on several threads at once. Each is its own set of
// system calls relative to the shared descriptor, and a listing reads through a descriptor of its
// own. Moving or destroying a Folder while another thread uses it is not safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::folder {

namespace fs = std::filesystem;

// How `write_new` makes its file.
struct NewFile {
  mode_t mode = fd::kDataFile;  // the permission bits, before the umask
  bool sync = false;            // fsync the file before it is closed
};

// How `replace` makes its file.
struct Replace {
  mode_t mode = fd::kDataFile;  // the permission bits of the new file, before the umask
  // Runs once the new bytes are written whole (and synced), before they get a name in the folder
  // (a test stands a crash there). `written` is where they can be read meanwhile: the unnamed
  // file's "/proc/self/fd/N", or the temporary name relative to the Folder ("a/.f.12-12.tmp").
  std::function<void(const std::string& written)> before_rename;
  // Off for a file that may be lost or left short by a crash, because its reader can tell and
  // makes it again: the replace is still atomic for every reader, without syncing the file or
  // the folder.
  bool sync = true;
};

// Whether `rename` may replace what is at its destination.
enum class Existing { Replace, Refuse };

// A level that `first_linked_level` could not look at: its path and the errno.
struct LevelFailure {
  fs::path at;
  int error = 0;
};

class Folder {
 public:
  Folder() = default;

  // The folder at `path`, opened O_RDONLY|O_DIRECTORY; a link at its last component is ELOOP.
  static Result<Folder> open(const fs::path& path);
  // The same, following a link at the last component.
  static Result<Folder> open_following(const fs::path& path);
  // The folder that holds `path` (its parent, or "." for a bare name), opened as `open` does;
  // `name` gets the last component of `path`. A path whose last component is empty, "." or ".."
  // fails with EINVAL.
  static Result<Folder> holding(const fs::path& path, std::string& name);

  int get() const { return dir_.get(); }
  bool ok() const { return dir_.ok(); }

  // ---- opening what is below

  // The folder `name`, opened O_RDONLY|O_DIRECTORY.
  Result<Folder> folder(std::string_view name) const;
  // The folder `name`, made first with every missing folder on the way (permission bits `mode`,
  // before the umask); an existing folder is used as it is.
  Result<Folder> make_folders(std::string_view name, mode_t mode = fd::kDataFolder) const;
  // open(2) of `name` with `flags` (O_CLOEXEC is added); `mode` applies with O_CREAT. A link is
  // ELOOP with any flags, O_PATH included.
  Result<fd::Fd> open_file(std::string_view name, int flags, mode_t mode = fd::kDataFile) const;
  // The whole of the regular file `name`, as fd::read_regular reads it (looked at before it is
  // opened, so that only a regular file that no connection holds is opened, at most `limit` bytes);
  // a link is a System failure with ELOOP.
  std::expected<std::string, fd::ReadFailure> read(std::string_view name, fd::ReadLimit limit = {}) const;
  // The look and the opening of `read` without the read: the descriptor of the regular file `name`
  // and its status as it was looked at, for a caller that reads it in pieces.
  std::expected<std::pair<fd::Fd, struct stat>, fd::ReadFailure> open_regular(std::string_view name,
                                                                            fd::ReadLimit limit = {}) const;

  // ---- looking

  // lstat(2) of `name`: what the entry itself is, a link included.
  Result<struct stat> look(std::string_view name) const;
  // The text stored in the link `name`.
  Result<std::string> link_target(std::string_view name) const;
  // The names of the folder's entries ("." and ".." aside), in byte order.
  Result<std::vector<std::string>> names() const;

  // ---- making

  // mkdir(2) of `name` with permission bits `mode` (before the umask); anything there is EEXIST.
  Result<void> make_folder(std::string_view name, mode_t mode = fd::kDataFolder) const;
  // Writes `bytes` as the new file `name`: created exclusively (anything there, a link included,
  // is EEXIST), written whole, synced when asked and closed. A failure after the create removes
  // the file again.
  Result<void> write_new(std::string_view name, std::string_view bytes, const NewFile& how = {}) const;
  // The same with the bytes written by `fill` into the new file's descriptor as they come, so a
  // large file is never held whole first; a failure of `fill` is the failure of the write.
  Result<void> write_new_with(std::string_view name, const std::function<Result<void>(int fd)>& fill,
                              const NewFile& how = {}) const;
  // Replaces `name` with `bytes` atomically and durably. The bytes are written into a new file
  // without a name in `name`'s folder (O_TMPFILE) and synced; only then is the file linked in
  // under the temporary sibling `temp_name(name)` (linkat through /proc/self/fd, which needs no
  // privilege; a stale file, link or empty folder of that name goes first, and anything that
  // appears there meanwhile makes the link fail), closed and renamed over `name`, and then the
  // folder is synced (a file system that cannot sync a folder says EINVAL, which is no failure).
  // A process killed while it writes leaves nothing in the folder: the unnamed file goes with it.
  // Where the file system offers no unnamed files (EOPNOTSUPP, EISDIR, EINVAL on an old kernel or
  // another file system; any failure of that open falls back) or /proc cannot link one in, the
  // temporary sibling is created new (O_EXCL) and written instead, so a killed writer can leave it
  // behind: the first `replace` of each process in a folder removes what writers that no longer
  // run left there (`clear_leftovers`). A link at `name` is replaced, never written through.
  // `name` holds either its old bytes or all the new ones, even after a crash (without
  // `how.sync`, only while the system runs); a failure removes the temporary file again.
  Result<void> replace(std::string_view name, std::string_view bytes, const Replace& how = {}) const;
  // Removes the temporary files that `replace` writers left in this folder when they ended before
  // their rename, and gives how many. Only a regular file whose name is of temp_name's form
  // (".{name}.{process id}-{thread id}.fernhive-tmp") goes, and only when its writer no longer runs: no
  // process of that id runs, or the one that does started well after the file was last written
  // (its id was used again). A file of this process is kept: one of its threads may be writing it.
  Result<std::size_t> clear_leftovers() const;
  // rename(2) of `from` to `to` in the folder `into` (which may be this one); with
  // Existing::Refuse anything at `to` is EEXIST (or ENOTEMPTY) and stays.
  Result<void> rename(std::string_view from, const Folder& into, std::string_view to,
                      Existing existing = Existing::Replace) const;

  // ---- removing

  // unlink(2) of the file or link `name`; a folder is EISDIR.
  Result<void> remove(std::string_view name) const;
  // rmdir(2) of the empty folder `name`.
  Result<void> remove_folder(std::string_view name) const;
  // Removes whatever is at `name`, a folder with everything in it, looking at each entry without
  // following it (a link is removed, never what it points to). Nothing there is success.
  Result<void> remove_tree(std::string_view name) const;

  // fsync(2) of the folder itself.
  Result<void> sync() const;

 private:
  explicit Folder(fd::Fd dir) : dir_(std::move(dir)) {}
  fd::Fd dir_;
};

// Whether `name` is plain names joined by "/": not empty, no empty part, no "." or "..", no NUL.
bool plain_name(std::string_view name);

// The end of every temporary name the program writes under: one a person's own file would not
// have by chance (".holiday.2024-12.tmp" is theirs), so that only the program's own leftovers are
// ever removed.
inline constexpr std::string_view kTempEnd = ".fernhive-tmp";
// The hidden temporary name that `replace` writes `name` under from the calling thread:
// ".{last component}.{process id}-{thread id}.fernhive-tmp". No two writers that run at the same
// time share it.
std::string temp_name(std::string_view name);
// The process id in a name of temp_name's form, or nothing for any other name.
std::optional<pid_t> temp_name_writer(std::string_view entry);

// The first of the folders `root`/a, `root`/a/b, … down to `root`/`relative` that is a symbolic
// link, looked at one level at a time from the top, each level found without following a link
// (`root` itself is not looked at: it is reached as the system resolves any path). Empty and "."
// parts of `relative` are skipped. A level that does not exist ends the look: none is found. A
// level that cannot be looked at fails with its path and errno.
std::expected<std::optional<fs::path>, LevelFailure> first_linked_level(const fs::path& root,
                                                                        const fs::path& relative);

// The open(2) of `name` below the open folder `dir` that every operation goes through (O_CLOEXEC
// is added): by openat2 where the kernel offers it, else by the walk.
Result<fd::Fd> open_beneath(int dir, std::string_view name, int flags, mode_t mode = fd::kDataFile);
// Whether names are resolved by openat2 here: the kernel offers it, and no test program has asked
// for the walk (see folder.cpp).
bool kernel_resolves_beneath();

}  // namespace noxel_core::folder
