#include "util/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace noxel_core::sandbox {
namespace {

// Landlock's kernel interface, written out here: the headers of older systems lack the newer
// rights, and these numbers are the kernel's stable interface.
constexpr int kLandlockVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
constexpr int kRulePathBeneath = 1;  // LANDLOCK_RULE_PATH_BENEATH
constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
// Every right of the first version (execute to make-symlink), then those added later.
constexpr std::uint64_t kFirstRights = (1ull << 13) - 1;
constexpr std::uint64_t kRefer = 1ull << 13;     // version 2
constexpr std::uint64_t kTruncate = 1ull << 14;  // version 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;  // version 5
constexpr std::uint64_t kTcpBind = 1ull << 0;    // version 4, network rights
constexpr std::uint64_t kTcpConnect = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ull << 0;  // version 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;

struct RulesetAttr {
  std::uint64_t handled_fs;
  std::uint64_t handled_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed;
  std::int32_t parent_fd;
};

long landlock_create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// The rights a kernel of this Landlock version handles, and the size of the ruleset it reads.
std::uint64_t handled_rights(long version) {
  std::uint64_t rights = kFirstRights;
  if (version >= 2) rights |= kRefer;
  if (version >= 3) rights |= kTruncate;
  if (version >= 5) rights |= kIoctlDev;
  return rights;
}

Result<void> allow_beneath(int ruleset, const char* path, std::uint64_t allowed) {
  fd::Fd place(::open(path, O_PATH | O_CLOEXEC));
  if (!place.ok()) return fail(oserror::failed("open", path, oserror::last()));
  const PathBeneathAttr rule{allowed, place.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0)
    return fail(oserror::failed("allow", path, oserror::last()));
  return {};
}

// Reading and running the system's files beneath /usr, the null device, and reading `readable`
// (when not empty); nothing else of the file system (and, where the kernel can, no TCP and no
// signals or abstract sockets outside).
Result<bool> restrict_file_system(const std::string& readable) {
  const long version = landlock_create_ruleset(nullptr, 0, kLandlockVersion);
  if (version < 1) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return fail(oserror::failed("start", "the file system rules", oserror::last()));
  }
  RulesetAttr attr{handled_rights(version), 0, 0};
  std::size_t size = sizeof(std::uint64_t);
  if (version >= 4) {
    attr.handled_net = kTcpBind | kTcpConnect;
    size = 2 * sizeof(std::uint64_t);
  }
  if (version >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof(RulesetAttr);
  }
  fd::Fd ruleset(static_cast<int>(landlock_create_ruleset(&attr, size, 0)));
  if (!ruleset.ok()) return fail(oserror::failed("make", "the file system rules", oserror::last()));
  TRY_VOID(allow_beneath(ruleset.get(), "/usr", kReadFile | kReadDir | kExecute));
  std::uint64_t device = kReadFile | kWriteFile;
  if (version >= 3) device |= kTruncate;
  TRY_VOID(allow_beneath(ruleset.get(), "/dev/null", device));
  if (!readable.empty()) TRY_VOID(allow_beneath(ruleset.get(), readable.c_str(), kReadFile));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return fail(oserror::failed("apply", "the file system rules", oserror::last()));
  return true;
}

// No socket can be made (so nothing can reach the network), and no other system call numbering
// (32-bit or x32) can be used to get around that.
Result<void> forbid_sockets() {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
  };
  struct sock_fprog program {
    static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter
  };
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    return fail(oserror::failed("apply", "the system call filter", oserror::last()));
  return {};
#else
  return fail(std::string("the system call filter is written for x86-64 only"));
#endif
}

Result<void> set_limit(int resource, rlim_t soft, rlim_t hard) {
  const struct rlimit limit {
    soft, hard
  };
  if (::setrlimit(resource, &limit) != 0) return fail(oserror::failed("set", "a resource limit", oserror::last()));
  return {};
}

// Sets the soft limit, never above the hard one the process was started with (which it keeps: a
// stricter limit from whoever started the program stays in force).
Result<void> set_soft_limit(int resource, rlim_t soft) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0) return fail(oserror::failed("read", "a resource limit", oserror::last()));
  return set_limit(resource, limit.rlim_max == RLIM_INFINITY ? soft : std::min(soft, limit.rlim_max), limit.rlim_max);
}

// The process's own size file (/proc/self/statm), opened before the file system rules close
// /proc to it.
int statm = -1;

std::size_t read_address_space() {
  char text[64];
  const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long pages = 0;
  if (std::sscanf(text, "%lu", &pages) != 1) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The address space the process held when it last counted (`recount`: once started, before any
// document, and after loading a library), and where its heap ended then; what the heap has grown
// since is added for each document, without reading the size file again. (Large blocks mapped
// apart from the heap are given back when a document is done.)
std::size_t counted_address_space = 0;
void* counted_heap_end = nullptr;

std::size_t address_space_now() {
  const auto grown = static_cast<char*>(::sbrk(0)) - static_cast<char*>(counted_heap_end);
  return counted_address_space + static_cast<std::size_t>(std::max<std::ptrdiff_t>(grown, 0));
}

timer_t cpu_timer{};
bool cpu_timer_made = false;

}  // namespace

std::chrono::microseconds cpu_used() {
  struct timespec used {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::nanoseconds(used.tv_nsec));
}

Result<Entered> enter(const Confinement& confinement) {
  ::close_range(3, ~0u, 0);
  TRY_VOID(set_limit(RLIMIT_CORE, 0, 0));
  TRY_VOID(set_limit(RLIMIT_FSIZE, 0, 0));
  TRY_VOID(set_soft_limit(RLIMIT_NOFILE, confinement.open_files));
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  TRY_VOID(set_limit(RLIMIT_NOFILE, files.rlim_cur, files.rlim_cur));
  statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  TRY_VOID(recount());
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail(oserror::failed("set", "no new privileges", oserror::last()));
  Entered entered;
  entered.file_system = TRY(restrict_file_system(confinement.readable));
  TRY_VOID(forbid_sockets());
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &cpu_timer) != 0)
    return fail(oserror::failed("make", "the processor-time timer", oserror::last()));
  cpu_timer_made = true;
  return entered;
}

Result<void> limit_work(std::chrono::milliseconds cpu, std::size_t memory) {
  if (!cpu_timer_made) return fail(std::string("the processor-time timer is not made"));
  const auto until = cpu_used() + std::chrono::duration_cast<std::chrono::microseconds>(cpu);
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(cpu.count() / 1000);
  when.it_value.tv_nsec = static_cast<long>((cpu.count() % 1000) * 1'000'000);
  if (::timer_settime(cpu_timer, 0, &when, nullptr) != 0)
    return fail(oserror::failed("set", "the processor-time timer", oserror::last()));
  // The kernel's own limit, in whole seconds, a little after the timer. The hard values stay as they
  // were: the next document raises the soft ones again, and a process may never raise a hard one.
  const auto seconds = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(until).count());
  TRY_VOID(set_soft_limit(RLIMIT_CPU, seconds + 1));
  TRY_VOID(set_soft_limit(RLIMIT_AS, address_space_now() + memory));
  return {};
}

Result<void> recount() {
  const std::size_t held = read_address_space();
  if (held == 0) return fail(oserror::failed("read", "/proc/self/statm", oserror::last()));
  counted_address_space = held;
  counted_heap_end = ::sbrk(0);
  return {};
}

}  // namespace noxel_core::sandbox
