// The repository: the git runner, its creation, the configuration pin and the two questions the
// drafts ask of it (current commit, clean working tree).
#include "code/code_review.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "code/code.hpp"
#include "code/code_review_internal.hpp"
#include "store/workspace.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGit = "/usr/bin/git";

// Enough bytes of standard error for its first 1,000 characters, however they are encoded.
constexpr std::size_t kErrorBytes = 4 * kErrorChars;

// How long the output may take to end once git's group is gone. Only a process that left the
// group and still holds a pipe makes the runner wait this long.
constexpr auto kDrainGrace = 500ms;

// When the kernel cannot watch the child through a descriptor, how often it is asked.
constexpr int kPollMs = 20;

std::vector<std::string> git_environment() {
  return {"PATH=/usr/bin:/bin", "LANG=C", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_TERMINAL_PROMPT=0"};
}

std::vector<std::string> git_prefix() {
  return {"-c", "core.hooksPath=/dev/null",
          "-c", "core.fsmonitor=false",
          "-c", "core.attributesFile=/dev/null",
          "-c", "commit.gpgSign=false",
          "-c", "user.name=" + std::string(kAuthorName),
          "-c", "user.email=" + std::string(kAuthorEmail)};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the program in a process group of its own, with standard input empty and the two pipes
// as its outputs. Gives 0 or the error number.
int spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
          const std::vector<std::string>& environment, int out_fd, int err_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string name = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int err = ::posix_spawn(&pid, name.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

// The two outputs of a running child.
struct Capture {
  int out = -1;
  int err = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool over = false;  // standard output passed the limit

  ~Capture() {
    close_fd(out);
    close_fd(err);
  }

  // Reads what is there without waiting; closes a pipe at its end.
  void read_out() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n > 0) {
        const std::size_t room = kMaxGitOutput + 1 - stdout_bytes.size();
        stdout_bytes.append(chunk, std::min(room, static_cast<std::size_t>(n)));
        if (stdout_bytes.size() > kMaxGitOutput) {
          over = true;
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) close_fd(out);
      return;
    }
  }

  void read_err() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(err, chunk, sizeof chunk);
      if (n > 0) {
        if (stderr_bytes.size() < kErrorBytes)
          stderr_bytes.append(chunk, std::min(kErrorBytes - stderr_bytes.size(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) close_fd(err);
      return;
    }
  }
};

bool exited(pid_t pid) {
  siginfo_t info{};
  // Without reaping, so the group id stays reserved until the group is killed.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// Reads both outputs until the child ends or its output passes the limit.
void follow(Capture& capture, pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1, pid_at = -1;
    if (capture.out >= 0) fds[out_at = static_cast<int>(n++)] = {capture.out, POLLIN, 0};
    if (capture.err >= 0) fds[err_at = static_cast<int>(n++)] = {capture.err, POLLIN, 0};
    if (pidfd >= 0) fds[pid_at = static_cast<int>(n++)] = {pidfd, POLLIN, 0};
    int r = ::poll(fds, n, pidfd >= 0 ? -1 : kPollMs);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      if (out_at >= 0 && fds[out_at].revents) capture.read_out();
      if (capture.over) break;
      if (err_at >= 0 && fds[err_at].revents) capture.read_err();
      if (pid_at >= 0 && fds[pid_at].revents) break;
    }
    if (pidfd < 0 && exited(pid)) break;
  }
  if (pidfd >= 0) ::close(pidfd);
}

// After the group is gone: takes what is left in the pipes, waiting a short while at most.
void drain(Capture& capture) {
  const auto until = std::chrono::steady_clock::now() + kDrainGrace;
  while ((capture.out >= 0 || capture.err >= 0) && !capture.over) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd fds[2];
    nfds_t n = 0;
    int out_at = -1, err_at = -1;
    if (capture.out >= 0) fds[out_at = static_cast<int>(n++)] = {capture.out, POLLIN, 0};
    if (capture.err >= 0) fds[err_at = static_cast<int>(n++)] = {capture.err, POLLIN, 0};
    int r = ::poll(fds, n, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      if (out_at >= 0 && fds[out_at].revents) capture.read_out();
      if (err_at >= 0 && fds[err_at].revents) capture.read_err();
    }
  }
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(oserror::text(ec));
  return {};
}

}  // namespace

Result<std::string> run_as_git(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                               const std::vector<std::string>& environment) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::string(say::git_unavailable) + oserror::last());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::string error = oserror::last();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(std::string(say::git_unavailable) + error);
  }
  Capture capture;
  capture.out = out_pipe[0];
  capture.err = err_pipe[0];
  pid_t pid = 0;
  int err = spawn(program, args, folder, environment, out_pipe[1], err_pipe[1], pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (err != 0) return fail(std::string(say::git_unavailable) + oserror::text(err));
  ::fcntl(capture.out, F_SETFL, O_NONBLOCK);
  ::fcntl(capture.err, F_SETFL, O_NONBLOCK);

  follow(capture, pid);
  // The child has ended, or is to be stopped: end whatever is left of its group. It is reaped
  // only afterwards, so its id cannot name another group yet.
  ::kill(-pid, SIGKILL);
  drain(capture);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (capture.over) return fail(std::string(say::output_too_big));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(std::string(say::git_failed) + text::cut(text::valid_utf8(capture.stderr_bytes), kErrorChars));
  if (!text::is_valid_utf8(capture.stdout_bytes)) return fail(std::string(say::output_not_utf8));
  return std::move(capture.stdout_bytes);
}

Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = git_prefix();
  all.insert(all.end(), args.begin(), args.end());
  return run_as_git(kGit, all, folder, git_environment());
}

Result<void> initialize(const fs::path& project) {
  struct stat st;
  if (::lstat(layout::pin(project).c_str(), &st) == 0) return clean(project);
  const fs::path code = layout::code(project);
  if (::stat((code / ".git").c_str(), &st) == 0) return fail(std::string(say::existing_git));
  if (::lstat(code.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(std::string(say::linked_code));

  TRY_VOID(make_folders(code));
  const fs::path empty_template = layout::empty_template(project);
  TRY_VOID(make_folders(empty_template));
  if (!text::is_valid_utf8(empty_template.native())) return fail(std::string(say::template_not_utf8));

  TRY(git(code, {"init", "--quiet", "--template", empty_template.string()}));
  const code::FileList listed = TRY(code::files(project));
  for (const auto& file : listed) TRY(git(code, {"add", "--force", "--", file.path}));
  TRY(git(code, {"commit", "--quiet", "--allow-empty", "--no-gpg-sign", "-m", std::string(say::first_commit)}));

  const std::string config = TRY(fileio::read_file(layout::config(project)));
  TRY_VOID(workspace::write_atomic(layout::pin(project), engine::sha256_hex(config)));
  return clean(project);
}

Result<void> trusted(const fs::path& project) {
  auto pinned = fileio::read_file(layout::pin(project));
  if (!pinned || !text::is_valid_utf8(*pinned)) return fail(std::string(say::not_managed));
  const std::string config = TRY(fileio::read_file(layout::config(project)));
  if (engine::sha256_hex(config) != *pinned) return fail(std::string(say::config_changed));
  return {};
}

Result<std::string> head(const fs::path& project) {
  TRY_VOID(trusted(project));
  const std::string out = TRY(git(layout::code(project), {"rev-parse", "HEAD"}));
  return std::string(text::trim(out));
}

Result<void> clean(const fs::path& project) {
  TRY_VOID(trusted(project));
  const std::string out =
      TRY(git(layout::code(project), {"status", "--porcelain", "--untracked-files=all", "--ignored=matching"}));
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
