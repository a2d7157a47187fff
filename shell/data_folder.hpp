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

  // Claims the readied folder `dir` for this process, as a program in `mode`.
  static std::expected<FolderClaim, Refusal> take(const fs::path& dir, HolderMode mode);

  // Adds the browser mode's port to what a second start is told (a failure to write it is
  // dropped: the second start then says less).
  void tell_port(std::uint16_t port);

 private:
  FolderClaim(noxel_core::fd::Fd file, HolderMode mode) : file_(std::move(file)), mode_(mode) {}
  void write_record(std::optional<std::uint16_t> port);

  noxel_core::fd::Fd file_;
  HolderMode mode_;
};

}  // namespace noxel_app
