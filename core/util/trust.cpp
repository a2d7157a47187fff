#include "util/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "util/data_root.hpp"
#include "util/elf.hpp"
#include "util/folder.hpp"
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

constexpr std::uint16_t kMayWrite = 2;

// ---- Access control lists ----

// One entry of a POSIX access control list, as the kernel keeps it in the extended attribute
// "system.posix_acl_access": a tag, its permissions (rwx = 7) and, for a named user or group, the id.
struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                        kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint32_t kAclVersion = 2;
constexpr const char* kAclAttribute = "system.posix_acl_access";

std::uint32_t little_endian(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The entries of the access control list of the entry at `at` (a link at the last component is
// followed only when `follow`): none when it has no list beyond its mode, or its file system keeps
// none; the errno when it cannot be read or is not a list the kernel writes.
std::expected<std::vector<AclEntry>, int> access_acl(const fs::path& at, bool follow) {
  std::vector<unsigned char> bytes(4 + 8 * 16);
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t got = follow ? ::getxattr(at.c_str(), kAclAttribute, bytes.data(), bytes.size())
                               : ::lgetxattr(at.c_str(), kAclAttribute, bytes.data(), bytes.size());
    if (got < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>();
      if (errno != ERANGE) return std::unexpected(errno);
      const ssize_t size = follow ? ::getxattr(at.c_str(), kAclAttribute, nullptr, 0)
                                  : ::lgetxattr(at.c_str(), kAclAttribute, nullptr, 0);
      if (size < 0) return std::unexpected(errno);
      bytes.resize(static_cast<std::size_t>(size) + 64);
      continue;
    }
    const auto size = static_cast<std::size_t>(got);
    if (size < 4 || (size - 4) % 8 != 0 || little_endian(bytes.data(), 4) != kAclVersion) return std::unexpected(EINVAL);
    std::vector<AclEntry> entries;
    for (std::size_t at_byte = 4; at_byte < size; at_byte += 8) {
      const unsigned char* entry = bytes.data() + at_byte;
      entries.push_back({static_cast<std::uint16_t>(little_endian(entry, 2)),
                         static_cast<std::uint16_t>(little_endian(entry + 2, 2)), little_endian(entry + 4, 4)});
    }
    return entries;
  }
  return std::unexpected(ERANGE);
}

Doubt unseen(const fs::path& at, int error) {
  Doubt doubt;
  doubt.why = Doubt::Why::Unseen;
  doubt.at = at;
  doubt.error = error;
  return doubt;
}

Doubt described(Doubt::Why why, const struct stat& st, const fs::path& at) {
  Doubt doubt;
  doubt.why = why;
  doubt.at = at;
  doubt.folder = S_ISDIR(st.st_mode);
  doubt.owner = st.st_uid;
  doubt.group = st.st_gid;
  doubt.mode = st.st_mode & 07777;
  return doubt;
}

std::string permissions_text(std::uint16_t perm) {
  return fmt::format("{}{}{}", (perm & 4) != 0 ? 'r' : '-', (perm & 2) != 0 ? 'w' : '-', (perm & 1) != 0 ? 'x' : '-');
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

Doubts entry_doubts(const struct stat& st, const fs::path& at, const fs::path& acl_from, bool follow,
                    const Person& person);

// ---- Walking a path as the kernel resolves it ----

// How many links one walk follows before it gives up, as the kernel does (ELOOP).
constexpr int kMostLinks = 40;

// Walks absolute paths entry by entry from the root, following links as the kernel does, and
// judges each entry it meets once: the folders (as named and as the links lead), the links
// themselves, and the last entry unless the caller judges that one itself. Entries that hold the
// bound are passed over.
class Walk {
 public:
  Walk(const Person& person, fs::path bound, bool judging = true)
      : person_(person), bound_(std::move(bound)), judging_(judging) {}

  // The entry `path` leads to, as a path without links; none where an entry on the way does not
  // exist (or is not a folder where one is needed), or cannot be looked at (a doubt then).
  // `last` is the status of what was reached.
  std::optional<fs::path> resolve(const fs::path& path, bool judge_last, struct stat* last = nullptr) {
    std::deque<std::string> rest;
    for (const auto& part : plain(path).relative_path()) rest.push_back(part.string());
    fs::path at = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) {
      add(unseen("/", errno));
      return std::nullopt;
    }
    if (rest.empty() && !judge_last) {
      if (last != nullptr) *last = st;
      return at;
    }
    judge(st, at);
    int links = 0;
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        at = at.parent_path();
        if (::lstat(at.c_str(), &st) != 0) return gone(at);
        continue;
      }
      const fs::path next = at / name;
      if (::lstat(next.c_str(), &st) != 0) return gone(next);
      if (S_ISLNK(st.st_mode)) {
        judge(st, next);
        if (++links > kMostLinks) {
          add(unseen(next, ELOOP));
          return std::nullopt;
        }
        auto target = link_target(next);
        if (!target) return std::nullopt;
        const fs::path to(*target);
        std::vector<std::string> parts;
        for (const auto& part : to.relative_path()) parts.push_back(part.string());
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (to.is_absolute()) at = "/";
        continue;
      }
      if (!rest.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;  // what the kernel calls ENOTDIR
      at = next;
      if (rest.empty() && !judge_last) break;
      judge(st, at);
    }
    if (last != nullptr) *last = st;
    return at;
  }

  Doubts& doubts() { return doubts_; }

 private:
  std::optional<fs::path> gone(const fs::path& at) {
    // Not there yet: the person makes it.
    if (errno != ENOENT && errno != ENOTDIR) add(unseen(at, errno));
    return std::nullopt;
  }

  std::optional<std::string> link_target(const fs::path& link) {
    std::vector<char> buffer(PATH_MAX);
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got < 0 || static_cast<std::size_t>(got) >= buffer.size()) {
      add(unseen(link, got < 0 ? errno : ENAMETOOLONG));
      return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(got));
  }

  void judge(const struct stat& st, const fs::path& at) {
    if (!judging_ || !seen_.insert(at.string()).second) return;
    // The folders that hold the bound are not the person's to judge.
    if (!bound_.empty() && at != bound_ && beneath(bound_, at)) return;
    for (Doubt& doubt : entry_doubts(st, at, at, false, person_)) add(std::move(doubt));
  }

  void add(Doubt doubt) {
    for (const Doubt& known : doubts_)
      if (known == doubt) return;
    doubts_.push_back(std::move(doubt));
  }

  const Person& person_;
  fs::path bound_;
  bool judging_;
  std::set<std::string> seen_;
  Doubts doubts_;
};

// `path` with its links resolved as far as it exists, the rest as named.
fs::path resolved_as_far_as_it_goes(const fs::path& path) {
  const Person nobody;
  const fs::path whole = plain(path);
  fs::path existing = whole;
  std::vector<fs::path> missing;
  for (;;) {
    Walk walk(nobody, {}, false);
    if (auto real = walk.resolve(existing, true)) {
      fs::path out = *real;
      for (auto part = missing.rbegin(); part != missing.rend(); ++part) out /= *part;
      return out;
    }
    if (existing == existing.parent_path()) return whole;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

// ---- Programs ----

constexpr std::string_view kWillNotRun = "Fernhive will not run ";
constexpr std::string_view kTryAgain = ", then try again.";

// Why a program cannot be run: the system's error text, or (refused) the reason it cannot be
// trusted, without the sentence's frame.
struct Failure {
  bool refused = false;
  std::string text;
};
template <typename T>
using Judged = std::expected<T, Failure>;

std::unexpected<Failure> os_failure(int error) { return std::unexpected(Failure{false, oserror::text(error)}); }
std::unexpected<Failure> refused(std::string reason) { return std::unexpected(Failure{true, std::move(reason)}); }

std::string told(const fs::path& path, const Failure& failure) {
  if (!failure.refused) return failure.text;
  return fmt::format("{}{}: {}{}", kWillNotRun, path.string(), failure.text, kTryAgain);
}

// How deep interpreters may nest: a script run by a script run by ... as the kernel allows.
constexpr int kMostInterpreters = 4;
// The bytes of a first line that the kernel reads.
constexpr std::size_t kFirstLineBytes = 256;

// A descriptor from 3 up, so that it never stands where a new program's streams go.
Judged<fd::Fd> above_streams(fd::Fd file) {
  if (file.get() >= 3) return file;
  const int moved = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return os_failure(errno);
  return fd::Fd(moved);
}

// The "#!" line of the open file, as the kernel reads it: the interpreter's name and the rest of
// the line as one word. None for a file that is no script.
struct FirstLine {
  std::string interpreter;
  std::optional<std::string> argument;
  std::string line;
};
Judged<std::optional<FirstLine>> first_line(int file) {
  char head[kFirstLineBytes];
  ssize_t got;
  do got = ::pread(file, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  if (got < 2 || head[0] != '#' || head[1] != '!') return std::optional<FirstLine>();
  std::string_view line(head + 2, static_cast<std::size_t>(got) - 2);
  const bool whole = line.find('\n') != std::string_view::npos;
  line = line.substr(0, line.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  std::size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  // A line cut by the kernel's buffer inside the interpreter's name cannot be run.
  if (end == 0 || (!whole && end == line.size() && static_cast<std::size_t>(got) == sizeof head)) return os_failure(ENOEXEC);
  FirstLine out;
  out.interpreter = std::string(line.substr(0, end));
  std::string_view rest = line.substr(end);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) out.argument = std::string(rest);
  out.line = fmt::format("#!{}", line);
  return std::optional<FirstLine>(std::move(out));
}

// What `env` is asked to run by the word the kernel gives it: the program's name and the words
// after it. Only a plain name, or "-S" with plain words, is followed: anything else (other options,
// assignments, quoting, variables) could change which program env finds.
std::optional<std::vector<std::string>> env_words(std::string_view argument) {
  std::vector<std::string> words;
  if (argument.starts_with("-S") || argument.starts_with("--split-string")) {
    std::string_view rest = argument.substr(argument.starts_with("-S") ? 2 : 14);
    if (rest.starts_with('=')) rest.remove_prefix(1);
    if (rest.find_first_of("\\$'\"") != std::string_view::npos) return std::nullopt;
    std::size_t at = 0;
    while (at < rest.size()) {
      while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
      std::size_t end = at;
      while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
      if (end > at) words.emplace_back(rest.substr(at, end - at));
      at = end;
    }
  } else {
    words.emplace_back(argument);
  }
  if (words.empty() || words.front().starts_with('-') || words.front().find('=') != std::string::npos)
    return std::nullopt;
  return words;
}

// The PATH of a child's environment, or what execvp(3) searches without one.
std::string search_path(std::span<const std::string> environment) {
  for (const std::string& entry : environment)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return "/bin:/usr/bin";
}

}  // namespace

// The interpreter of a script: the program its first line names (env itself for an `env` line),
// as named there, with the one word the kernel passes after it; for an `env` line, the program
// env looks for and the words after it.
struct Program::Interpreter {
  std::shared_ptr<const Program> program;
  std::string named;
  std::optional<std::string> argument;
  std::optional<std::string> lookup;
  std::vector<std::string> words;
};

// Opens and judges programs; a friend of Program.
class Opener {
 public:
  static Judged<Program> open(const fs::path& path, int depth);
  static Judged<Program> adopt(fd::Fd file, const fs::path& path, int depth);
  static Judged<Program> find(std::string_view name, std::string_view search, int depth);

 private:
  static Judged<void> interpret(Program& program, int depth);
  static Judged<void> start_into(const Program& program, Start& start, std::span<const std::string> environment,
                                 std::string_view name, int depth);
  friend class Program;
};

Program::~Program() = default;

Person Person::self() {
  Person person;
  person.uid = ::geteuid();
  person.alone_in = [uid = person.uid](gid_t gid) { return users::only_member(gid, uid); };
  return person;
}

namespace {

// The doubts about one entry; its access control list is read through `acl_from`, a link there
// followed only when `follow`.
Doubts entry_doubts(const struct stat& st, const fs::path& at, const fs::path& acl_from, bool follow,
                    const Person& person) {
  Doubts doubts;
  if (!trusted_owner(st.st_uid, person)) {
    doubts.push_back(described(Doubt::Why::Owner, st, at));
    return doubts;
  }
  // A link's own permission bits mean nothing; whoever owns it and whoever may write its folder
  // decide where it leads.
  if (S_ISLNK(st.st_mode)) return doubts;
  // In a folder with the sticky bit nobody but an entry's owner (or the folder's) may rename or
  // remove it: others may add names there, never take the person's.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return doubts;
  if ((st.st_mode & S_IWOTH) != 0) doubts.push_back(described(Doubt::Why::Others, st, at));
  auto alone = [&](gid_t gid) { return person.alone_in && person.alone_in(gid); };
  auto acl = access_acl(acl_from, follow);
  // Without /proc to read it through, the list is read at the entry's own path.
  if (!acl && acl_from != at && acl.error() == ENOENT) acl = access_acl(at, follow);
  if (!acl) {
    doubts.push_back(unseen(at, acl.error()));
    return doubts;
  }
  std::uint16_t mask = 7;
  bool extended = false;
  for (const AclEntry& entry : *acl) {
    if (entry.tag == kAclMask) mask = entry.perm;
    extended = extended || entry.tag == kAclUser || entry.tag == kAclGroup || entry.tag == kAclMask;
  }
  if (!extended) {
    // The mode says it all: its group bits are the owning group's.
    if ((st.st_mode & S_IWGRP) != 0 && !alone(st.st_gid)) doubts.push_back(described(Doubt::Why::Group, st, at));
    return doubts;
  }
  // With named entries the mode's group bits show the mask; each entry writes only as far as the
  // mask lets it.
  for (const AclEntry& entry : *acl) {
    const auto allows = static_cast<std::uint16_t>(entry.perm & mask);
    if ((allows & kMayWrite) == 0) continue;
    if (entry.tag == kAclGroupObj && !alone(st.st_gid)) {
      doubts.push_back(described(Doubt::Why::Group, st, at));
    } else if (entry.tag == kAclUser && !trusted_owner(entry.id, person)) {
      Doubt doubt = described(Doubt::Why::AclUser, st, at);
      doubt.named = entry.id;
      doubt.allows = allows;
      doubts.push_back(std::move(doubt));
    } else if (entry.tag == kAclGroup && !alone(entry.id)) {
      Doubt doubt = described(Doubt::Why::AclGroup, st, at);
      doubt.named = entry.id;
      doubt.allows = allows;
      doubts.push_back(std::move(doubt));
    }
  }
  return doubts;
}

}  // namespace

Doubts doubts_about_entry(const struct stat& st, const fs::path& at, const fs::path& acl_from, const Person& person) {
  return entry_doubts(st, at, acl_from, true, person);
}

std::expected<void, Doubt> judge_file(const struct stat& status, const fs::path& path, const Person& person) {
  const fs::path at = plain(path);
  Doubts doubts = doubts_about_entry(status, at, at, person);
  if (!doubts.empty()) return std::unexpected(std::move(doubts.front()));
  return {};
}

Doubts doubts_about_folders(const fs::path& folder, const fs::path& up_to, const Person& person) {
  const fs::path start = plain(folder);
  const fs::path bound = up_to.empty() ? fs::path() : resolved_as_far_as_it_goes(up_to);
  Walk walk(person, bound);
  (void)walk.resolve(start, true);
  return std::move(walk.doubts());
}

std::expected<void, Doubt> judge_folders(const fs::path& folder, const fs::path& up_to, const Person& person) {
  Doubts doubts = doubts_about_folders(folder, up_to, person);
  if (!doubts.empty()) return std::unexpected(std::move(doubts.front()));
  return {};
}

std::vector<std::string> acl_removals(const fs::path& path, const Person& person) {
  std::vector<std::string> out;
  auto acl = access_acl(path, false);
  if (!acl) return out;
  std::uint16_t mask = 7;
  for (const AclEntry& entry : *acl)
    if (entry.tag == kAclMask) mask = entry.perm;
  for (const AclEntry& entry : *acl) {
    if ((entry.perm & mask) == 0) continue;
    if (entry.tag == kAclUser && entry.id != person.uid)
      out.push_back(fmt::format("setfacl -x {} {}", data_root::shell_word("u:" + users::login(entry.id)),
                                data_root::shell_word(path)));
    else if (entry.tag == kAclGroup)
      out.push_back(fmt::format("setfacl -x {} {}", data_root::shell_word("g:" + users::group_login(entry.id)),
                                data_root::shell_word(path)));
  }
  return out;
}

std::string sentence(const Doubt& doubt, const Person& person) {
  const std::string at = doubt.at.string();
  const std::string what = doubt.folder ? "what Fernhive keeps and runs below it" : "what it holds";
  // An entry that another owns (root) is changed as root.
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
    case Doubt::Why::AclUser: {
      const std::string login = users::login(doubt.named);
      return fmt::format(
          "{} may be written by {}, whom its access control list lets write it (user:{}:{}), so they could replace {}. "
          "Take that permission away with: {}setfacl -x {} {}",
          at, users::named(doubt.named), login, permissions_text(doubt.allows), what, as_root,
          data_root::shell_word("u:" + login), data_root::shell_word(doubt.at));
    }
    case Doubt::Why::AclGroup: {
      const std::string name = users::group_login(doubt.named);
      return fmt::format(
          "{} may be written by {}, which holds other users than you, as its access control list lets it "
          "(group:{}:{}), so they could replace {}. Take that permission away with: {}setfacl -x {} {}",
          at, users::group_named(doubt.named), name, permissions_text(doubt.allows), what, as_root,
          data_root::shell_word("g:" + name), data_root::shell_word(doubt.at));
    }
    case Doubt::Why::Makeable:
      return fmt::format(
          "{} does not exist, and {} lets other users make it (mode {}), so any of them could put there what Fernhive "
          "would run. Make it yours first with: mkdir -p {}",
          at, doubt.by.string(), mode_text(doubt.mode), data_root::shell_word(doubt.at));
    case Doubt::Why::Unseen:
      return fmt::format("{} cannot be looked at ({}), so who may change it is unknown. Make sure you can reach it", at,
                         oserror::text(doubt.error));
  }
  return at;
}

std::string sentences(std::span<const Doubt> doubts, const Person& person) {
  std::string out;
  for (const Doubt& doubt : doubts) {
    if (!out.empty()) out += ". ";
    out += sentence(doubt, person);
  }
  return out;
}

std::string refused_program(const fs::path& path, const Doubt& doubt) {
  return refused_program(path, std::span<const Doubt>(&doubt, 1));
}

std::string refused_program(const fs::path& path, std::span<const Doubt> doubts) {
  return told(path, Failure{true, sentences(doubts)});
}

bool refusal(std::string_view error) { return error.starts_with(kWillNotRun); }

// ---- The log ----

namespace {

struct Said {
  std::mutex lock;
  Log log;
  std::set<std::string> lines;
  // Said before there was a log to say it to: told to the log once it is set.
  std::vector<std::string> waiting;
};

// The most lines kept for a log not set yet.
constexpr std::size_t kMostWaiting = 64;

Said& said() {
  // Never destroyed: children may be started on other threads while the process ends.
  static auto* kept = new Said();
  return *kept;
}

}  // namespace

void set_log(Log log) {
  Said& to = said();
  const std::lock_guard hold(to.lock);
  to.log = std::move(log);
  if (!to.log) return;
  for (const std::string& line : to.waiting) to.log(line);
  to.waiting.clear();
}

void say_once(std::string_view line) {
  Said& to = said();
  const std::lock_guard hold(to.lock);
  if (!to.lines.emplace(line).second) return;
  if (to.log) to.log(line);
  else if (to.waiting.size() < kMostWaiting) to.waiting.emplace_back(line);
}

// A refusal met while the interpreter `runs` (as the first line names it) was made ready, told as
// the first line's: once, by the line nearest the refusal.
namespace {
Failure by_first_line(Failure failure, const std::string& runs) {
  constexpr std::string_view kFirstLine = "its first line ";
  if (failure.refused && !failure.text.starts_with(kFirstLine))
    failure.text = fmt::format("{}runs {}, and {}", kFirstLine, runs, failure.text);
  return failure;
}
}  // namespace

// ---- A child's search path ----

std::string judged_search(std::string_view search, const Person& person) {
  std::vector<std::string> kept;
  std::set<std::string> met;
  while (true) {
    const std::size_t colon = search.find(':');
    const std::string folder(search.substr(0, colon));
    if (met.insert(folder).second) {
      if (!folder.starts_with('/')) {
        say_once(fmt::format(
            "The folder {} of PATH is left out of the PATH of the programs Fernhive starts: it is named without a full "
            "path, so what it holds depends on the folder a program starts in",
            folder.empty() ? std::string("\"\" (the working folder)") : folder));
      } else {
        Walk walk(person, {});
        const bool there = walk.resolve(fs::path(folder), true).has_value();
        if (walk.doubts().empty()) {
          // A folder that does not exist holds nothing to find: left out, so that nothing another
          // user makes there later is found either.
          if (there) kept.push_back(folder);
        } else {
          say_once(fmt::format("The folder {} of PATH is left out of the PATH of the programs Fernhive starts: {}",
                               folder, sentences(walk.doubts(), person)));
        }
      }
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  // An empty PATH, or an empty entry, is the working folder to execvp(3), a shell and GLib alike:
  // with no folder kept, the PATH names one that only root could make.
  if (kept.empty()) return std::string(kNoSearch);
  std::string out;
  for (const std::string& folder : kept) {
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

// ---- What a program loads ----

namespace {

// The most objects of its own (the program and the libraries found in its search folders), the
// most search folders and the most looks for a library in them that are followed for one program;
// a program that asks for more is refused, never judged in part.
constexpr std::size_t kMostObjects = 256;
constexpr std::size_t kMostFolders = 256;
constexpr std::size_t kMostLookups = 4096;

// The path the kernel gives the open file `file` (what the loader takes "$ORIGIN" from: the
// program's file with its links resolved); none without /proc or for a file no longer linked.
std::optional<fs::path> real_path_of(int file) {
  std::vector<char> buffer(PATH_MAX);
  const std::string link = fmt::format("/proc/self/fd/{}", file);
  const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size() || buffer[0] != '/') return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(got));
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(path);
}

// Whether the open descriptor may be read (an execute-only program is held for its path alone).
bool readable(int file) {
  const int flags = ::fcntl(file, F_GETFL);
  return flags >= 0 && (flags & O_PATH) == 0;
}

// The doubts about the entry at `path` and the folders and links on its way.
Doubts walked(const fs::path& path, const Person& person) {
  Walk walk(person, {});
  const std::optional<fs::path> reached = walk.resolve(path, true);
  Doubts doubts = std::move(walk.doubts());
  if (reached || !doubts.empty()) return doubts;
  // Not there: what the loader or the interpreter would find there later is whatever is made
  // there, so the folder it would be made in must be one nobody else may add to (a sticky folder
  // lets every user add names of their own).
  fs::path parent = plain(path);
  struct stat st {};
  do parent = parent.parent_path();
  while (::stat(parent.c_str(), &st) != 0 && parent != parent.parent_path());
  if (!S_ISDIR(st.st_mode)) return doubts;
  struct stat unsticky = st;
  unsticky.st_mode &= ~static_cast<mode_t>(S_ISVTX);
  if (entry_doubts(unsticky, parent, parent, true, person).empty()) return doubts;
  Doubt doubt = described(Doubt::Why::Makeable, st, plain(path));
  doubt.by = parent;
  doubts.push_back(std::move(doubt));
  return doubts;
}

// The reasons a program is refused for, each doubt told once: where several things it loads lie
// below one folder, that folder is named with the first.
struct Reasons {
  std::vector<std::string> told;
  Doubts known;

  void add(const Person& person, const std::string& what, const Doubts& doubts) {
    Doubts fresh;
    for (const Doubt& doubt : doubts) {
      if (std::find(known.begin(), known.end(), doubt) != known.end()) continue;
      known.push_back(doubt);
      fresh.push_back(doubt);
    }
    if (!fresh.empty()) told.push_back(fmt::format("{}, and {}", what, sentences(fresh, person)));
  }
};

std::string joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& reason : reasons) {
    if (!out.empty()) out += ". ";
    out += reason;
  }
  return out;
}

// What the dynamic loader will load for the program file `program` (reached at `reached`) before it
// runs: its loader, the folders its search entries name, and the libraries found in them, judged.
Judged<void> judge_loading(int program, const fs::path& reached, const Person& person) {
  if (!readable(program)) return {};
  struct Object {
    int file = -1;
    fd::Fd owned;
    fs::path origin;
    std::string shown;  // "it" for the program, a library by its path
  };
  std::deque<Object> queue;
  const fs::path own = real_path_of(program).value_or(reached);
  queue.push_back({program, fd::Fd(), own.parent_path(), "it"});
  std::set<std::pair<dev_t, ino_t>> met;
  if (struct stat st {}; ::fstat(program, &st) == 0) met.emplace(st.st_dev, st.st_ino);
  // Each folder searched, and whether nothing another hand reaches stands on its way.
  std::vector<std::pair<fs::path, bool>> folders;
  std::set<std::string> folders_met;
  Reasons reasons;
  bool first = true;
  std::size_t objects = 0;
  std::size_t lookups = 0;
  while (!queue.empty()) {
    Object object = std::move(queue.front());
    queue.pop_front();
    if (++objects > kMostObjects)
      return refused(fmt::format("it loads more than {} libraries of its own, more than Fernhive follows to judge them",
                                 kMostObjects - 1));
    auto loading = elf::loading(object.file);
    if (!loading)
      return refused(fmt::format("what {} loads cannot be told ({}). Reinstall it", object.shown, loading.error()));
    if (!*loading) continue;
    const elf::Loading& loads = **loading;
    if (first && loads.interpreter) {
      if (!loads.interpreter->starts_with('/'))
        return refused(fmt::format("its loader ({}) is named without a full path", *loads.interpreter));
      reasons.add(person, fmt::format("it is started by the loader {}", *loads.interpreter),
                 walked(*loads.interpreter, person));
    }
    first = false;
    for (const std::string& entry : loads.search) {
      auto expanded = elf::expand(entry, object.origin.string());
      if (!expanded)
        return refused(fmt::format("{} looks for its libraries in {}, which names more folders than Fernhive judges",
                                   object.shown, entry));
      for (const std::string& folder : *expanded) {
        if (!folder.starts_with('/'))
          return refused(fmt::format(
              "{} looks for its libraries in \"{}\", a folder named without a full path, so what it loads depends on "
              "the folder it starts in",
              object.shown, entry));
        const fs::path plain_folder = plain(folder);
        if (!folders_met.insert(plain_folder.string()).second) continue;
        if (folders.size() == kMostFolders)
          return refused(fmt::format("{} looks for its libraries in more than {} folders, more than Fernhive judges",
                                     object.shown, kMostFolders));
        const Doubts doubts = walked(plain_folder, person);
        reasons.add(person, fmt::format("{} loads libraries from {}", object.shown, plain_folder.string()), doubts);
        // What lies in a folder another hand reaches is named, never read: its own headers could
        // ask for any amount of work.
        folders.push_back({plain_folder, doubts.empty()});
      }
    }
    for (const std::string& name : loads.needed) {
      std::vector<std::pair<fs::path, bool>> candidates;
      if (name.find('/') != std::string::npos) {
        if (!name.starts_with('/'))
          return refused(fmt::format(
              "{} loads the library {}, named without a full path, so what it loads depends on the folder it starts in",
              object.shown, name));
        candidates.emplace_back(name, true);
      } else {
        for (const auto& [folder, sound] : folders) candidates.emplace_back(folder / name, sound);
      }
      // Every library of that name in the folders searched is judged, not only the first: which
      // one the loader takes depends on whose search folders it reads, and each may be it.
      for (const auto& [candidate, sound] : candidates) {
        if (++lookups > kMostLookups)
          return refused(fmt::format("it names more libraries in more folders than Fernhive judges ({} looks)",
                                     kMostLookups));
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!met.emplace(st.st_dev, st.st_ino).second) continue;
        const Doubts doubts = walked(candidate, person);
        reasons.add(person, fmt::format("{} loads {}", object.shown, candidate.string()), doubts);
        if (!sound || !doubts.empty()) continue;
        int raw;
        do raw = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (raw < 0 && errno == EINTR);
        if (raw < 0) continue;
        fd::Fd library(raw);
        const fs::path real = real_path_of(library.get()).value_or(candidate);
        const int file = library.get();
        queue.push_back({file, std::move(library), real.parent_path(), candidate.string()});
      }
    }
  }
  if (!reasons.told.empty()) return refused(joined(reasons.told));
  return {};
}

// The kind of interpreter a program file is, by the name of its file (links resolved): what it
// reads from the person's folders at its start, besides the script it is given.
enum class Reads { Nothing, PythonUserSite, NodeFolders };

Reads reads_of(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.starts_with("python") || name.starts_with("pypy")) return Reads::PythonUserSite;
  if (name == "node" || name == "nodejs" || name.starts_with("node-") || name.starts_with("node2")) return Reads::NodeFolders;
  return Reads::Nothing;
}

// The names in the folder at `path` (links followed, as an interpreter follows them); none where
// there is no such folder or it cannot be listed.
std::vector<std::string> names_in(const fs::path& path) {
  auto folder = folder::Folder::open_following(path);
  if (!folder) return {};
  return folder->names().value_or(std::vector<std::string>());
}

std::optional<std::string> value_of(std::span<const std::string> environment, std::string_view name) {
  for (const std::string& entry : environment)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// What the interpreter `program` reads from the person's folders, where it starts in `environment`:
// Python's user site (every python* folder of it: the interpreter's version is not told by its
// name alone, and its *.pth files and usercustomize run code at the start), Node's folders of
// the person's own modules and the modules folder of its install.
Judged<void> judge_interpreter_reads(const Program& program, std::span<const std::string> environment,
                                     const Person& person) {
  const fs::path real = real_path_of(program.get()).value_or(program.path());
  const Reads reads = reads_of(real);
  if (reads == Reads::Nothing) return {};
  fs::path home;
  if (auto given = value_of(environment, "HOME"); given && given->starts_with('/')) home = *given;
  else home = users::home(person.uid);
  Reasons reasons;
  const std::string interpreter = real.filename().string();
  if (reads == Reads::PythonUserSite) {
    fs::path base = home / ".local";
    if (auto given = value_of(environment, "PYTHONUSERBASE"); given && given->starts_with('/')) base = *given;
    if (home.empty() && base.is_relative()) return {};
    const fs::path lib = plain(base / "lib");
    reasons.add(person, fmt::format("{} reads its user site below {}", interpreter, lib.string()),
               walked(lib, person));
    for (const std::string& version : names_in(lib)) {
      if (!version.starts_with("python") && !version.starts_with("pypy")) continue;
      const fs::path site = lib / version / "site-packages";
      reasons.add(person, fmt::format("{} reads its user site {}", interpreter, site.string()),
                 walked(site, person));
      for (const std::string& file : names_in(site)) {
        if (!file.ends_with(".pth") && !file.starts_with("usercustomize")) continue;
        reasons.add(person, fmt::format("{} runs {} as it starts", interpreter, (site / file).string()),
                   walked(site / file, person));
      }
    }
  } else {
    std::vector<fs::path> looked;
    if (!home.empty()) {
      looked.push_back(plain(home / ".node_modules"));
      looked.push_back(plain(home / ".node_libraries"));
    }
    looked.push_back(plain(real.parent_path().parent_path() / "lib" / "node"));
    for (const fs::path& folder : looked)
      reasons.add(person, fmt::format("{} looks for modules in {}", interpreter, folder.string()),
                 walked(folder, person));
  }
  if (!reasons.told.empty()) return refused(joined(reasons.told));
  return {};
}

}  // namespace

// ---- Opening and judging programs ----

Judged<Program> Opener::open(const fs::path& path, int depth) {
  if (depth > kMostInterpreters) return os_failure(ELOOP);
  const fs::path named = plain(path);
  const Person person = Person::self();
  // The walk and the open each look the path up: where what they found differs (it was changed
  // meanwhile), both are done again.
  for (int tries = 0;; ++tries) {
    // The file as running it would find it, held for its path alone first: nothing of a FIFO or a
    // device is opened.
    int raw;
    do raw = ::open(named.c_str(), O_PATH | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return os_failure(errno);
    fd::Fd held(raw);
    struct stat st {};
    if (::fstat(held.get(), &st) != 0) return os_failure(errno);
    // What exec(2) says of anything but a regular file.
    if (!S_ISREG(st.st_mode)) return os_failure(EACCES);
    // Every folder and link on its way, as named and as the links lead.
    Walk walk(person, {});
    struct stat reached_status {};
    const std::optional<fs::path> reached = walk.resolve(named, false, &reached_status);
    Doubts doubts = std::move(walk.doubts());
    if (!doubts.empty()) return refused(sentences(doubts, person));
    const bool same = reached && reached_status.st_dev == st.st_dev && reached_status.st_ino == st.st_ino;
    if (!same) {
      if (tries < 2) continue;
      return refused(sentence(unseen(named, ESTALE), person));
    }
    // The file itself, with its access control list read through the descriptor that runs.
    doubts = doubts_about_entry(st, *reached, fmt::format("/proc/self/fd/{}", held.get()), person);
    if (!doubts.empty()) return refused(sentences(doubts, person));
    // A script is read by its interpreter through the descriptor: it is opened for reading, and
    // must be the file that was judged.
    do raw = ::open(named.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
      fd::Fd readable(raw);
      struct stat again {};
      if (::fstat(readable.get(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
        held = std::move(readable);
    }
    auto above = above_streams(std::move(held));
    if (!above) return std::unexpected(std::move(above.error()));
    Program program(std::move(*above), path);
    if (auto interpreted = interpret(program, depth); !interpreted) return std::unexpected(std::move(interpreted.error()));
    return program;
  }
}

Judged<Program> Opener::adopt(fd::Fd file, const fs::path& path, int depth) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return os_failure(EACCES);
  const Person person = Person::self();
  Doubts doubts = doubts_about_entry(st, plain(path), fmt::format("/proc/self/fd/{}", file.get()), person);
  if (!doubts.empty()) return refused(sentences(doubts, person));
  auto above = above_streams(std::move(file));
  if (!above) return std::unexpected(std::move(above.error()));
  Program program(std::move(*above), path);
  if (auto interpreted = interpret(program, depth); !interpreted) return std::unexpected(std::move(interpreted.error()));
  return program;
}

Judged<Program> Opener::find(std::string_view name, std::string_view search, int depth) {
  if (name.find('/') != std::string_view::npos) {
    if (!name.starts_with('/'))
      return refused(fmt::format("{} is not named by its full path, so what runs depends on the folder it starts in",
                                 name));
    return open(fs::path(std::string(name)), depth);
  }
  if (name.empty()) return os_failure(ENOENT);
  while (true) {
    const std::size_t colon = search.find(':');
    const std::string_view folder = search.substr(0, colon);
    // A relative folder (an empty entry among them) names whatever folder the program runs in:
    // never searched.
    if (folder.starts_with('/')) {
      const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
        return open(candidate, depth);
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return os_failure(ENOENT);
}

Judged<void> Opener::interpret(Program& program, int depth) {
  auto line = first_line(program.get());
  if (!line) return std::unexpected(std::move(line.error()));
  // A program the kernel starts itself: what its loader will load is judged with it.
  if (!*line) return judge_loading(program.get(), program.path(), Person::self());
  const FirstLine& first = **line;
  if (!first.interpreter.starts_with('/'))
    return refused(fmt::format(
        "its first line ({}) names the program that runs it without a full path, so what runs depends on the folder "
        "it starts in. Name that program by its full path",
        first.line));
  auto interpreter = std::make_shared<Program::Interpreter>();
  interpreter->named = first.interpreter;
  interpreter->argument = first.argument;
  auto opened = open(fs::path(first.interpreter), depth + 1);
  if (!opened) {
    Failure failure = std::move(opened.error());
    if (failure.refused) failure.text = fmt::format("its first line runs {}, and {}", first.interpreter, failure.text);
    return std::unexpected(std::move(failure));
  }
  interpreter->program = std::make_shared<const Program>(std::move(*opened));
  if (fs::path(first.interpreter).filename() == "env") {
    auto words = first.argument ? env_words(*first.argument) : std::nullopt;
    if (!words)
      return refused(fmt::format(
          "its first line ({}) asks env for more than a program's name and its words, so which program would run "
          "cannot be told. Name that program by its full path",
          first.line));
    interpreter->lookup = words->front();
    interpreter->words.assign(words->begin() + 1, words->end());
  }
  program.interpreter_ = std::move(interpreter);
  return {};
}

Judged<void> Opener::start_into(const Program& program, Start& start, std::span<const std::string> environment,
                                std::string_view name, int depth) {
  if (depth > kMostInterpreters) return os_failure(ELOOP);
  if (!program.interpreter_) {
    // An interpreter (it runs a script on the way here): what it reads of the person's own folders
    // at its start, where this environment starts it.
    if (depth > 0) {
      if (auto reads = judge_interpreter_reads(program, environment, Person::self()); !reads) return reads;
    }
    start.program = program.get();
    start.words.emplace_back(name);
    return {};
  }
  const Program::Interpreter& interpreter = *program.interpreter_;
  if (interpreter.lookup) {
    // What env would find, found and judged now, and run in its place from its descriptor.
    auto found = find(*interpreter.lookup, search_path(environment), depth + 1);
    if (!found) {
      Failure failure = std::move(found.error());
      failure.text = failure.refused
                         ? fmt::format("its first line runs {} from the folders of its PATH, and {}", *interpreter.lookup,
                                       failure.text)
                         : fmt::format("{} (its first line runs {} from the folders of its PATH)", failure.text,
                                       *interpreter.lookup);
      return std::unexpected(std::move(failure));
    }
    auto shared = std::make_shared<const Program>(std::move(*found));
    start.found.push_back(shared);
    if (auto inner = start_into(*shared, start, environment, *interpreter.lookup, depth + 1); !inner)
      return std::unexpected(by_first_line(std::move(inner.error()),
                                           fmt::format("{} from the folders of its PATH", *interpreter.lookup)));
    start.words.insert(start.words.end(), interpreter.words.begin(), interpreter.words.end());
  } else {
    if (auto inner = start_into(*interpreter.program, start, environment, interpreter.named, depth + 1); !inner)
      return std::unexpected(by_first_line(std::move(inner.error()), interpreter.named));
    if (interpreter.argument) start.words.push_back(*interpreter.argument);
  }
  start.words.push_back(fmt::format("/dev/fd/{}", program.get()));
  start.keep.push_back(program.get());
  return {};
}

Result<Program> Program::open(const fs::path& path) {
  auto opened = Opener::open(path, 0);
  if (!opened) return fail(told(path, opened.error()));
  return std::move(*opened);
}

Result<Program> Program::adopt(fd::Fd file, fs::path path) {
  auto adopted = Opener::adopt(std::move(file), path, 0);
  if (!adopted) return fail(told(path, adopted.error()));
  return std::move(*adopted);
}

Result<Start> Program::start(std::span<const std::string> environment, std::string_view name) const {
  Start start;
  if (auto made = Opener::start_into(*this, start, environment, name, 0); !made) return fail(told(path_, made.error()));
  return start;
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

Result<void> judge_program(const fs::path& path, std::span<const std::string> environment) {
  const Program program = TRY(Program::open(path));
  TRY(program.start(environment, path.string()));
  return {};
}

Result<Program> find_program(std::string_view name, std::string_view search) {
  auto found = Opener::find(name, search, 0);
  if (!found) return fail(told(fs::path(std::string(name)), found.error()));
  return std::move(*found);
}

}  // namespace noxel_core::trust
