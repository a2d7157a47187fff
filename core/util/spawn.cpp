#include "util/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "util/oserror.hpp"
#include "util/pipe_read.hpp"

namespace noxel_core::spawn {
namespace {

using Clock = std::chrono::steady_clock;

// When the kernel cannot watch the child through a descriptor, how often it is asked.
constexpr int kPollMs = 15;
// Reads of one pipe per wake-up, so a child that writes without pause cannot keep `run` from
// looking at the clock and at the child.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kChunk = 65536;

// Both ends of a pipe, made close-on-exec.
struct Pipe {
  fd::Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(oserror::last());
  return Pipe{fd::Fd(fds[0]), fd::Fd(fds[1])};
}

// Connects the child's stream `target` as asked; gives our end of a pipe in `ours` and keeps
// the child's end in `theirs` until the child has started.
Result<void> connect(posix_spawn_file_actions_t& actions, const Stream& stream, int target, fd::Fd& ours,
                     fd::Fd& theirs) {
  switch (stream.kind) {
    case Stream::Kind::Null:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stream::Kind::Fd:
      posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
      return {};
    case Stream::Kind::Pipe: {
      Pipe p = TRY(make_pipe());
      if (target == 0) {
        ours = std::move(p.write);
        theirs = std::move(p.read);
      } else {
        ours = std::move(p.read);
        theirs = std::move(p.write);
      }
      posix_spawn_file_actions_adddup2(&actions, theirs.get(), target);
      return {};
    }
  }
  return {};
}

// One pipe being read: what is kept of it and whether more came than is kept.
struct Sink {
  fd::Fd* fd;
  std::size_t cap;
  std::string* kept;
  bool past = false;
  // When given, the pipe is this tail's, which keeps its last bytes instead of its first.
  pipe_read::Tail* tail = nullptr;

  bool open() const { return tail != nullptr ? tail->fd() >= 0 : fd->ok(); }
  int get() const { return tail != nullptr ? tail->fd() : fd->get(); }

  // Takes what the pipe holds now, at most a few chunks; closes it at its end.
  void take(std::vector<char>& chunk, bool stop_past_cap) {
    if (tail != nullptr) {
      tail->drain();
      return;
    }
    for (int i = 0; i < kReadsPerWake && open();) {
      ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = cap - std::min(cap, kept->size());
        kept->append(chunk.data(), std::min(room, got));
        if (got > room) {
          past = true;
          if (stop_past_cap) return;
        }
        ++i;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd->reset();  // the end of the output, or a read error
    }
  }
};

// Lists the open pipes for poll(2): their entries in `fds`, their sinks in `at`, and how many.
nfds_t watch(Sink (&sinks)[2], pollfd* fds, Sink** at) {
  nfds_t n = 0;
  for (auto& sink : sinks)
    if (sink.open()) {
      at[n] = &sink;
      fds[n++] = {sink.get(), POLLIN, 0};
    }
  return n;
}

int wait_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) kill();
    pid_ = std::exchange(other.pid_, 0);
    status_ = other.status_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) kill();
}

bool Child::ended() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  // Without reaping, so the group id stays reserved until the group is killed.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid_;
}

bool Child::signal(int signal) const { return pid_ > 0 && ::kill(-pid_, signal) == 0; }

int Child::reap() {
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? status : 0;
  pid_ = 0;
  return status_;
}

int Child::wait() {
  if (pid_ <= 0) return status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return kill();
}

int Child::kill() {
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGKILL);
  return reap();
}

namespace {

// The file actions and attributes of one start, destroyed with it.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and every signal at its default action, whatever
    // this process set up for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// posix_spawn(2) of the command's program, arguments and environment: the child's id, or the
// system's error text.
Result<pid_t> spawn_planned(const Command& command, const SpawnPlan& plan) {
  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
  if (err != 0) return fail(oserror::text(err));
  return pid;
}

}  // namespace

Result<Child> start(const Command& command) {
  SpawnPlan plan;
  Child child;
  fd::Fd theirs[3];
  TRY_VOID(connect(plan.actions, command.input, 0, child.input_, theirs[0]));
  TRY_VOID(connect(plan.actions, command.output, 1, child.output_, theirs[1]));
  TRY_VOID(connect(plan.actions, command.error, 2, child.error_, theirs[2]));
  if (!command.folder.empty()) posix_spawn_file_actions_addchdir_np(&plan.actions, command.folder.c_str());
  posix_spawnattr_setpgroup(&plan.attr, 0);
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  child.pid_ = TRY(spawn_planned(command, plan));
  return child;
}

Result<std::future<int>> start_detached(const Command& command) {
  SpawnPlan plan;
  // A pipe is refused here: nobody would read or write our end of it.
  for (const Stream* stream : {&command.input, &command.output, &command.error})
    if (stream->kind == Stream::Kind::Pipe) return fail(oserror::text(EINVAL));
  fd::Fd unused[6];
  TRY_VOID(connect(plan.actions, command.input, 0, unused[0], unused[1]));
  TRY_VOID(connect(plan.actions, command.output, 1, unused[2], unused[3]));
  TRY_VOID(connect(plan.actions, command.error, 2, unused[4], unused[5]));
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  if (!command.folder.empty()) posix_spawn_file_actions_addchdir_np(&plan.actions, command.folder.c_str());
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const pid_t pid = TRY(spawn_planned(command, plan));

  std::promise<int> ended;
  std::future<int> status_of = ended.get_future();
  std::thread([pid, ended = std::move(ended)]() mutable {
    int status = 0;
    pid_t reaped;
    do reaped = ::waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    int code = -1;
    if (reaped == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    if (reaped == pid && WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    ended.set_value(code);
  }).detach();
  return status_of;
}

bool Captured::succeeded() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<Captured> run(const Command& command, const Capture& capture) {
  Child child = TRY(start(command));
  child.input().reset();  // an empty standard input
  Captured out;
  Sink sinks[2] = {{&child.output(), capture.output_cap, &out.output}, {&child.error(), capture.error_cap, &out.error}};
  pipe_read::Tail error_tail;
  if (capture.error_last && child.error().ok()) {
    error_tail = pipe_read::Tail(std::move(child.error()), capture.error_cap);
    sinks[1].tail = &error_tail;
  }
  for (auto& sink : sinks)
    if (sink.open() && sink.tail == nullptr) ::fcntl(sink.fd->get(), F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(kChunk);
  const bool has_deadline = capture.limit.has_value();
  const auto deadline = has_deadline ? Clock::now() + *capture.limit : Clock::time_point::max();
  auto stopped = [&] { return capture.stop_past_cap && sinks[0].past; };

  // Watching the child through a descriptor wakes us the moment it ends; without one (an old
  // kernel), it is asked every few milliseconds.
  fd::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  for (;;) {
    if (!pidfd.ok() && child.ended()) break;
    if (has_deadline && Clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    pollfd fds[3];
    Sink* at[2] = {};
    nfds_t n = watch(sinks, fds, at);
    const nfds_t pid_at = n;
    if (pidfd.ok()) fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout = has_deadline ? wait_ms(deadline) : -1;
    if (!pidfd.ok()) timeout = timeout < 0 ? kPollMs : std::min(timeout, kPollMs);
    int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) {
      // Polling itself failed: the child is not watched any more, so it is ended now.
      break;
    }
    if (r <= 0) continue;
    for (nfds_t i = 0; i < pid_at; ++i)
      if (fds[i].revents) at[i]->take(chunk, capture.stop_past_cap && at[i] == &sinks[0]);
    if (stopped()) break;
    if (pidfd.ok() && fds[pid_at].revents) break;
  }

  // The child has ended, or is to be stopped: end whatever is left of its group, then take what
  // is left in the pipes.
  out.status = child.kill();
  if (!stopped()) {
    const auto until = Clock::now() + capture.grace;
    for (;;) {
      pollfd fds[2];
      Sink* at[2] = {};
      const nfds_t n = watch(sinks, fds, at);
      if (n == 0 || stopped()) break;
      int r = ::poll(fds, n, wait_ms(until));
      if (r < 0 && errno != EINTR) break;
      if (r == 0) break;  // the grace is over and nothing more came
      for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents) at[i]->take(chunk, capture.stop_past_cap && at[i] == &sinks[0]);
      if (Clock::now() >= until) break;
    }
  }
  out.output_past_cap = sinks[0].past;
  if (sinks[1].tail != nullptr) out.error = error_tail.text();
  return out;
}

}  // namespace noxel_core::spawn
