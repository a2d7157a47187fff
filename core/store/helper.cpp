#include "store/helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/oserror.hpp"

namespace noxel_core::helper {
namespace {

using namespace std::chrono_literals;

// How often a running program is asked whether it has ended.
constexpr auto kPoll = 15ms;
// How long the reader may take to see the end of the output once the program's group is gone.
// Only a process that left the group and still holds the pipe makes it wait this long.
constexpr auto kReaderGrace = 500ms;

std::string not_private(const fs::path& dir) {
  return fmt::format("{} is not a private folder, so NOXEL will not use it", dir.string());
}

// Reads the program's output on its own thread: keeps at most `keep` bytes, discards the rest,
// and stops at the end of the output or when asked to (after taking what is already there).
class Reader {
 public:
  Reader(int fd, std::size_t keep) : fd_(fd), keep_(keep) {}

  ~Reader() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Result<void> start() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return fail(oserror::last());
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
    return {};
  }

  // Waits at most `grace` for the end of the output, then stops the reader, and gives the bytes.
  std::string finish(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait_for(lock, grace, [this] { return done_; });
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    return std::move(buffer_);
  }

 private:
  void take(const char* data, std::size_t n) {
    if (buffer_.size() < keep_) buffer_.append(data, std::min(n, keep_ - buffer_.size()));
  }

  // Reads what is there without waiting, at most `chunks` reads; false at the end of the output
  // or on an error.
  bool drain(char* chunk, std::size_t size, int chunks) {
    for (int i = 0; i < chunks;) {
      ssize_t n = ::read(fd_, chunk, size);
      if (n > 0) {
        take(chunk, static_cast<std::size_t>(n));
        ++i;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
    return true;
  }

  void loop() {
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        // Asked to stop: take what the program left in the pipe (the pipe holds at most a few
        // pages), but do not wait for more.
        drain(chunk, sizeof chunk, 64);
        break;
      }
      if (fds[0].revents && !drain(chunk, sizeof chunk, 16)) break;
    }
    ::close(fd_);
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  int fd_;
  int stop_fd_ = -1;
  std::size_t keep_;
  std::string buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Kills what is left of the program's group and reaps the program. The program is not reaped
// before this, so its id cannot have been reused for another group.
int end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts the program with the pipe's write end as its standard output.
int spawn(const std::string& program, const std::vector<std::string>& args, int out_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

}  // namespace

Result<Output> run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap) {
  const std::string path = program.string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(fmt::format("{}: {}", path, oserror::last()));
  pid_t pid = 0;
  int err = spawn(path, args, pipe_fds[1], pid);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return fail(fmt::format("{}: {}", path, oserror::text(err)));
  }
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);

  const std::size_t keep = cap == SIZE_MAX ? cap : cap + 1;
  Reader reader(pipe_fds[0], keep);
  if (auto started = reader.start(); !started) {
    ::close(pipe_fds[0]);
    end_group(pid);
    return fail(started.error());
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    // Ask without reaping, so the group id stays reserved until the group is killed.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      std::string error = oserror::last();
      end_group(pid);
      reader.finish(0ms);
      return fail(error);
    }
    if (info.si_pid == pid) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
  int status = end_group(pid);

  Output out;
  out.timed_out = timed_out;
  out.success = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string buffer = reader.finish(std::chrono::duration_cast<std::chrono::milliseconds>(kReaderGrace));
  out.truncated = buffer.size() > cap;
  if (out.truncated) buffer.resize(cap);
  out.output = std::move(buffer);
  return out;
}

Result<Output> run(std::string_view program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::size_t cap) {
  return run(fs::path(program), args, limit, cap);
}

fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

Result<fs::path> private_dir(const fs::path& temp) {
  const uid_t euid = ::geteuid();
  fs::path dir = temp / fmt::format("noxel-tools-{}", euid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("{}: {}", dir.string(), oserror::last()));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(oserror::last());
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0 || st.st_uid != euid) return fail(not_private(dir));
  return dir;
}

Result<fs::path> private_dir() { return private_dir(temp_dir()); }

Result<TempFile> TempFile::create_in(const fs::path& temp, std::string_view extension, std::string_view bytes) {
  static std::atomic<std::uint32_t> counter{0};
  std::string ext;
  for (char c : extension) {
    if (ext.size() == 8) break;
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ext += c;
  }
  if (ext.empty()) ext = "bin";
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  const std::uint32_t n = counter.fetch_add(1);
  std::string name = fmt::format("in-{}-{}-{}.{}", ::getpid(), nanos, n, ext);

  fs::path dir = TRY(private_dir(temp));
  fs::path path = dir / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(oserror::last());
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      std::string error = oserror::last();
      ::close(fd);
      ::unlink(path.c_str());
      return fail(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  if (::close(fd) != 0) {
    std::string error = oserror::last();
    ::unlink(path.c_str());
    return fail(error);
  }
  return TempFile(std::move(path));
}

Result<TempFile> TempFile::create(std::string_view extension, std::string_view bytes) {
  return create_in(temp_dir(), extension, bytes);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace noxel_core::helper
