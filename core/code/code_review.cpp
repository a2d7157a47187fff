// The repository: the git runner, its creation, the configuration pin and the two questions the
// drafts ask of it (current commit, clean working tree).
#include "code/code_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "code/code.hpp"
#include "code/code_review_internal.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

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
  if (fd::status(code / ".git")) return fail(std::string(say::existing_git));
  if (auto st = fd::look(code); st && S_ISLNK(st->st_mode)) return fail(std::string(say::linked_code));

  TRY_VOID(make_folders(code));
  const fs::path empty_template = layout::empty_template(project);
  TRY_VOID(make_folders(empty_template));
  if (!text::is_valid_utf8(empty_template.native())) return fail(std::string(say::template_not_utf8));

  // The pin does not exist yet: these are the only commands that run without it, on the
  // repository this call has just made.
  TRY(unpinned_git(code, {"init", "--quiet", "--template", empty_template.string()}));
  const code::FileList listed = TRY(code::files(project));
  for (const auto& file : listed) TRY(unpinned_git(code, {"add", "--force", "--", file.path}));
  TRY(unpinned_git(code, {"commit", "--quiet", "--allow-empty", "--no-gpg-sign", "-m", std::string(say::first_commit)}));

  const std::string digest = TRY(managed_digest(project));
  TRY_VOID(workspace::write_atomic(layout::pin(project), digest));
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

Result<void> clean(const fs::path& project) {
  const std::string out = TRY(git(project, {"status", "--porcelain", "--untracked-files=all", "--ignored=matching"}));
  if (!out.empty()) return fail(std::string(say::unreviewed));
  return {};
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
