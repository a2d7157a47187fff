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
// the first. So the claim also locks a file named after the folder's path (its SHA-256) in the
// private temporary folder, which stays where it is; a second start for the same path is refused
// while the first runs, and makes no new folder in the place of the moved one. The running
// program itself stops writing once its folder is gone (util/data_root), so the path is the
// person's again once it has quit.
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

struct ReadiedFolder {
  // The folder's permission bits before group and others lost theirs; none when it was private
  // already (or made just now).
  std::optional<unsigned> tightened_from;
};

// Makes `dir` with mode 0700 (its missing parents as the umask gives them), or takes an existing
// folder (a link to one is followed), which must belong to this process's user; drops the group's
// and others' rights on it; then checks that a file can be made in it. Each refusal is one
// sentence that names `dir` first, e.g. "Fernhive cannot make its data folder /h/.local/share/x:
// /h/.local is a file, not a folder."
Result<ReadiedFolder> ready_data_folder(const fs::path& dir);

// The application log's line for a folder whose mode was `from`.
std::string tightened_note(unsigned from);

// Which program holds the folder.
enum class HolderMode { Window, Browser };

class FolderClaim {
 public:
  // Why the folder could not be claimed: another Fernhive holds it (`running`; the sentence says
  // how to reach it), or the lock file could not be used (the sentence names it).
  struct Refusal {
    std::string sentence;
    bool running = false;
  };

  // Claims the readied folder `dir` for this process, as a program in `mode`, and its path through
  // the private folder inside `temp` (the user's temporary directory by default). A path that
  // another Fernhive holds, whose folder was moved away, is refused as running too. When the
  // private folder cannot be used, the folder alone is claimed and `path_note` says why.
  static std::expected<FolderClaim, Refusal> take(const fs::path& dir, HolderMode mode, const fs::path& temp = {});

  // The sentence for a start on `dir` while another Fernhive holds the path but not a folder
  // there (it was moved away or removed while that one ran); nothing when the path is free or
  // cannot be checked.
  static std::optional<std::string> path_held_elsewhere(const fs::path& dir, const fs::path& temp = {});

  // Why the path could not be claimed; nothing when it was.
  const std::optional<std::string>& path_note() const { return path_note_; }

  // Holds the claimed folder for the doors that write (util/data_root): once it is moved away or
  // removed, the program says so once (standard error and the application log of the folder,
  // where it now is) and writes no more.
  Result<void> watch(const std::string& home) const;

  // Adds the browser mode's port to what a second start is told (a failure to write it is
  // dropped: the second start then says less).
  void tell_port(std::uint16_t port);

 private:
  FolderClaim(noxel_core::fd::Fd file, HolderMode mode) : file_(std::move(file)), mode_(mode) {}
  void write_record(std::optional<std::uint16_t> port);

  fs::path dir_;
  noxel_core::fd::Fd file_;
  noxel_core::fd::Fd path_file_;
  std::optional<std::string> path_note_;
  HolderMode mode_;
};

}  // namespace noxel_app
