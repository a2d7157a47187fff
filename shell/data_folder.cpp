#include "shell/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "process/applog.hpp"
#include "process/helper.hpp"
#include "util/clock.hpp"
#include "util/data_root.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"

namespace noxel_app {

namespace fd = noxel_core::fd;
namespace json = noxel_core::json;
namespace oserror = noxel_core::oserror;
using noxel_core::fail;

namespace {

constexpr std::string_view kProbePrefix = ".fernhive-write-check-";
// The most of the lock file a second start reads.
constexpr std::size_t kRecordBytes = 1024;

// A path as the person is shown it.
std::string shown(const fs::path& path) { return path.string(); }

// A failed operation's text as a whole sentence: the advice some failures carry already ends in ".".
std::string as_sentence(std::string text) {
  if (!text.ends_with('.')) text += '.';
  return text;
}

// What to do after a refusal. Where the folder goes follows from HOME, so the person either mends
// what stands in the way or points HOME at a folder of their own.
constexpr std::string_view kOwnHome = "Set HOME to your own home folder, then start Fernhive again.";
constexpr std::string_view kWritableDisk =
    "Set HOME to a folder on a disk you can write to, then start Fernhive again.";
constexpr std::string_view kFreeSpace = "Free some space on it, then start Fernhive again.";

// "Fernhive cannot {what} {dir}: {why}. {advice}"
std::string refusal(std::string_view what, const fs::path& dir, std::string_view why, std::string_view advice) {
  return fmt::format("Fernhive cannot {} {}: {}. {}", what, shown(dir), why, advice);
}

// Why the folder `made` could not be made in `parent`, and what to do, in words.
std::string why_not_made(const fs::path& parent, const fs::path& made, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return fmt::format(
          "you have no permission to make folders in {}. Give yourself write permission on it, or set HOME to your "
          "own home folder, then start Fernhive again.",
          shown(parent));
    case EROFS:
      return fmt::format("{} is on a read-only file system. {}", shown(parent), kWritableDisk);
    case ENOSPC:
    case EDQUOT:
      return fmt::format("the disk that holds {} is full. {}", shown(parent), kFreeSpace);
    default:
      return fmt::format("{} cannot be made: {}. {}", shown(made), oserror::text(error), kOwnHome);
  }
}

// Why a file could not be made in the folder, and what to do, in words.
std::string why_not_written(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "you have no permission to write in it. Give yourself write permission on it, then start Fernhive again.";
    case EROFS:
      return fmt::format("it is on a read-only file system. {}", kWritableDisk);
    case ENOSPC:
    case EDQUOT:
      return fmt::format("its disk is full. {}", kFreeSpace);
    default:
      return fmt::format("{}. {}", oserror::text(error), kOwnHome);
  }
}

std::string_view kind_words(mode_t mode) { return S_ISREG(mode) ? "a file, not a folder" : "not a folder"; }

Result<void> check_writable(const fs::path& dir) {
  const fs::path probe = dir / fmt::format("{}{}", kProbePrefix, ::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = fd::open_nofollow(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (made) {
      made->reset();
      (void)fd::remove_file(probe);
      return {};
    }
    const int error = errno;
    // Left by an earlier start of the same process id that ended before removing it.
    if (error == EEXIST && attempt == 0 && fd::remove_file(probe)) continue;
    return fail(fmt::format("Fernhive cannot write in its data folder {}: {}", shown(dir), why_not_written(error)));
  }
  return fail(fmt::format("Fernhive cannot write in its data folder {}: {}", shown(dir), why_not_written(EEXIST)));
}

constexpr std::string_view mode_word(HolderMode mode) { return mode == HolderMode::Window ? "window" : "browser"; }

// The sentence for a folder that another program holds, from what its lock file says.
std::string already_running(const fs::path& dir, std::string_view record) {
  const std::string lead = fmt::format("Fernhive already runs for the data folder {}", shown(dir));
  const std::string unknown = lead + ": use the one that runs, or quit it before starting Fernhive again.";
  auto parsed = json::parse(record);
  if (!parsed || !parsed->is_object()) return unknown;
  const json::Value& held = *parsed;
  auto pid = held.find("pid");
  auto mode = held.find("mode");
  if (pid == held.end() || !pid->is_number_unsigned() || mode == held.end() || !mode->is_string()) return unknown;
  const auto process = pid->get<std::uint64_t>();
  if (*mode == "window") {
    return fmt::format("{}, in its window (process {}): use that window, or quit it before starting Fernhive again.",
                       lead, process);
  }
  if (*mode != "browser") return unknown;
  std::string where = "open the address it printed when it started";
  auto port = held.find("port");
  if (port != held.end() && port->is_number_unsigned() && port->get<std::uint64_t>() >= 1 &&
      port->get<std::uint64_t>() <= 65535) {
    where += fmt::format(", http://127.0.0.1:{}/#token=…,", port->get<std::uint64_t>());
  }
  return fmt::format(
      "{}, in the browser mode (process {}): {} in a web browser on this computer, or stop it with Ctrl+C where it "
      "runs before starting Fernhive again.",
      lead, process, where);
}

// The sentence for a path whose folder another Fernhive held, and whose folder is gone.
std::string moved_away(const fs::path& dir, std::string_view record) {
  std::string process;
  if (auto parsed = json::parse(record); parsed && parsed->is_object()) {
    auto pid = parsed->find("pid");
    if (pid != parsed->end() && pid->is_number_unsigned())
      process = fmt::format(" (process {})", pid->get<std::uint64_t>());
  }
  return fmt::format(
      "Fernhive already runs{} for the data folder {}, which was moved or removed while it ran. Quit that Fernhive "
      "first, then put the folder back where it was, or start Fernhive again to begin with an empty one.",
      process, shown(dir));
}

// The lock file of the path `dir` in the private folder inside `temp`.
Result<fs::path> path_lock(const fs::path& dir, const fs::path& temp) {
  const fs::path private_folder = TRY(noxel_core::helper::private_dir(temp.empty() ? noxel_core::helper::temp_dir() : temp));
  const std::string key = noxel_core::hash::sha256_hex(fd::resolved_name(dir).string()).substr(0, 32);
  return private_folder / fmt::format("data-{}.lock", key);
}

// The record of the path lock `file` when another process holds it; nothing when this one could
// take it (and then holds it through `file`).
Result<std::optional<std::string>> lock_or_record(const fd::Fd& file) {
  auto locked = fd::try_lock(file.get());
  if (!locked) return fail(locked.error());
  if (*locked) return std::optional<std::string>();
  return std::optional<std::string>(fd::read_at(file.get(), kRecordBytes).value_or(std::string()));
}

}  // namespace

Result<ReadiedFolder> ready_data_folder(const fs::path& dir) {
  // The missing parts of the path are made one at a time, so that a refusal names the part at fault.
  fs::path built;
  for (auto part = dir.begin(); part != dir.end(); ++part) {
    const fs::path parent = built.empty() ? fs::path(".") : built;
    built /= *part;
    if (auto seen = fd::status(built)) {
      if (S_ISDIR(seen->st_mode)) continue;
      if (built == dir) {
        return fail(refusal("use its data folder", dir, fmt::format("it is {}", kind_words(seen->st_mode)),
                            "Move it aside, then start Fernhive again."));
      }
      return fail(refusal("make its data folder", dir, fmt::format("{} is {}", shown(built), kind_words(seen->st_mode)),
                          fmt::format("Move {} aside, then start Fernhive again.", shown(built))));
    }
    if (const int error = errno; error != ENOENT) {
      return fail(refusal("make its data folder", dir, oserror::failed("reach", shown(built), error), kOwnHome));
    }
    const bool last = std::next(part) == dir.end();
    // Made by someone else meanwhile (EEXIST): what it is is checked below.
    if (auto made = fd::make_folder(built, last ? 0700 : 0777); !made) {
      const int error = errno;
      if (error != EEXIST) {
        return fail(fmt::format("Fernhive cannot make its data folder {}: {}", shown(dir),
                                why_not_made(parent, built, error)));
      }
    }
  }

  auto seen = fd::status(dir);
  if (!seen) return fail(refusal("use its data folder", dir, seen.error(), kOwnHome));
  const struct stat& st = *seen;
  if (!S_ISDIR(st.st_mode)) {
    return fail(refusal("use its data folder", dir, fmt::format("it is {}", kind_words(st.st_mode)),
                        "Move it aside, then start Fernhive again."));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(refusal("use its data folder", dir,
                        "it belongs to another user, so it cannot be kept private to you",
                        "Start Fernhive as the user it belongs to, or move it aside, then start Fernhive again."));
  }
  ReadiedFolder readied;
  const unsigned bits = st.st_mode & 07777;
  if ((bits & 077) != 0) {
    if (auto moded = fd::set_mode(dir, bits & 07700); !moded) {
      return fail(fmt::format("Fernhive cannot make its data folder {} private to you: {}. {}", shown(dir),
                              moded.error(), kOwnHome));
    }
    readied.tightened_from = bits;
  }
  if (auto written = check_writable(dir); !written) return std::unexpected(written.error());
  return readied;
}

std::string tightened_note(unsigned from) {
  return fmt::format("the app data folder was open to other users (mode {:04o}); it is now private to you (mode {:04o})",
                     from, from & 07700);
}

std::optional<std::string> FolderClaim::path_held_elsewhere(const fs::path& dir, const fs::path& temp) {
  auto lock = path_lock(dir, temp);
  if (!lock) return std::nullopt;
  auto opened = fd::open_nofollow(*lock, O_RDWR | O_NONBLOCK);
  if (!opened) return std::nullopt;
  auto record = lock_or_record(*opened);
  if (!record || !*record) return std::nullopt;
  // The folder that is there now is held by nobody else (or there is none): the path's holder
  // lost its folder.
  if (auto there = fd::status(dir); there && S_ISDIR(there->st_mode)) {
    auto folder_lock = fd::open_nofollow(dir / std::string(kClaimFile), O_RDWR | O_NONBLOCK);
    if (folder_lock) {
      auto unheld = fd::try_lock(folder_lock->get());
      if (!unheld || !*unheld) return std::nullopt;  // the folder claim tells about its holder
    }
  }
  return moved_away(dir, **record);
}

std::expected<FolderClaim, FolderClaim::Refusal> FolderClaim::take(const fs::path& dir, HolderMode mode,
                                                                   const fs::path& temp) {
  const fs::path path = dir / std::string(kClaimFile);
  auto refused = [&](std::string why) {
    return std::unexpected(
        Refusal{fmt::format("Fernhive cannot use its data folder {}: {}", shown(dir), std::move(why)), false});
  };
  // Never blocks on open, so a FIFO planted in its place cannot hang the start.
  auto opened = fd::open_nofollow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) {
    const int error = errno;
    if (error == ELOOP) {
      return refused(fmt::format("{} is a symbolic link, which Fernhive does not follow. Remove it and start again.",
                                 shown(path)));
    }
    return refused(as_sentence(oserror::failed("open", shown(path), error)));
  }
  auto seen = fd::status(opened->get());
  if (!seen) {
    const int error = errno;
    return refused(as_sentence(oserror::failed("read", shown(path), error)));
  }
  if (!S_ISREG(seen->st_mode)) {
    return refused(fmt::format("{} is not a regular file. Remove it and start again.", shown(path)));
  }
  auto locked = fd::try_lock(opened->get());
  if (!locked) return refused(as_sentence(oserror::failed("lock", shown(path), errno)));
  if (!*locked) {
    const std::string record = fd::read_at(opened->get(), kRecordBytes).value_or(std::string());
    return std::unexpected(Refusal{already_running(dir, record), true});
  }
  FolderClaim claim(std::move(*opened), mode);
  claim.dir_ = dir;
  auto lock = path_lock(dir, temp);
  auto path_file = lock ? fd::open_nofollow(*lock, O_RDWR | O_CREAT | O_NONBLOCK, fd::kDataFile)
                        : Result<fd::Fd>(std::unexpected(lock.error()));
  auto record = path_file ? lock_or_record(*path_file) : Result<std::optional<std::string>>(std::unexpected(path_file.error()));
  if (!record) {
    claim.path_note_ = fmt::format("the data folder's path could not be locked, so a second start after the folder "
                                   "is moved away is not refused: {}",
                                   record.error());
  } else if (*record) {
    return std::unexpected(Refusal{moved_away(dir, **record), true});
  } else {
    claim.path_file_ = std::move(*path_file);
  }
  claim.write_record(std::nullopt);
  return claim;
}

Result<void> FolderClaim::watch(const std::string& home) const {
  const fs::path dir = dir_;
  return noxel_core::data_root::hold(dir, [dir, home](const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    std::fflush(stderr);
    const noxel_core::applog::AppLog log(dir, home);
    (void)noxel_core::data_root::append_to_log(log.line("data.folder", sentence, noxel_core::clock::now()));
  });
}

void FolderClaim::tell_port(std::uint16_t port) { write_record(port); }

void FolderClaim::write_record(std::optional<std::uint16_t> port) {
  json::Value record{{"mode", std::string(mode_word(mode_))}, {"pid", static_cast<std::uint64_t>(::getpid())}};
  if (port) record["port"] = *port;
  const std::string text = json::compact(record) + "\n";
  // A record that cannot be written leaves the claim held all the same.
  (void)fd::rewrite(file_.get(), text);
  if (path_file_.ok()) (void)fd::rewrite(path_file_.get(), text);
}

}  // namespace noxel_app
