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
#include "util/folder.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/trust.hpp"
#include "util/users.hpp"

namespace noxel_app {

namespace fd = noxel_core::fd;
namespace data_root = noxel_core::data_root;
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
      if (auto seen = fd::status(parent); seen && seen->st_uid != ::geteuid()) {
        return fmt::format(
            "you have no permission to make folders in {}, which belongs to {}. Set HOME to your own home folder, then "
            "start Fernhive again.",
            shown(parent), noxel_core::users::named(seen->st_uid));
      }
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

// The sentence for a path whose folder another Fernhive held, and whose folder is gone; `stands`:
// another folder stands at the path now (one that Fernhive's own moved back would go inside).
std::string moved_away(const fs::path& dir, std::string_view record, bool stands) {
  std::string process;
  if (auto parsed = json::parse(record); parsed && parsed->is_object()) {
    auto pid = parsed->find("pid");
    if (pid != parsed->end() && pid->is_number_unsigned())
      process = fmt::format(" (process {})", pid->get<std::uint64_t>());
  }
  if (stands) {
    return fmt::format(
        "Fernhive already runs{0} for the data folder {1}, which was moved or removed while it ran, and another folder "
        "stands at its place now. Quit that Fernhive first, then move that folder aside with: mv {2} {3}, and move "
        "yours back to {2} (or start Fernhive again to use the folder that stands there now).",
        process, shown(dir), data_root::shell_word(dir),
        data_root::shell_word(data_root::aside_name(dir)));
  }
  return fmt::format(
      "Fernhive already runs{} for the data folder {}, which was moved or removed while it ran. Quit that Fernhive "
      "first, then put the folder back where it was, or start Fernhive again to begin with an empty one.",
      process, shown(dir));
}

// The record of the path lock `file` when another process holds it; nothing when this one could
// take it (and then holds it through `file`).
Result<std::optional<std::string>> lock_or_record(const fd::Fd& file) {
  auto locked = fd::try_lock(file.get());
  if (!locked) return fail(locked.error());
  if (*locked) return std::optional<std::string>();
  return std::optional<std::string>(fd::read_at(file.get(), kRecordBytes).value_or(std::string()));
}

// "Fernhive cannot use its data folder {dir}: …" for a lock file (or the private folder) that
// cannot be used.
std::string cannot_use(const fs::path& dir, std::string why) {
  return fmt::format("Fernhive cannot use its data folder {}: {}", shown(dir), as_sentence(std::move(why)));
}

// Opens (and makes, with `create`) the lock file `path` without blocking (a FIFO planted in its
// place cannot hang the start) and checks that it is a regular file; the refusal names it.
std::expected<fd::Fd, std::string> open_lock(const fs::path& dir, const fs::path& path, bool create, int& error) {
  auto opened = fd::open_nofollow(path, O_RDWR | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (!opened) {
    error = errno;
    if (error == ELOOP) {
      return std::unexpected(cannot_use(
          dir, fmt::format("{} is a symbolic link, which Fernhive does not follow. Remove it and start again.", shown(path))));
    }
    return std::unexpected(cannot_use(dir, oserror::failed("open", shown(path), error)));
  }
  error = 0;
  auto seen = fd::status(opened->get());
  if (!seen) return std::unexpected(cannot_use(dir, oserror::failed("read", shown(path), errno)));
  if (!S_ISREG(seen->st_mode))
    return std::unexpected(cannot_use(dir, fmt::format("{} is not a regular file. Remove it and start again.", shown(path))));
  return std::move(*opened);
}

// The missing parts of the path of `dir` made one at a time (its parents as the umask gives them,
// `dir` itself with mode 0700 when `with_dir`), so that a refusal names the part at fault.
Result<void> make_path(const fs::path& dir, bool with_dir) {
  fs::path built;
  for (auto part = dir.begin(); part != dir.end(); ++part) {
    const bool last = std::next(part) == dir.end();
    if (last && !with_dir) break;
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
    // Made by someone else meanwhile (EEXIST): what it is is checked by the caller. A folder made
    // for data is the person's alone, as the XDG base directories ask.
    if (auto made = fd::make_folder(built, 0700); !made) {
      const int error = errno;
      if (error != EEXIST) {
        return fail(fmt::format("Fernhive cannot make its data folder {}: {}", shown(dir),
                                why_not_made(parent, built, error)));
      }
    }
  }
  return {};
}

// The data folder as it stands: nothing when it is missing, else its status once it is known to be
// a folder of this process's user. Looks only; makes nothing.
Result<std::optional<struct stat>> existing_folder(const fs::path& dir) {
  auto seen = fd::status(dir);
  if (!seen) {
    const int error = errno;
    if (error == ENOENT) return std::optional<struct stat>();
    return fail(refusal("use its data folder", dir, oserror::failed("reach", shown(dir), error), kOwnHome));
  }
  if (!S_ISDIR(seen->st_mode)) {
    return fail(refusal("use its data folder", dir, fmt::format("it is {}", kind_words(seen->st_mode)),
                        "Move it aside, then start Fernhive again."));
  }
  if (seen->st_uid != ::geteuid()) {
    return fail(refusal("use its data folder", dir,
                        fmt::format("it belongs to {}, so it cannot be kept private to you",
                                    noxel_core::users::named(seen->st_uid)),
                        "Start Fernhive as the user it belongs to, or move it aside, then start Fernhive again."));
  }
  return std::optional<struct stat>(*seen);
}

// Judges the folders above the data folder `dir` (which hold the private folder beside it too) up
// to and including `home`, or up to the root where `dir` is not beneath it; the refusal names every
// doubtful folder and what to do about each.
Result<void> judge_above(const fs::path& dir, const fs::path& home) {
  fs::path plain = dir;
  if (plain.has_relative_path() && plain.filename().empty()) plain = plain.parent_path();
  const auto doubts =
      noxel_core::trust::doubts_about_folders(plain.parent_path().empty() ? fs::path(".") : plain.parent_path(), home);
  if (doubts.empty()) return {};
  return fail(cannot_use(dir, noxel_core::trust::sentences(doubts) + ", then start Fernhive again."));
}

// Whether the folder `folder` is a Fernhive data folder: it holds the lock file every start makes.
bool holds_claim_file(const fs::path& folder) {
  auto seen = fd::status(folder / std::string(kClaimFile));
  return seen && S_ISREG(seen->st_mode);
}

// A name of the data folder's own that a start which did not run may have left there: the keyring
// folder that scripts/with-keyring makes, and the start's write check.
bool left_by_a_start(std::string_view name) { return name == "keyring" || name.starts_with(kProbePrefix); }

// The refusal for a data folder `dir` that holds the Fernhive data folder `inside`.
std::string folder_inside(const fs::path& dir, const std::string& inside) {
  const fs::path aside = data_root::aside_name(dir);
  return fmt::format(
      "Fernhive's data folder {0} holds another Fernhive data folder, {1}: a data folder moved back to its place while "
      "a folder stood there went inside that folder. Put it back in its place with: mv {2} {3} && mv {4} {2} (the "
      "folder that stood there is then kept at {3}), then start Fernhive again.",
      shown(dir), shown(dir / inside), data_root::shell_word(dir), data_root::shell_word(aside),
      data_root::shell_word(aside / inside));
}

// The refusal for a data folder `dir` that holds nothing of Fernhive's while the Fernhive data
// folder `beside` stands beside it.
std::string empty_beside(const fs::path& dir, const fs::path& beside) {
  const fs::path aside = data_root::aside_name(dir);
  return fmt::format(
      "Fernhive's data folder {0} holds no data of Fernhive's (at most a keyring folder that a start left), and {1} "
      "beside it is a Fernhive data folder. If that one is yours, put it back in its place with: mv {2} {3} && mv {4} "
      "{2}; to begin with an empty data folder instead, move this one aside with: mv {2} {3}. Then start Fernhive "
      "again.",
      shown(dir), shown(beside), data_root::shell_word(dir), data_root::shell_word(aside),
      data_root::shell_word(beside));
}

// The line for a data folder `dir` that held only a keyring folder that no Fernhive had used.
std::string keyring_only(const fs::path& dir) {
  return fmt::format(
      "Fernhive's data folder {0} held only a keyring folder, which no Fernhive had used yet. If your own data folder "
      "was moved away, quit Fernhive, move this one aside with: mv {1} {2}, then move yours back to {1}.",
      shown(dir), data_root::shell_word(dir), data_root::shell_word(data_root::aside_name(dir)));
}

// What the existing data folder `dir` holds, judged before anything is written in it: a refusal
// when starting over it would hide the person's data (a data folder inside it, or one beside it
// while it holds nothing of Fernhive's), else the line to log (none for a usual folder).
std::expected<std::optional<std::string>, std::string> judge_contents(const fs::path& dir, bool has_claim_file) {
  auto opened = noxel_core::folder::Folder::open_following(dir);
  if (!opened) return std::optional<std::string>();  // the checks that follow say why it cannot be used
  auto names = opened->names();
  if (!names) return std::optional<std::string>();
  bool only_left = true;
  bool keyring = false;
  for (const std::string& name : *names) {
    auto seen = opened->look(name);
    if (seen && S_ISDIR(seen->st_mode) && holds_claim_file(dir / name)) return std::unexpected(folder_inside(dir, name));
    keyring = keyring || name == "keyring";
    only_left = only_left && left_by_a_start(name);
  }
  if (has_claim_file || !only_left) return std::optional<std::string>();
  // Nothing of Fernhive's: a data folder beside it, in the same parent, may be the person's own.
  const fs::path parent = dir.parent_path();
  const fs::path private_folder = private_folder_of(dir);
  if (auto siblings = noxel_core::folder::Folder::open_following(parent.empty() ? fs::path(".") : parent)) {
    if (auto others = siblings->names()) {
      for (const std::string& name : *others) {
        const fs::path beside = parent / name;
        if (beside == dir || beside == private_folder) continue;
        auto seen = siblings->look(name);
        if (seen && S_ISDIR(seen->st_mode) && holds_claim_file(beside)) return std::unexpected(empty_beside(dir, beside));
      }
    }
  }
  if (keyring) return std::optional<std::string>(keyring_only(dir));
  return std::optional<std::string>();
}

}  // namespace

fs::path private_folder_of(const fs::path& dir) {
  fs::path plain = dir;
  if (plain.has_relative_path() && plain.filename().empty()) plain = plain.parent_path();
  fs::path beside = plain;
  beside += ".private";
  return beside;
}

Result<ReadiedFolder> ready_data_folder(const fs::path& dir) {
  TRY_VOID(make_path(dir, true));
  auto found = existing_folder(dir);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(refusal("use its data folder", dir, oserror::text(ENOENT), kOwnHome));
  const struct stat& st = **found;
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

std::expected<FolderClaim, FolderClaim::Refusal> FolderClaim::take(const fs::path& dir, HolderMode mode,
                                                                   const fs::path& home) {
  auto refused = [](std::string sentence, bool running = false) {
    return std::unexpected(Refusal{std::move(sentence), running});
  };
  const fs::path lock_path = dir / std::string(kClaimFile);

  // Before anything is made: the folders above the data folder and the private folder beside it,
  // up to the home. Whoever may write one of them could put a folder of their own in the place of
  // either, and the helper programs kept in the private folder would then be theirs.
  if (auto judged = judge_above(dir, home); !judged) return refused(judged.error());
  // The path first: its parents (outside the data folder), the private folder beside it, its lock.
  if (auto parents = make_path(dir, false); !parents) return refused(parents.error());
  const fs::path private_folder = private_folder_of(dir);
  if (auto ready = noxel_core::helper::private_dir(private_folder); !ready) {
    // A folder of another user's, or one open to others: moving it aside lets the start make its own.
    // One whose access control list lets others in is mended where it stands.
    auto seen = fd::look(private_folder);
    const bool mend = seen && seen->st_uid == ::geteuid() && !noxel_core::trust::acl_removals(private_folder).empty();
    return refused(cannot_use(dir, mend ? fmt::format("{}, then start Fernhive again.", ready.error())
                                        : fmt::format("{}. {}", ready.error(),
                                                      seen ? fmt::format("Move {} aside, then start Fernhive again.",
                                                                         shown(private_folder))
                                                           : std::string(kOwnHome))));
  }
  int error = 0;
  auto path_file = open_lock(dir, private_folder / std::string(kPathLockFile), true, error);
  if (!path_file) return refused(path_file.error());
  auto path_record = lock_or_record(*path_file);
  if (!path_record) {
    return refused(cannot_use(dir, oserror::failed("lock", shown(private_folder / std::string(kPathLockFile)),
                                                   path_record.error())));
  }
  if (*path_record) {
    // Another Fernhive holds the path: the one that holds the folder there now, or one whose folder
    // was moved away (and whatever stands there now is not its).
    const auto there_now = fd::status(dir);
    const bool stands = there_now && S_ISDIR(there_now->st_mode);
    if (stands) {
      if (auto there = fd::open_nofollow(lock_path, O_RDWR | O_NONBLOCK)) {
        if (auto free = fd::try_lock(there->get()); free && !*free)
          return refused(already_running(dir, fd::read_at(there->get(), kRecordBytes).value_or(std::string())), true);
      }
    }
    return refused(moved_away(dir, **path_record, stands), true);
  }

  // The folder as it stands, before anything is made or written in it.
  auto found = existing_folder(dir);
  if (!found) return refused(found.error());
  fd::Fd file;
  std::optional<std::string> note;
  if (*found) {
    int lock_error = 0;
    auto existing = open_lock(dir, lock_path, false, lock_error);
    if (existing) {
      auto free = fd::try_lock(existing->get());
      if (!free) return refused(cannot_use(dir, oserror::failed("lock", shown(lock_path), errno)));
      if (!*free) return refused(already_running(dir, fd::read_at(existing->get(), kRecordBytes).value_or(std::string())), true);
      file = std::move(*existing);
    } else if (lock_error != ENOENT) {
      return refused(existing.error());
    }
    auto judged = judge_contents(dir, file.ok());
    if (!judged) return refused(judged.error());
    note = std::move(*judged);
  }

  // Only a start that runs gets here: the folder is made (when missing), made private and checked.
  auto readied = ready_data_folder(dir);
  if (!readied) return refused(readied.error());
  if (!file.ok()) {
    int lock_error = 0;
    auto made = open_lock(dir, lock_path, true, lock_error);
    if (!made) return refused(made.error());
    auto free = fd::try_lock(made->get());
    if (!free) return refused(cannot_use(dir, oserror::failed("lock", shown(lock_path), errno)));
    if (!*free) return refused(already_running(dir, fd::read_at(made->get(), kRecordBytes).value_or(std::string())), true);
    file = std::move(*made);
  }
  FolderClaim claim(std::move(file), std::move(*path_file), mode);
  claim.dir_ = dir;
  claim.tightened_from_ = readied->tightened_from;
  claim.leftover_note_ = std::move(note);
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
