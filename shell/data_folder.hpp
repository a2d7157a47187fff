// The app data folder at start: made private to the person, checked to be writable, and held by
// one Fernhive at a time.
//
// Private. The folder holds every project, source, result and book, so it is made with mode 0700
// (the rule of the XDG base directories for data folders), and an existing one that others may
// read or enter loses those rights at start; the caller writes a line about it in the application
// log. Only the folder's own mode is set here, never that of anything inside it.
//
// Writable. A folder that cannot be written would fail later one action at a time; the start
// makes and removes a file in it first and refuses with a sentence that names the folder (or the
// part of its path at fault) and says why in words.
//
// One program per folder. The first start holds an advisory lock (flock) on `fernhive.lock` in the
// folder for as long as it runs. The kernel drops the lock when the process ends, however it
// ends, so a crashed program leaves nothing held; the descriptor is closed on exec, so programs it
// starts never hold it. The file also tells who holds it: the process id, the window or the
// browser mode, and the browser mode's port. It never holds the browser mode's token: the token
// is the credential of the running program's calls, so a second start only points at the address
// the first one printed (scheme, host and port, with "…" where the token goes) and leaves the
// credential where it was.
//
// One program per path, too. The lock file moves with the folder: a folder moved away while its
// program runs would leave the path free for a second start on a new, empty folder there, beside
// the first. So the claim also locks a file of the path, "data.lock" in the private folder beside
// the data folder ("{data folder}.private" in its parent, which is the person's own: no other user
// can make it first, as they could a name in a shared temporary folder; and unlike a runtime
// folder it is the same for every session of the person, a desktop's and an SSH login's, so two
// starts always meet at the same lock). It stays where it is when the folder moves; a second start for the same path is refused while the first runs. The running
// program itself stops writing once its folder is gone (util/data_root), so the path is the
// person's again once it has quit. The same private folder holds the helper programs the
// application carries (process/helper).
//
// Nothing before the claim. A start that is refused makes and writes nothing in the data folder:
// the path lock is taken first (it lies outside the folder), then the folder is looked at as it
// stands (its kind, its owner, its lock file: a running Fernhive always holds one, so a missing
// lock file is nobody's), and only a start that will run makes the folder, its lock file, makes
// it private and checks that it can write in it. A folder that another user owns (the data
// folder, the private folder) is refused with that user's name.
//
// A folder moved back into the wrong place. A folder moved to a path where a folder stands goes
// inside it; a start that finds a Fernhive data folder inside its data folder (a folder that holds
// a lock file) says so, with the commands that put it back, and does not start over it. A data
// folder that holds nothing of Fernhive's (at most a keyring folder a refused start left) beside
// another Fernhive data folder in the same parent is refused the same way, with the commands for
// either choice; one that only holds such a keyring folder is used, with a line that says what to
// do if the person's own folder was moved away.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace fs = std::filesystem;

// The lock file's name inside the data folder.
inline constexpr std::string_view kClaimFile = "fernhive.lock";
// The path lock's name inside the private folder.
inline constexpr std::string_view kPathLockFile = "data.lock";

// The private folder beside the data folder `dir`, in its parent: "{dir}.private".
fs::path private_folder_of(const fs::path& dir);

struct ReadiedFolder {
  // The folder's permission bits before group and others lost theirs; none when it was private
  // already (or made just now).
  std::optional<unsigned> tightened_from;
};

// Makes `dir` with mode 0700 (its missing parents too), or takes an existing
// folder (a link to one is followed), which must belong to this process's user (another user's is
// refused with their name); drops the group's and others' rights on it; then checks that a file
// can be made in it. The program's start calls it through `FolderClaim::take`, once the folder is
// known to be its own to use. Each refusal is one
// sentence that names `dir` first, e.g. "Fernhive cannot make its data folder /h/.local/share/x:
// /h/.local is a file, not a folder."
Result<ReadiedFolder> ready_data_folder(const fs::path& dir);

// The application log's line for a folder whose mode was `from`.
std::string tightened_note(unsigned from);

// Which program holds the folder.
enum class HolderMode { Window, Browser };

class FolderClaim {
 public:
  // Why the folder could not be claimed: another Fernhive holds it or its path (`running`; the
  // sentence says how to reach it), or the folder, its private folder or a lock file could not be
  // used (the sentence names it and says what to do).
  struct Refusal {
    std::string sentence;
    bool running = false;
  };

  // Claims the data folder `dir` for this process, as a program in `mode`: first the folders above
  // it, up to and including `home` (up to the root when `dir` is not beneath it), which must be
  // the person's or root's and written by nobody else (util/trust), before anything is made; then
  // its path (the private folder beside it, made when missing, and the path lock in it), then the
  // folder itself, judged as it stands before anything is made or written in it; a start that will
  // run then readies it (see `ready_data_folder`) and holds its lock file. A path that another
  // Fernhive holds, whose folder was moved away, is refused as running too.
  static std::expected<FolderClaim, Refusal> take(const fs::path& dir, HolderMode mode, const fs::path& home = {});

  // The folder's permission bits before group and others lost theirs; none when it was private
  // already (or made just now).
  std::optional<unsigned> tightened_from() const { return tightened_from_; }
  // The line for a folder that held only a keyring folder no Fernhive had used: what to do if the
  // person's own folder was moved away. None for any other folder.
  const std::optional<std::string>& leftover_note() const { return leftover_note_; }

  // Holds the claimed folder for the doors that write (util/data_root): once it is moved away or
  // removed, the program says so once (standard error and the application log of the folder,
  // where it now is) and writes no more.
  Result<void> watch(const std::string& home) const;

  // Adds the browser mode's port to what a second start is told (a failure to write it is
  // dropped: the second start then says less).
  void tell_port(std::uint16_t port);

 private:
  FolderClaim(noxel_core::fd::Fd file, noxel_core::fd::Fd path_file, HolderMode mode)
      : file_(std::move(file)), path_file_(std::move(path_file)), mode_(mode) {}
  void write_record(std::optional<std::uint16_t> port);

  fs::path dir_;
  noxel_core::fd::Fd file_;
  noxel_core::fd::Fd path_file_;
  std::optional<unsigned> tightened_from_;
  std::optional<std::string> leftover_note_;
  HolderMode mode_;
};

}  // namespace noxel_app
