#include "util/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/data_root.hpp"
#include "util/oserror.hpp"
#include "util/users.hpp"

namespace noxel_core::trust {
namespace {

// `path` made absolute and lexically normal, without a trailing separator ("/" stays "/").
fs::path plain(const fs::path& path) {
  fs::path out = (path.is_absolute() ? path : fs::absolute(path)).lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Whether `path` is `above` or lies beneath it (both plain).
bool beneath(const fs::path& path, const fs::path& above) {
  auto a = above.begin();
  for (auto p = path.begin(); a != above.end(); ++a, ++p)
    if (p == path.end() || *p != *a) return false;
  return true;
}

bool trusted_owner(uid_t owner, const Person& person) { return owner == person.uid || owner == 0; }

// The doubt about one entry as lstat(2) found it, if any.
std::optional<Doubt> doubt_about(const struct stat& st, const fs::path& at, const Person& person) {
  Doubt doubt;
  doubt.at = at;
  doubt.folder = S_ISDIR(st.st_mode);
  doubt.owner = st.st_uid;
  doubt.group = st.st_gid;
  doubt.mode = st.st_mode & 07777;
  if (!trusted_owner(st.st_uid, person)) {
    doubt.why = Doubt::Why::Owner;
    return doubt;
  }
  // A link's own permission bits mean nothing; whoever owns it and whoever may write its folder
  // decide where it leads.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  // In a folder with the sticky bit nobody but an entry's owner (or the folder's) may rename or
  // remove it: others may add names there, never take the person's.
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky) {
    doubt.why = Doubt::Why::Others;
    return doubt;
  }
  if ((st.st_mode & S_IWGRP) != 0 && !sticky && !(person.alone_in && person.alone_in(st.st_gid))) {
    doubt.why = Doubt::Why::Group;
    return doubt;
  }
  return std::nullopt;
}

Doubt unseen(const fs::path& at, int error) {
  Doubt doubt;
  doubt.why = Doubt::Why::Unseen;
  doubt.at = at;
  doubt.error = error;
  return doubt;
}

// Judges `folder` and each folder above it, looked at without following links, up to `up_to`
// (inclusive) or the root. `linked` is set when a link stood on the way.
std::expected<void, Doubt> judge_chain(const fs::path& folder, const fs::path& up_to, const Person& person,
                                       bool& linked) {
  const bool bounded = !up_to.empty() && beneath(folder, up_to);
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Not there yet: the person makes it.
      if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(unseen(at, errno));
    } else {
      if (S_ISLNK(st.st_mode)) linked = true;
      if (auto doubt = doubt_about(st, at, person)) return std::unexpected(std::move(*doubt));
    }
    if ((bounded && at == up_to) || at == at.parent_path()) return {};
  }
}

// The nearest of `path` and the folders above it that exists, resolved; none when not even the
// root can be resolved.
std::optional<fs::path> resolved_existing(const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    if (char* real = ::realpath(at.c_str(), nullptr)) {
      fs::path out(real);
      std::free(real);
      return out;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (at == at.parent_path()) return std::nullopt;
  }
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// Whether the open file `file` is a script: it starts with "#!".
bool script_at(int file) {
  char head[2] = {};
  return ::pread(file, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

Person Person::self() {
  Person person;
  person.uid = ::geteuid();
  person.alone_in = [uid = person.uid](gid_t gid) { return users::only_member(gid, uid); };
  return person;
}

std::expected<void, Doubt> judge_folders(const fs::path& folder, const fs::path& up_to, const Person& person) {
  const fs::path start = plain(folder);
  const fs::path stop = up_to.empty() ? fs::path() : plain(up_to);
  bool linked = false;
  if (auto judged = judge_chain(start, stop, person, linked); !judged) return judged;
  if (!linked) return {};
  // A link stood on the way: the folders it leads to are judged as well, up to where the bound
  // itself leads.
  const std::optional<fs::path> real = resolved_existing(start);
  if (!real) return std::unexpected(unseen(start, errno));
  fs::path real_stop;
  if (!stop.empty()) real_stop = resolved_existing(stop).value_or(fs::path());
  bool again = false;
  return judge_chain(*real, real_stop, person, again);
}

std::expected<void, Doubt> judge_file(const struct stat& status, const fs::path& path, const Person& person) {
  if (auto doubt = doubt_about(status, plain(path), person)) return std::unexpected(std::move(*doubt));
  return {};
}

std::string sentence(const Doubt& doubt, const Person& person) {
  const std::string at = doubt.at.string();
  const std::string what = doubt.folder ? "what Fernhive keeps and runs below it" : "what it holds";
  // A folder that root owns is changed as root.
  const std::string as_root = doubt.owner == person.uid ? "" : "sudo ";
  switch (doubt.why) {
    case Doubt::Why::Owner:
      return fmt::format("{} belongs to {}, who could replace {}. Make it yours with: sudo chown {} {}", at,
                         users::named(doubt.owner), what, data_root::shell_word(users::login(person.uid)),
                         data_root::shell_word(doubt.at));
    case Doubt::Why::Group:
      return fmt::format(
          "{} may be written by {}, which holds other users than you (mode {}), so they could replace {}. Take that "
          "permission away with: {}chmod g-w {}",
          at, users::group_named(doubt.group), mode_text(doubt.mode), what, as_root, data_root::shell_word(doubt.at));
    case Doubt::Why::Others:
      return fmt::format(
          "{} may be written by every user of this computer (mode {}), so any of them could replace {}. Take that "
          "permission away with: {}chmod o-w {}",
          at, mode_text(doubt.mode), what, as_root, data_root::shell_word(doubt.at));
    case Doubt::Why::Unseen:
      return fmt::format("{} cannot be looked at ({}), so who may change it is unknown. Make sure you can reach it", at,
                         oserror::text(doubt.error));
  }
  return at;
}

constexpr std::string_view kWillNotRun = "Fernhive will not run ";

std::string refused_program(const fs::path& path, const Doubt& doubt) {
  return fmt::format("{}{}: {}, then try again.", kWillNotRun, path.string(), sentence(doubt));
}

bool refusal(std::string_view error) { return error.starts_with(kWillNotRun); }

Result<Program> Program::open(const fs::path& path) {
  // The file as running it would find it, held for its path alone first: nothing of a FIFO or a
  // device is opened.
  int raw;
  do raw = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(oserror::last());
  fd::Fd held(raw);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return fail(oserror::last());
  // What exec(2) says of anything but a regular file.
  if (!S_ISREG(st.st_mode)) return fail(oserror::text(EACCES));
  if (auto judged = judge_file(st, path); !judged) return fail(refused_program(path, judged.error()));
  // The folders that hold its name, a link's own owner, and the folders that hold the file a link
  // leads to.
  const Person person = Person::self();
  const fs::path named = plain(path);
  struct stat entry {};
  if (::lstat(named.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
    if (auto doubt = doubt_about(entry, named, person)) return fail(refused_program(path, *doubt));
  if (auto judged = judge_folders(named.parent_path(), {}, person); !judged)
    return fail(refused_program(path, judged.error()));
  if (char* real = ::realpath(named.c_str(), nullptr)) {
    const fs::path resolved(real);
    std::free(real);
    if (resolved != named)
      if (auto judged = judge_folders(resolved.parent_path(), {}, person); !judged)
        return fail(refused_program(path, judged.error()));
  }
  // A script is read by its interpreter through the descriptor: it is opened for reading, and
  // must be the file that was judged.
  bool script = false;
  do raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw >= 0) {
    fd::Fd readable(raw);
    struct stat again {};
    if (::fstat(readable.get(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
      script = script_at(readable.get());
      held = std::move(readable);
    }
  }
  return Program(std::move(held), path, script);
}

Result<Program> Program::adopt(fd::Fd file, fs::path path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(oserror::last());
  if (!S_ISREG(st.st_mode)) return fail(oserror::text(EACCES));
  if (auto judged = judge_file(st, path); !judged) return fail(refused_program(path, judged.error()));
  const bool script = script_at(file.get());
  return Program(std::move(file), std::move(path), script);
}

Result<std::shared_ptr<const Program>> held(const fs::path& path) {
  static std::mutex lock;
  // Never destroyed: children may be started on other threads while the process ends.
  static auto* programs = new std::map<fs::path, std::shared_ptr<const Program>>();
  const std::lock_guard hold(lock);
  if (auto found = programs->find(path); found != programs->end()) return found->second;
  auto opened = TRY(Program::open(path));
  auto shared = std::make_shared<const Program>(std::move(opened));
  programs->emplace(path, shared);
  return shared;
}

Result<void> judge_program(const fs::path& path) {
  TRY_VOID(Program::open(path));
  return {};
}

}  // namespace noxel_core::trust
