#include "util/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/oserror.hpp"
#include "util/pipe_read.hpp"
#include "util/sanitized.hpp"

// Test seam: a test program may define this function to have new processes close the
// descriptors they were not given by a later way than the first (1: by the descriptor folder's
// list, 2: every number), so that each way is tested on any kernel. It is weak and nothing in the
// shipped program defines it, so there it is never called.
extern "C" int noxel_spawn_close_way() __attribute__((weak));
// Test seam: a test program may define this function (returning nonzero) to have new processes run
// their program as a kernel without execveat(2) does, by its descriptor's name; nothing in the
// shipped program defines it.
extern "C" int noxel_spawn_without_execveat() __attribute__((weak));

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

namespace {

// The wait status of a child whose end could not be heard: exit status 255.
constexpr int kEndUnknown = 255 << 8;

}  // namespace

int Child::reap() {
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  // A child that could not be reaped here (another part of the process took its end first, or
  // SIGCHLD is ignored and the kernel reaped it) ended in a way nobody heard: never a success.
  status_ = got == pid_ ? status : kEndUnknown;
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

// The program's words and its environment, as the null-ended lists exec takes; they point into
// `words`, `args` and `environment`, which outlive them.
struct Words {
  Words(const std::vector<std::string>& words, const std::vector<std::string>& args,
        const std::vector<std::string>& environment) {
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<char*> argv;
  std::vector<char*> envp;
};

}  // namespace

namespace {

// Everything the new process needs between fork and exec, prepared beforehand: after fork only
// system calls may run there (no allocation, no lock), as in any child of a threaded program.
struct ForkPlan {
  int source[3] = {-1, -1, -1};  // what becomes standard input, output and error
  int report = -1;               // the write end of the pipe that carries a failed exec's errno
  int program = -1;              // the descriptor of the program file that was judged
  const int* scripts = nullptr;  // descriptors that stay open in the program: the scripts its
  std::size_t script_count = 0;  // interpreters read, by their descriptors' names
  const char* folder = nullptr;  // the working folder, or none
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = 0;
  fd::CloseWay close_way = fd::CloseWay::Range;
  bool by_name = false;  // run the program as a kernel without execveat does
  // A session of its own, left to run on when this process ends (an opener that hands a file to
  // the desktop); otherwise a process group of its own that ends with this process.
  bool detached = false;
  std::uint64_t most_data = 0;     // RLIMIT_DATA to set, or 0
  std::uint64_t largest_file = 0;  // RLIMIT_FSIZE to set, or 0
};

// Lowers the child's limit of `resource` to `most` (0: leaves it), never above the limit it has:
// false with errno set when the kernel refuses.
bool lower_limit(int resource, std::uint64_t most) {
  if (most == 0) return true;
  struct rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return false;
  const rlim_t wanted = static_cast<rlim_t>(most);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return true;
  limit.rlim_max = wanted;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted) limit.rlim_cur = wanted;
  return ::setrlimit(resource, &limit) == 0;
}

fd::CloseWay close_way() {
  if (noxel_spawn_close_way == nullptr) return fd::CloseWay::Range;
  switch (noxel_spawn_close_way()) {
    case 1: return fd::CloseWay::Listed;
    case 2: return fd::CloseWay::Every;
    default: return fd::CloseWay::Range;
  }
}

// In the new process: connects the streams, leads a group of its own, resets every signal, asks
// the kernel to kill it when its parent ends, and runs the program. Never returns.
[[noreturn]] void become(const ForkPlan& plan) {
  auto give_up = [&plan](int error) {
    ssize_t ignored = ::write(plan.report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  // A source below 3 could be overwritten by an earlier target: every source moves above 2 first,
  // and so does the program's descriptor.
  int moved[3];
  for (int target = 0; target < 3; ++target) {
    moved[target] = ::fcntl(plan.source[target], F_DUPFD_CLOEXEC, 3);
    if (moved[target] < 0) give_up(errno);
  }
  const int program = ::fcntl(plan.program, F_DUPFD_CLOEXEC, 3);
  if (program < 0) give_up(errno);
  for (int target = 0; target < 3; ++target)
    if (::dup2(moved[target], target) < 0) give_up(errno);
  // Kept: the report pipe (closed by the exec), the program, and the scripts on the way.
  int keep[fd::kMostKept];
  std::size_t kept = 0;
  keep[kept++] = plan.report;
  keep[kept++] = program;
  for (std::size_t i = 0; i < plan.script_count && kept < fd::kMostKept; ++i) keep[kept++] = plan.scripts[i];
  if (!fd::close_above_streams(std::span<const int>(keep, kept), plan.close_way)) give_up(errno);
  // An interpreter opens its script by its descriptor's name, so the scripts stay open in the
  // program; it gets nothing else beyond its streams.
  for (std::size_t i = 0; i < plan.script_count; ++i)
    if (::fcntl(plan.scripts[i], F_SETFD, 0) != 0) give_up(errno);
  if (plan.folder != nullptr && ::chdir(plan.folder) != 0) give_up(errno);
  if (plan.detached ? ::setsid() < 0 : ::setpgid(0, 0) != 0) give_up(errno);
  if (!lower_limit(RLIMIT_DATA, plan.most_data) || !lower_limit(RLIMIT_FSIZE, plan.largest_file)) give_up(errno);
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The kernel sends SIGKILL when the thread that forked ends: that thread lives as long as the
  // process (see Spawner). A parent that ended before this line is caught by its process id.
  if (!plan.detached) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (!plan.by_name) ::syscall(SYS_execveat, program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  // A kernel without execveat (before 3.19) runs the same file by its descriptor's name, as
  // fexecve(3) does there.
  if (plan.by_name || errno == ENOSYS) {
    char name[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (int number = program; count == 0 || number > 0; number /= 10) digits[count++] = static_cast<char>('0' + number % 10);
    char* at = name + 14;
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
    ::execve(name, plan.argv, plan.envp);
  }
  give_up(errno);
  ::_exit(127);
}

// The one thread that forks every child. The kernel's parent-death signal is tied to the thread
// that forked, not to the process: a child forked by a short-lived worker thread would be killed
// when that worker ends. This thread is never ended, so the signal comes only when the whole
// process ends, however it ends. It runs with every signal blocked, so no handler of ours can run
// in a child before the child has reset them.
class Spawner {
 public:
  // Forks `plan` on the spawner thread: the child's id, or minus the fork's errno.
  pid_t fork_child(const ForkPlan& plan) {
    std::unique_lock lock(mutex_);
    // One request at a time; each waits for the one before it to be answered.
    idle_.wait(lock, [this] { return request_ == nullptr; });
    request_ = &plan;
    answered_ = false;
    wake_.notify_all();
    idle_.wait(lock, [this] { return answered_; });
    const pid_t pid = answer_;
    request_ = nullptr;
    idle_.notify_all();
    return pid;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return request_ != nullptr && !answered_; });
      const pid_t pid = start_child(*request_);
      answer_ = pid < 0 ? -errno : pid;
      answered_ = true;
      idle_.notify_all();
    }
  }

  Spawner() {
    void* stack = ::mmap(nullptr, kGuard + kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return;
    // A page below the stack that no code may touch: a child that ran past its stack would end
    // there rather than write over memory of ours.
    (void)::mprotect(stack, kGuard, PROT_NONE);
    stack_ = static_cast<char*>(stack) + kGuard;
  }

 private:
  static int child(void* plan) { become(*static_cast<const ForkPlan*>(plan)); }

  // Starts the new process for `plan`: its id, or -1 with errno set.
  pid_t start_child(const ForkPlan& plan) {
    if constexpr (sanitized::kBuild) {
      // A sanitizer's runtime watches every stack and every interposed call of the process, and a
      // child that shares our memory would run its checks on a stack they do not know, in memory
      // they share with us: a sanitized build copies the process instead.
      const pid_t pid = ::fork();
      if (pid == 0) become(plan);
      return pid;
    }
    if (stack_ == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    // The child shares this process's memory until it runs its program, as posix_spawn's does
    // (and this thread waits until then): no page of a large program is copied or marked to be
    // copied for it.
    return ::clone(&Spawner::child, stack_ + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ForkPlan*>(&plan));
  }

  // The child's stack until it runs its program, mapped apart from the heap: it only makes system
  // calls.
  static constexpr std::size_t kStack = 64 * 1024;
  static constexpr std::size_t kGuard = 4096;
  char* stack_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  const ForkPlan* request_ = nullptr;
  bool answered_ = false;
  pid_t answer_ = 0;
};

// The spawner of this process, started on first use. A process forked from ours (a test's child,
// say) has none of our threads, so it starts one of its own; the old one is left as it is.
Spawner& spawner() {
  static std::mutex guard;
  static Spawner* current = nullptr;
  static pid_t owner = 0;
  const std::lock_guard lock(guard);
  if (current == nullptr || owner != ::getpid()) {
    // Never destroyed: the thread serves until the process ends.
    current = new Spawner();
    owner = ::getpid();
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([spawner = current] { spawner->serve(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return *current;
}

}  // namespace

namespace {

// A child being started: its streams connected as the command asks, the program opened and judged
// (or the one the caller holds), and how it starts.
struct Launch {
  fd::Fd theirs[3];
  fd::Fd null;
  std::optional<trust::Program> opened;
  trust::Start how;
  std::vector<std::string> environment;
  std::string folder;
  std::unique_ptr<Words> words;
  ForkPlan plan;
};

// Prepares `launch` for `command`; our ends of the pipes asked for go to `ours`.
Result<void> prepare(Launch& launch, const Command& command, fd::Fd* ours[3], bool detached) {
  ForkPlan& plan = launch.plan;
  const Stream* streams[3] = {&command.input, &command.output, &command.error};
  for (int target = 0; target < 3; ++target) {
    const Stream& stream = *streams[target];
    switch (stream.kind) {
      case Stream::Kind::Null:
        // Opened here rather than through fd's doors: a child is started whatever becomes of
        // the data folder.
        if (!launch.null.ok()) {
          launch.null = fd::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!launch.null.ok()) return fail(oserror::last());
        }
        plan.source[target] = launch.null.get();
        break;
      case Stream::Kind::Fd:
        plan.source[target] = stream.fd;
        break;
      case Stream::Kind::Pipe: {
        // A detached child's pipe would have nobody to read or write our end.
        if (detached) return fail(oserror::text(EINVAL));
        Pipe p = TRY(make_pipe());
        *ours[target] = std::move(target == 0 ? p.write : p.read);
        launch.theirs[target] = std::move(target == 0 ? p.read : p.write);
        plan.source[target] = launch.theirs[target].get();
        break;
      }
    }
  }
  // The program is opened and judged here, with what runs it, and the child runs those files:
  // nothing that comes to stand at their paths afterwards is run.
  const trust::Program* runs = command.held;
  if (runs == nullptr) {
    auto judged = trust::Program::open(command.program);
    if (!judged) return fail(std::move(judged.error()));
    runs = &launch.opened.emplace(std::move(*judged));
  }
  // The child finds programs by name only in folders that pass the judgement: it, and whatever it
  // or a library in it starts by name, never runs what another user put on the way.
  launch.environment = command.environment;
  for (std::string& entry : launch.environment)
    if (entry.starts_with("PATH=")) entry = "PATH=" + trust::judged_search(std::string_view(entry).substr(5));
  launch.how = TRY(runs->start(launch.environment, command.program.string()));
  plan.program = launch.how.program;
  plan.scripts = launch.how.keep.data();
  plan.script_count = launch.how.keep.size();
  if (plan.script_count + 2 > fd::kMostKept) return fail(oserror::text(ELOOP));
  launch.folder = command.folder.string();
  plan.folder = launch.folder.empty() ? nullptr : launch.folder.c_str();
  launch.words = std::make_unique<Words>(launch.how.words, command.args, launch.environment);
  plan.argv = launch.words->argv.data();
  plan.envp = launch.words->envp.data();
  plan.parent = ::getpid();
  plan.close_way = close_way();
  plan.by_name = noxel_spawn_without_execveat != nullptr && noxel_spawn_without_execveat() != 0;
  plan.detached = detached;
  plan.most_data = command.most_data;
  plan.largest_file = command.largest_file;
  return {};
}

// Forks the prepared child and waits until it runs its program: its id, or why it could not.
Result<pid_t> launch_child(Launch& launch) {
  // Tells the parent why the program could not be started; closed by a successful exec. Its end
  // lies above the three streams, which the child's own replace.
  Pipe report = TRY(make_pipe());
  if (report.write.get() < 3) {
    fd::Fd above(::fcntl(report.write.get(), F_DUPFD_CLOEXEC, 3));
    if (!above.ok()) return fail(oserror::last());
    report.write = std::move(above);
  }
  launch.plan.report = report.write.get();
  const pid_t pid = spawner().fork_child(launch.plan);
  if (pid < 0) return fail(oserror::text(-pid));
  report.write.reset();
  for (auto& end : launch.theirs) end.reset();
  int error = 0;
  ssize_t got;
  do got = ::read(report.read.get(), &error, sizeof error);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(oserror::text(error));
  }
  return pid;
}

}  // namespace

Result<Child> start(const Command& command) {
  Child child;
  Launch launch;
  fd::Fd* ours[3] = {&child.input_, &child.output_, &child.error_};
  TRY_VOID(prepare(launch, command, ours, false));
  child.pid_ = TRY(launch_child(launch));
  return child;
}

Result<std::future<int>> start_detached(const Command& command) {
  Launch launch;
  fd::Fd unused[3];
  fd::Fd* ours[3] = {&unused[0], &unused[1], &unused[2]};
  TRY_VOID(prepare(launch, command, ours, true));
  const pid_t pid = TRY(launch_child(launch));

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

bool Captured::succeeded() const { return !timed_out && !quit && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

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
    if (sink.open() && sink.tail == nullptr) (void)fd::set_blocking(sink.fd->get(), false);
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
    if (capture.quit != nullptr && capture.quit->thrown()) {
      out.quit = true;
      break;
    }
    pollfd fds[3];
    Sink* at[2] = {};
    nfds_t n = watch(sinks, fds, at);
    const nfds_t pid_at = n;
    if (pidfd.ok()) fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout = has_deadline ? wait_ms(deadline) : -1;
    if (!pidfd.ok()) timeout = timeout < 0 ? kPollMs : std::min(timeout, kPollMs);
    if (capture.quit != nullptr) {
      const int look = static_cast<int>(quitting::kLook.count());
      timeout = timeout < 0 ? look : std::min(timeout, look);
    }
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
