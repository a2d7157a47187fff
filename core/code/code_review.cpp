// The repository: the git runner, its creation, the configuration pin, the two questions the
// drafts ask of it (current commit, clean working tree), the current commit read from its files,
// and the turns of the code commands.
#include "code/code_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "code/code.hpp"
#include "code/code_review_internal.hpp"
#include "store/workspace.hpp"
#include "store/flow.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/spawn.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

// Test seam: a test program may define this function to be told of every git command just before
// it starts, with the folder it runs in and its first argument after the fixed settings (the git
// command's name); it may hold the command there. It is weak and nothing in the shipped program
// defines it, so there it is never called.
extern "C" void noxel_code_git_starting(const char* folder, const char* command) __attribute__((weak));
// Test seam of the same kind: told, with the repository's project folder, when a code command must
// wait for its turn because another holds it.
extern "C" void noxel_code_turn_waiting(const char* project) __attribute__((weak));

namespace noxel_core::code_review {
namespace {

constexpr const char* kGit = "/usr/bin/git";

// Enough bytes of standard error for its first 1,000 characters, however they are encoded.
constexpr std::size_t kErrorBytes = 4 * kErrorChars;

// The most a worktree's link files may hold; git writes one line of a path.
constexpr std::size_t kMaxLinkFile = 4096;

// The most of the repository's configuration and attributes files that is read for the pin: git
// writes them a few lines long.
constexpr std::size_t kMostGitSettingsBytes = fileio::kSettingsBytes;

std::vector<std::string> git_environment() {
  return {"PATH=/usr/bin:/bin", "LANG=C", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_TERMINAL_PROMPT=0"};
}

// No hooks, no file-system monitor, no attributes file of the person's, no signing, our own
// identity, and no housekeeping left running in the background once git has answered.
std::vector<std::string> git_prefix() {
  return {"-c", "core.hooksPath=/dev/null",
          "-c", "core.fsmonitor=false",
          "-c", "core.attributesFile=/dev/null",
          "-c", "commit.gpgSign=false",
          "-c", "gc.autoDetach=false",
          "-c", "user.name=" + std::string(kAuthorName),
          "-c", "user.email=" + std::string(kAuthorEmail)};
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  ec = fd::make_folders(folder);
  if (ec) return fail(oserror::failed("create", folder.string(), ec));
  return {};
}

// A small regular file read without following a link at its name; nothing when it is missing,
// is something else, or is larger than the bound.
std::optional<std::string> read_small(const fs::path& file) {
  auto opened = fd::open_nofollow(file, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  if (auto st = fd::status(opened->get()); !st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto bytes = fd::read_all(opened->get(), fd::ReadLimit{kMaxLinkFile});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// What the pin records: the SHA-256 of code/.git/config and, while code/.git/info/attributes
// exists, a line feed and the SHA-256 of that file. Repositories made here have no attributes
// file, so their pin is the configuration's hash alone; one that appears later changes the
// digest. An attributes entry that is not a readable regular file fails as a changed
// configuration.
Result<std::string> managed_digest(const fs::path& project) {
  const std::string config = TRY(fileio::read_file(layout::config(project), {kMostGitSettingsBytes}));
  std::string digest = engine::sha256_hex(config);
  const fs::path attributes = layout::attributes(project);
  auto st = fd::look(attributes);
  if (!st) {
    if (errno == ENOENT) return digest;
    return fail(std::string(say::config_changed));
  }
  if (!S_ISREG(st->st_mode)) return fail(std::string(say::config_changed));
  auto bytes = fileio::read_file(attributes, {kMostGitSettingsBytes});
  if (!bytes) return fail(std::string(say::config_changed));
  return digest + "\n" + engine::sha256_hex(*bytes);
}

}  // namespace

Result<std::string> run_as_git(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                               const std::vector<std::string>& environment) {
  spawn::Command command{program, args, environment, folder, spawn::Stream::null(), spawn::Stream::pipe(),
                         spawn::Stream::pipe()};
  spawn::Capture capture;
  capture.output_cap = kMaxGitOutput;
  capture.stop_past_cap = true;
  capture.error_cap = kErrorBytes;
  auto ran = spawn::run(command, capture);
  if (!ran) return fail(std::string(say::git_unavailable) + ran.error());
  if (ran->output_past_cap) return fail(std::string(say::output_too_big));
  if (!ran->succeeded())
    return fail(std::string(say::git_failed) + text::cut(text::valid_utf8(ran->error), kErrorChars));
  if (!text::is_valid_utf8(ran->output)) return fail(std::string(say::output_not_utf8));
  return std::move(ran->output);
}

Result<std::string> unpinned_git(const fs::path& folder, const std::vector<std::string>& args) {
  if (noxel_code_git_starting) noxel_code_git_starting(folder.c_str(), args.empty() ? "" : args.front().c_str());
  std::vector<std::string> all = git_prefix();
  all.insert(all.end(), args.begin(), args.end());
  return run_as_git(kGit, all, folder, git_environment());
}

Result<std::string> git(const fs::path& project, const std::vector<std::string>& args) {
  TRY_VOID(trusted(project));
  return unpinned_git(layout::code(project), args);
}

Result<void> worktree_linked(const fs::path& project, std::string_view task) {
  if (!valid_task(task)) return fail(std::string(say::bad_task));
  const std::string unlinked(say::worktree_unlinked);
  auto resolved = fd::real_path(layout::git_dir(project));
  if (!resolved) return fail(unlinked);
  const fs::path admin = *resolved / "worktrees" / std::string(task);
  auto link = read_small(layout::task(project, task) / ".git");
  if (!link || *link != "gitdir: " + admin.string() + "\n") return fail(unlinked);
  auto common = read_small(admin / "commondir");
  if (!common || *common != "../..\n") return fail(unlinked);
  return {};
}

Result<std::string> worktree_git(const fs::path& project, std::string_view task, const std::vector<std::string>& args) {
  TRY_VOID(trusted(project));
  TRY_VOID(worktree_linked(project, task));
  return unpinned_git(layout::task(project, task), args);
}

Result<void> initialize(const fs::path& project) {
  if (fd::look(layout::pin(project))) return clean(project);
  const fs::path code = layout::code(project);
  if (auto st = fd::look(code); st && S_ISLNK(st->st_mode)) return fail(std::string(say::linked_code));
  if (fd::status(code / ".git")) {
    // Git metadata without a pin is the person's checkout, never adopted, unless this program
    // began the repository there and was ended before it pinned it: then its half-made metadata
    // goes (the code's own files stay) and the repository is made again.
    if (!fd::look(layout::begun(project))) return fail(std::string(say::existing_git));
    TRY_VOID(staging::remove_tree(code / ".git"));
  }

  TRY_VOID(make_folders(code));
  const fs::path empty_template = layout::empty_template(project);
  TRY_VOID(make_folders(empty_template));
  if (!text::is_valid_utf8(empty_template.native())) return fail(std::string(say::template_not_utf8));

  // The pin does not exist yet: these are the only commands that run without it, on the
  // repository this call makes. What a kill leaves of it until the pin is written is known as
  // the program's own by the record written first.
  TRY_VOID(workspace::write_atomic(layout::begun(project), "begun\n"));
  // A step that fails takes away what this call made of the repository, and the record with it, so
  // the record outlives only a kill (what a person puts in `code` later is never taken for it).
  const auto made = [&]() -> Result<void> {
    TRY(unpinned_git(code, {"init", "--quiet", "--template", empty_template.string()}));
    const code::FileList listed = TRY(code::files(project));
    for (const auto& file : listed) TRY(unpinned_git(code, {"add", "--force", "--", file.path}));
    TRY(unpinned_git(code, {"commit", "--quiet", "--allow-empty", "--no-gpg-sign", "-m", std::string(say::first_commit)}));
    const std::string digest = TRY(managed_digest(project));
    return workspace::write_atomic(layout::pin(project), digest);
  }();
  if (!made) {
    if (staging::remove_tree(code / ".git")) (void)fd::remove_file(layout::begun(project));
    return made;
  }
  if (auto gone = fd::remove_file(layout::begun(project)); !gone && errno != ENOENT)
    return fail(oserror::failed("remove", layout::begun(project).string(), gone.error()));
  return clean(project);
}

Result<void> trusted(const fs::path& project) {
  auto pinned = fileio::read_file(layout::pin(project), {fileio::kSettingsBytes});
  if (!pinned || !text::is_valid_utf8(*pinned)) return fail(std::string(say::not_managed));
  const std::string digest = TRY(managed_digest(project));
  if (digest != *pinned) return fail(std::string(say::config_changed));
  return {};
}

Result<std::string> head(const fs::path& project) {
  const std::string out = TRY(git(project, {"rev-parse", "HEAD"}));
  return std::string(text::trim(out));
}

namespace {

// The most of one loose ref that is read: git writes it as one line.
constexpr std::size_t kMostRefBytes = 65'536;
// The most of packed-refs that is read: a line per ref, and a repository made here has few.
constexpr std::size_t kMostPackedRefsBytes = 4u << 20;
// How many names HEAD may lead through before a commit id, as git allows.
constexpr int kMostRefNames = 5;
// The hexadecimal digits of a commit id (the repositories made here use SHA-1).
constexpr std::size_t kIdDigits = 40;

// White space as git counts it.
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The commit id at the start of `text` in lower case, where 40 hexadecimal digits stand there
// followed by the end or white space.
std::optional<std::string> leading_id(std::string_view text) {
  if (text.size() < kIdDigits) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < kIdDigits; ++i) {
    if (!hex(text[i])) return std::nullopt;
    id += static_cast<char>(text[i] >= 'A' && text[i] <= 'F' ? text[i] - 'A' + 'a' : text[i]);
  }
  if (text.size() > kIdDigits && !git_space(text[kIdDigits])) return std::nullopt;
  return id;
}

// Whether `name` is a ref name below refs/ that git accepts: no empty part, no part that begins
// with "." or ends with ".lock", no "..", no "@{", no control character, space or any of ~^:?*[\,
// and no "/" or "." at the end.
bool valid_ref_name(std::string_view name) {
  if (!name.starts_with("refs/") || name.ends_with('/') || name.ends_with('.')) return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

// What one ref's place holds: a commit id, or the name of the next ref.
struct RefValue {
  std::optional<std::string> id;
  std::string next;
};

// The ref `name` in packed-refs: its commit id, or none when it is not there (nor the file).
// Fails on a file git would refuse: a line that is not "{id} {name}", "^{id}" or the header, or
// a last line without its line feed.
Result<std::optional<std::string>> packed_ref(const folder::Folder& git_dir, std::string_view name) {
  const std::string broken = std::string(say::unreadable_ref) + "packed-refs";
  auto look = git_dir.look("packed-refs");
  if (!look) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(broken);
  }
  auto bytes = git_dir.read("packed-refs", fd::ReadLimit{kMostPackedRefsBytes});
  if (!bytes) return fail(broken);
  const std::string_view text = *bytes;
  if (!text.empty() && text.back() != '\n') return fail(broken);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# pack-refs with:")) continue;
    if (line.starts_with('^')) {
      if (!leading_id(line.substr(1)) || line.size() != kIdDigits + 1) return fail(broken);
      continue;
    }
    if (line.size() < kIdDigits + 2 || line[kIdDigits] != ' ') return fail(broken);
    auto id = leading_id(line);
    if (!id) return fail(broken);
    if (line.substr(kIdDigits + 1) == name) return std::optional<std::string>(std::move(*id));
  }
  return std::optional<std::string>();
}

// What the ref `name` holds, read as git reads it: a loose file at its place in the git folder (a
// link there that names a ref counts as that name), or else its line in packed-refs.
Result<RefValue> read_ref(const folder::Folder& git_dir, const std::string& name) {
  const std::string unnamed = std::string(say::unreadable_ref) + name;
  auto st = git_dir.look(name);
  if (!st && errno != ENOENT) return fail(unnamed);
  if (!st || S_ISDIR(st->st_mode)) {
    auto packed = TRY(packed_ref(git_dir, name));
    if (!packed) return fail(unnamed);
    return RefValue{std::move(*packed), {}};
  }
  if (S_ISLNK(st->st_mode)) {
    auto target = git_dir.link_target(name);
    if (!target || !valid_ref_name(*target)) return fail(unnamed);
    return RefValue{std::nullopt, std::move(*target)};
  }
  if (!S_ISREG(st->st_mode)) return fail(unnamed);
  auto bytes = git_dir.read(name, fd::ReadLimit{kMostRefBytes});
  if (!bytes) return fail(unnamed);
  std::string_view text = *bytes;
  while (!text.empty() && git_space(text.back())) text.remove_suffix(1);
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && git_space(text.front())) text.remove_prefix(1);
    return RefValue{std::nullopt, std::string(text)};
  }
  auto id = leading_id(text);
  if (!id) return fail(unnamed);
  return RefValue{std::move(*id), {}};
}

}  // namespace

Result<std::string> read_head(const fs::path& project) {
  TRY_VOID(trusted(project));
  const folder::Folder git_dir = TRY(folder::Folder::open(layout::git_dir(project)));
  std::string name = "HEAD";
  for (int read = 0; read < kMostRefNames; ++read) {
    RefValue value = TRY(read_ref(git_dir, name));
    if (value.id) return std::move(*value.id);
    if (!valid_ref_name(value.next)) return fail(std::string(say::unreadable_ref) + name);
    name = std::move(value.next);
  }
  return fail(std::string(say::unreadable_ref) + name);
}

Result<void> clean(const fs::path& project) {
  const std::string out = TRY(git(project, {"status", "--porcelain", "--untracked-files=all", "--ignored=matching"}));
  if (!out.empty()) return fail(std::string(say::unreviewed));
  return {};
}

// The repositories whose turn is held, and those whose holder left by an exception.
struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string> held;
  std::set<std::string> broken;
};

Turns& turns() {
  static Turns shared;
  return shared;
}

namespace {

// The name a repository's turn is held under: its project folder, written one way.
std::string turn_name(const fs::path& project) {
  fs::path normal = project.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  return normal.string();
}

// The repositories whose turn this thread holds.
thread_local std::set<std::string> held_here;

}  // namespace

Turn::Turn(const fs::path& project) : repository_(turn_name(project)), failures_(std::uncaught_exceptions()) {
  if (held_here.contains(repository_)) {
    inner_ = true;
    return;
  }
  Turns& all = turns();
  std::unique_lock hold(all.mutex);
  if (all.held.contains(repository_) && noxel_code_turn_waiting) noxel_code_turn_waiting(repository_.c_str());
  all.freed.wait(hold, [&] { return !all.held.contains(repository_); });
  if (all.broken.contains(repository_)) throw std::runtime_error(std::string(kCodeLock));
  all.held.insert(repository_);
  held_here.insert(repository_);
}

Turn::~Turn() {
  if (inner_) return;
  held_here.erase(repository_);
  Turns& all = turns();
  {
    std::lock_guard hold(all.mutex);
    all.held.erase(repository_);
    if (std::uncaught_exceptions() > failures_) all.broken.insert(repository_);
  }
  all.freed.notify_all();
}

Locked holding(flow::Studio& studio) {
  return [&studio](const StudioStep& step) { return step(studio); };
}

bool valid_task(std::string_view task) {
  if (task.empty() || task.size() > 64) return false;
  for (char c : task) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> path(const fs::path& project, std::string_view task) {
  if (!valid_task(task)) return fail(std::string(say::bad_task));
  return layout::drafts(project) / (std::string(task) + ".json");
}

}  // namespace noxel_core::code_review
