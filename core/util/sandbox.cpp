#include "util/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/sanitized.hpp"

namespace noxel_core::sandbox {
namespace {

// ---- Landlock ----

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

// Where a process names its own descriptors.
constexpr const char* kOwnDescriptors = "/proc/self/fd";

// Reading and running the system's files beneath /usr, the null device, reading `readable` and
// running `program` (when not empty); nothing else of the file system (and, where the kernel
// can, no TCP and no signals or abstract sockets outside). False where the kernel has no Landlock.
Result<bool> restrict_file_system(const std::string& readable, const std::string& program) {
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
  if (!program.empty()) TRY_VOID(allow_beneath(ruleset.get(), program.c_str(), kReadFile | kExecute));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return fail(oserror::failed("apply", "the file system rules", oserror::last()));
  return true;
}

// ---- A view of the file system of its own ----

// The top-level names of the system's programs and libraries: kept (as folders bound read-only,
// or as the links they are on a merged /usr), so that libraries load and programs run as before.
constexpr const char* kSystemNames[] = {"usr", "lib", "lib64", "lib32", "libx32", "bin", "sbin"};

bool is_folder(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> write_file(const char* path, const char* text) {
  fd::Fd file(::open(path, O_WRONLY | O_CLOEXEC));
  if (!file.ok()) return fail(oserror::failed("open", path, oserror::last()));
  const auto length = static_cast<ssize_t>(std::strlen(text));
  if (::write(file.get(), text, static_cast<std::size_t>(length)) != length)
    return fail(oserror::failed("write", path, oserror::last()));
  return {};
}

// Binds `from` at `to`, read-only, keeping the flags the kernel will not let a namespace drop.
Result<void> bind_read_only(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return fail(oserror::failed("bind", from, oserror::last()));
  struct statvfs held {};
  if (::statvfs(to.c_str(), &held) != 0) return fail(oserror::failed("look at", to, oserror::last()));
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV;
  if (held.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (held.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (held.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (held.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (::mount(nullptr, to.c_str(), nullptr, flags, nullptr) != 0)
    return fail(oserror::failed("make read-only", to, oserror::last()));
  return {};
}

// Makes the folders of `path` (absolute) beneath `root`, then an empty file (or a folder) at it, to
// bind over.
Result<void> make_place(const std::string& root, const std::string& path, bool as_folder = false) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = root + path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail(oserror::failed("make", folder, oserror::last()));
  }
  const std::string file = root + path;
  if (as_folder) {
    if (::mkdir(file.c_str(), 0755) != 0) return fail(oserror::failed("make", file, oserror::last()));
    return {};
  }
  fd::Fd made(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!made.ok() && errno != EEXIST && errno != EISDIR) return fail(oserror::failed("make", file, oserror::last()));
  return {};
}

// Whether `path` lies beneath one of the system folders already in the view.
bool in_system_folders(const std::string& path) {
  for (const char* name : kSystemNames) {
    const std::string top = std::string("/") + name + "/";
    if (path.starts_with(top)) return true;
  }
  return false;
}

// Where the new root is put together: a folder every system has, covered by a file system in
// memory (within the new mount namespace only).
const char* staging_folder() {
  for (const char* candidate : {"/tmp", "/mnt", "/run", "/var", "/dev"})
    if (is_folder(candidate)) return candidate;
  return nullptr;
}

// Puts the process in new user, mount, IPC and network namespaces, and makes its root a file
// system in memory that holds only the system's folders (read-only), the null device, and the
// named files. False where the kernel gives an unprivileged process no such namespaces (or lets
// it make them but not mount in them, or bind what the view needs); an error only where the root
// was changed and the old one could not be let go.
Result<bool> make_own_view(const std::vector<std::string>& files, bool own_descriptors) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0) return false;
  // The same user and group inside as outside; no group may be dropped to reach a file. The kernel
  // gives the files that say so to root while the process is not dumpable (and root is no one in
  // the new namespace until they are written): the process is dumpable for these few writes, before
  // it holds anything of a document, and is not again.
  const bool undumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
  if (undumpable) (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  (void)write_file("/proc/self/setgroups", "deny");
  char map[64];
  std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
  (void)write_file("/proc/self/uid_map", map);
  std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
  (void)write_file("/proc/self/gid_map", map);
  if (undumpable && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(oserror::failed("close", "the process's memory to other processes", oserror::last()));
  // Nothing mounted here reaches the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const char* staging = staging_folder();
  if (staging == nullptr) return false;
  // What the view shows is held open first: the file system in memory may cover where it lies.
  struct Shown {
    std::string path;
    fd::Fd held;
    bool folder = false;
    std::string link;
  };
  std::vector<Shown> shown;
  for (const char* name : kSystemNames) {
    Shown one{std::string("/") + name, fd::Fd(), false, {}};
    struct stat st {};
    if (::lstat(one.path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(one.path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      one.link.assign(target, static_cast<std::size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
      one.folder = true;
    } else {
      continue;
    }
    shown.push_back(std::move(one));
  }
  shown.push_back(Shown{"/dev/null", fd::Fd(), false, {}});
  for (const std::string& file : files)
    if (!file.empty() && !in_system_folders(file)) shown.push_back(Shown{file, fd::Fd(), false, {}});
  // The process's own descriptor folder names only what the process holds (a converter's document
  // on its standard input, say); Landlock does not govern those files, so only the view need show it.
  if (own_descriptors) shown.push_back(Shown{kOwnDescriptors, fd::Fd(), true, {}});
  for (Shown& one : shown) {
    if (!one.link.empty()) continue;
    one.held = fd::Fd(::open(one.path.c_str(), O_PATH | O_CLOEXEC));
    if (!one.held.ok()) return fail(oserror::failed("open", one.path, oserror::last()));
  }
  const auto source = [](const Shown& one) { return "/proc/self/fd/" + std::to_string(one.held.get()); };

  if (::mount("tmpfs", staging, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,nr_inodes=256,mode=0755") != 0)
    return false;
  const std::string root = staging;
  // A view that cannot be put together (a security module refusing a mount, say) is let go
  // whole, and the process keeps the file system it had.
  const auto put_together = [&]() -> Result<void> {
    for (const Shown& one : shown) {
      const std::string to = root + one.path;
      if (!one.link.empty()) {
        if (::symlink(one.link.c_str(), to.c_str()) != 0) return fail(oserror::failed("link", to, oserror::last()));
      } else if (one.folder) {
        TRY_VOID(make_place(root, one.path, true));
        TRY_VOID(bind_read_only(source(one), to));
      } else if (one.path == "/dev/null") {
        TRY_VOID(make_place(root, one.path));
        if (::mount(source(one).c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
          return fail(oserror::failed("bind", one.path, oserror::last()));
      } else {
        TRY_VOID(make_place(root, one.path));
        TRY_VOID(bind_read_only(source(one), to));
      }
    }
    return {};
  };
  if (!put_together()) {
    (void)::umount2(staging, MNT_DETACH);
    return false;
  }
  // The new root; the old one is let go (or, where it cannot be, left where nothing can reach it).
  if (::chdir(staging) != 0) return fail(oserror::failed("enter", staging, oserror::last()));
  if (::syscall(SYS_pivot_root, ".", ".") == 0) {
    if (::umount2(".", MNT_DETACH) != 0) return fail(oserror::failed("let go of", "the old root", oserror::last()));
  } else if (::chroot(".") != 0) {
    return fail(oserror::failed("enter", "the new root", oserror::last()));
  }
  if (::chdir("/") != 0) return fail(oserror::failed("enter", "/", oserror::last()));
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail(oserror::failed("make read-only", "the new root", oserror::last()));
  return true;
}

// ---- The allow list of system calls ----

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low half of each argument first");

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the system call filter knows x86-64 and AArch64"
#endif

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kAbsent = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kEnd = SECCOMP_RET_KILL_PROCESS;

// The calls a reader makes that need no look at their arguments: reading what it holds, memory,
// threads' housekeeping, time and waiting, signals to itself (the handlers and masks), and the
// channel's messages on the descriptors it was given.
constexpr long kPlainCalls[] = {
    SYS_read, SYS_readv, SYS_pread64, SYS_preadv, SYS_preadv2, SYS_write, SYS_writev, SYS_lseek,
    SYS_close, SYS_close_range, SYS_dup, SYS_dup3, SYS_fstat, SYS_newfstatat, SYS_statx,
    SYS_statfs, SYS_fstatfs, SYS_faccessat, SYS_faccessat2, SYS_readlinkat, SYS_getdents64, SYS_getcwd,
    SYS_fadvise64, SYS_readahead, SYS_umask,
    SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect, SYS_madvise, SYS_mincore, SYS_brk, SYS_membarrier,
    SYS_futex, SYS_set_robust_list, SYS_rseq, SYS_set_tid_address, SYS_exit, SYS_exit_group,
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_rt_sigtimedwait, SYS_sigaltstack,
    SYS_restart_syscall,
    SYS_nanosleep, SYS_clock_nanosleep, SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_getrandom,
    SYS_uname, SYS_sysinfo, SYS_getpid, SYS_gettid, SYS_getppid, SYS_getuid, SYS_geteuid, SYS_getgid,
    SYS_getegid, SYS_getresuid, SYS_getresgid, SYS_getgroups, SYS_getpgid, SYS_getcpu,
    SYS_sched_getaffinity, SYS_sched_yield, SYS_sched_getparam, SYS_sched_getscheduler,
    SYS_sched_get_priority_max, SYS_sched_get_priority_min, SYS_getrusage, SYS_times, SYS_getitimer,
    SYS_setitimer, SYS_timer_create, SYS_timer_settime, SYS_timer_gettime, SYS_timer_getoverrun, SYS_timer_delete,
    SYS_ppoll, SYS_pselect6, SYS_recvmsg, SYS_sendmsg, SYS_recvfrom, SYS_sendto, SYS_shutdown,
    SYS_getrlimit,
#if defined(__x86_64__)
    SYS_stat, SYS_lstat, SYS_access, SYS_readlink, SYS_getdents, SYS_dup2, SYS_poll, SYS_select, SYS_time,
    SYS_arch_prctl, SYS_getpgrp,
#endif
};

// Builds the filter program: the architecture is checked first, then each call in turn (a few
// dozen comparisons, each a few nanoseconds), and what no rule names is refused.
class Program {
 public:
  Program() {
    load(offsetof(struct seccomp_data, arch));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, kEnd));
    load(offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
    // The x32 numbering reaches the same kernel entries under other numbers.
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, kEnd));
#endif
  }

  void answer(long call, std::uint32_t action) { rule(call, {BPF_STMT(BPF_RET | BPF_K, action)}); }

  // Allowed when the low half of argument `arg` is one of `values`; otherwise `otherwise`.
  void allow_when_one_of(long call, int arg, std::initializer_list<std::uint32_t> values,
                         std::uint32_t otherwise = kRefuse) {
    std::vector<sock_filter> body = {low(arg)};
    const auto n = static_cast<std::uint8_t>(values.size());
    std::uint8_t i = 0;
    for (const std::uint32_t value : values) {
      const auto to_allow = static_cast<std::uint8_t>(n - i++);
      body.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, to_allow, 0));
    }
    body.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    rule(call, body);
  }

  // Allowed when none of `bits` is set in the low half of argument `arg`.
  void allow_when_clear(long call, int arg, std::uint32_t bits) {
    rule(call, {low(arg), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1), BPF_STMT(BPF_RET | BPF_K, kRefuse),
                BPF_STMT(BPF_RET | BPF_K, kAllow)});
  }

  // Allowed when every one of `bits` is set in the low half of argument `arg`.
  void allow_when_set(long call, int arg, std::uint32_t bits) {
    rule(call, {low(arg), BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, bits, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, kRefuse), BPF_STMT(BPF_RET | BPF_K, kAllow)});
  }

  // Allowed when argument `arg` is exactly `value` (all 64 bits); otherwise the process ends.
  void allow_when_exactly(long call, int arg, std::uint64_t value) {
    rule(call, {low(arg), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(value), 0, 3),
                high(arg), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(value >> 32), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, kAllow), BPF_STMT(BPF_RET | BPF_K, kEnd)});
  }

  Result<void> apply() {
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
    if (code_.size() > BPF_MAXINSNS) return fail(std::string("the system call filter is too long"));
    struct sock_fprog program {
      static_cast<unsigned short>(code_.size()), code_.data()
    };
    // Every thread of the process gets the filter (the recognition helper's libraries may have
    // started some by then).
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
      return fail(oserror::failed("apply", "the system call filter", oserror::last()));
    return {};
  }

 private:
  void load(std::size_t offset) {
    code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
  }
  static sock_filter low(int arg) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) + 8 * arg));
  }
  static sock_filter high(int arg) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                    static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) + 8 * arg + 4));
  }
  // The body runs when the call is `call` (and always ends in a return); other calls skip it with
  // the call's number still loaded.
  void rule(long call, const std::vector<sock_filter>& body) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0,
                             static_cast<std::uint8_t>(body.size())));
    code_.insert(code_.end(), body.begin(), body.end());
  }

  std::vector<sock_filter> code_;
};

// An open that could make, write or empty a file.
constexpr std::uint32_t kWritingOpen = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// The allow list. `pid` is the process's own (signals go nowhere else); `program_path` is where the
// one program it may run is named (0 for none).
Result<void> allow_only_reading(pid_t pid, std::uint64_t program_path) {
  Program program;
  for (const long call : kPlainCalls) program.answer(call, kAllow);
  const auto self = static_cast<std::uint32_t>(pid);
  // Files: opened to read only.
  program.allow_when_clear(SYS_openat, 2, kWritingOpen);
#if defined(__x86_64__)
  program.allow_when_clear(SYS_open, 1, kWritingOpen);
#endif
  // openat2 keeps its flags where the filter cannot see them; the C library falls back to openat.
  program.answer(SYS_openat2, kAbsent);
  // Threads, never a process: clone only with CLONE_THREAD (which the kernel allows only with a
  // shared address space and signal handlers); clone3 keeps its flags where the filter cannot
  // see them, and the C library falls back to clone when it is absent.
  program.allow_when_set(SYS_clone, 0, CLONE_THREAD);
  program.answer(SYS_clone3, kAbsent);
  // Signals to itself only.
  program.allow_when_one_of(SYS_kill, 0, {self});
  program.allow_when_one_of(SYS_tgkill, 0, {self});
  program.allow_when_one_of(SYS_rt_sigqueueinfo, 0, {self});
  program.allow_when_one_of(SYS_rt_tgsigqueueinfo, 0, {self});
  // Its own limits (0 is itself): read, and set within the hard values, which hold.
  program.allow_when_one_of(SYS_prlimit64, 0, {0, self});
  program.answer(SYS_setrlimit, kAllow);
  // Descriptor flags, duplicates and locks; never a signal sent to another process when a
  // descriptor is ready (F_SETOWN, F_SETSIG), nor a lease or a folder watch.
  program.allow_when_one_of(SYS_fcntl, 1,
                            {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_SETLK, F_SETLKW,
                             F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW, F_GET_SEALS, F_GETPIPE_SZ});
  // Whether a descriptor is a terminal, and what a channel holds; never a terminal's input
  // (TIOCSTI) nor a device's other controls.
  program.allow_when_one_of(SYS_ioctl, 1, {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX});
  // The thread's name and the process's state (read); no other process control.
  program.allow_when_one_of(SYS_prctl, 0, {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_SET_VMA});
  // The one program, run once: its name is held at an address only this process knew, which
  // the program it becomes cannot read back; any other attempt ends the process.
  if (program_path != 0)
    program.allow_when_exactly(SYS_execve, 0, program_path);
  else
    program.answer(SYS_execve, kEnd);
  program.answer(SYS_execveat, kEnd);
  if constexpr (sanitized::kBuild) {
    // A sanitized build's runtime asks whether memory is readable by writing it into a pipe of its
    // own (the undefined-behaviour checks of every virtual call do); the shipped program never
    // makes a pipe.
    program.answer(SYS_pipe2, kAllow);
#if defined(__x86_64__)
    program.answer(SYS_pipe, kAllow);
#endif
  }
  return program.apply();
}

// ---- Privileges ----

// Gives up every capability, for good: a process started by root (or holding all of them in its
// own user namespace) could otherwise raise its hard limits or pass over file permissions, and the
// program it runs gains none either.
Result<void> drop_capabilities() {
  for (int capability = 0; capability < 64; ++capability) (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  (void)::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  struct __user_cap_header_struct header {
    _LINUX_CAPABILITY_VERSION_3, 0
  };
  struct __user_cap_data_struct none[2] {};
  if (::syscall(SYS_capset, &header, none) != 0) return fail(oserror::failed("give up", "privileges", oserror::last()));
  return {};
}

// ---- Limits ----

Result<void> set_limit(int resource, rlim_t soft, rlim_t hard) {
  const struct rlimit limit {
    soft, hard
  };
  if (::setrlimit(resource, &limit) != 0) return fail(oserror::failed("set", "a resource limit", oserror::last()));
  return {};
}

// Sets the soft limit, never above the hard one (which a process may not raise).
Result<void> set_soft_limit(int resource, rlim_t soft) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0) return fail(oserror::failed("read", "a resource limit", oserror::last()));
  return set_limit(resource, limit.rlim_max == RLIM_INFINITY ? soft : std::min(soft, limit.rlim_max), limit.rlim_max);
}

// Lowers the hard limit to `hard` (a stricter one from whoever started the program stays), and the
// soft one with it where it was above.
Result<void> set_hard_limit(int resource, rlim_t hard) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0) return fail(oserror::failed("read", "a resource limit", oserror::last()));
  if (limit.rlim_max != RLIM_INFINITY) hard = std::min(hard, limit.rlim_max);
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? hard : std::min(limit.rlim_cur, hard);
  return set_limit(resource, soft, hard);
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

// The hard ceilings set on entering: processor seconds, and bytes of address space.
rlim_t cpu_ceiling = RLIM_INFINITY;
rlim_t memory_ceiling = RLIM_INFINITY;

// The soft processor-time limit for work that may run until `until`: a second after the timer, and
// at least a second below the hard ceiling, so that SIGXCPU always comes before the kernel's kill.
constexpr rlim_t kCpuSlackSeconds = 2;

rlim_t cpu_seconds_until(std::chrono::microseconds until) {
  return static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(until).count()) + 1;
}

// Where the one program the process may run is named: a page of its own at an address drawn at
// random, read-only once written. The filter lets execve through only with this address as the
// program's name; the program it becomes has another address space, and a name at this address
// only by guessing it, once.
const char* program_name = nullptr;

Result<const char*> hold_program_name(const std::string& path) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (path.size() + 1 > page) return fail(std::string("the program's name is too long"));
  std::uint64_t draw = 0;
  if (::getrandom(&draw, sizeof draw, 0) != sizeof draw) return fail(oserror::failed("draw", "an address", oserror::last()));
  // Somewhere in the lower 64 TiB, page-aligned: about 34 bits to guess.
  void* hint = reinterpret_cast<void*>((draw & ((std::uint64_t{1} << 46) - 1) & ~std::uint64_t{page - 1}) |
                                       (std::uint64_t{1} << 32));
  void* place = ::mmap(hint, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (place == MAP_FAILED) place = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (place == MAP_FAILED) return fail(oserror::failed("hold", "the program's name", oserror::last()));
  std::memcpy(place, path.c_str(), path.size() + 1);
  if (::mprotect(place, page, PROT_READ) != 0) return fail(oserror::failed("hold", "the program's name", oserror::last()));
  return static_cast<const char*>(place);
}

}  // namespace

std::chrono::microseconds cpu_used() {
  struct timespec used {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::nanoseconds(used.tv_nsec));
}

Result<Entered> enter(const Confinement& confinement) {
  // What started the process gives it only its three streams; whatever else it holds (a program
  // that did not close what it had) is let go before anything is read.
  if (!fd::close_above_streams(-1))
    return fail(oserror::failed("close", "the descriptors it was not given", oserror::last()));
  statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  std::string program;
  if (!confinement.program.empty()) {
    char* resolved = ::realpath(confinement.program.c_str(), nullptr);
    if (resolved == nullptr) return fail(oserror::failed("find", confinement.program, oserror::last()));
    program = resolved;
    std::free(resolved);
    program_name = TRY(hold_program_name(program));
  }
  Entered entered;
  if (!confinement.withheld.namespaces) entered.own_view = TRY(make_own_view({confinement.readable, program}, confinement.own_descriptors));

  TRY_VOID(set_limit(RLIMIT_CORE, 0, 0));
  TRY_VOID(set_limit(RLIMIT_FSIZE, 0, 0));
  TRY_VOID(set_soft_limit(RLIMIT_NOFILE, confinement.open_files));
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  TRY_VOID(set_limit(RLIMIT_NOFILE, limit.rlim_cur, limit.rlim_cur));
  // The process count is the user's, across all their programs, and counts threads: a value low
  // enough to stop a fork would stop the libraries' threads too, or the person's own programs'
  // count would decide. The filter stops new processes; the limit only stays where it is.
  ::getrlimit(RLIMIT_NPROC, &limit);
  TRY_VOID(set_limit(RLIMIT_NPROC, limit.rlim_cur, limit.rlim_cur));
  TRY_VOID(recount());
  const auto cpu_hard = static_cast<rlim_t>(
      std::chrono::ceil<std::chrono::seconds>(cpu_used() + confinement.most_cpu).count() + kCpuSlackSeconds);
  TRY_VOID(set_hard_limit(RLIMIT_CPU, cpu_hard));
  TRY_VOID(set_hard_limit(RLIMIT_AS, counted_address_space + confinement.most_memory));
  ::getrlimit(RLIMIT_CPU, &limit);
  cpu_ceiling = limit.rlim_max;
  ::getrlimit(RLIMIT_AS, &limit);
  memory_ceiling = limit.rlim_max;

  TRY_VOID(drop_capabilities());
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail(oserror::failed("set", "no new privileges", oserror::last()));
  if (!confinement.withheld.landlock) entered.file_system = TRY(restrict_file_system(confinement.readable, program));
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &cpu_timer) != 0)
    return fail(oserror::failed("make", "the processor-time timer", oserror::last()));
  cpu_timer_made = true;
  TRY_VOID(allow_only_reading(::getpid(), reinterpret_cast<std::uintptr_t>(program_name)));
  return entered;
}

Result<void> run(char* const argv[], char* const environment[]) {
  if (program_name == nullptr) return fail(std::string("the confinement names no program to run"));
  char* no_environment[] = {nullptr};
  ::execve(program_name, argv, environment != nullptr ? environment : no_environment);
  return fail(oserror::failed("run", program_name, oserror::last()));
}

bool has_room(std::chrono::milliseconds cpu, std::size_t memory) {
  const rlim_t soft = cpu_seconds_until(cpu_used() + std::chrono::duration_cast<std::chrono::microseconds>(cpu));
  if (cpu_ceiling != RLIM_INFINITY && soft + 1 > cpu_ceiling) return false;
  return memory_ceiling == RLIM_INFINITY || address_space_now() + memory <= memory_ceiling;
}

Result<void> limit_work(std::chrono::milliseconds cpu, std::size_t memory) {
  if (!cpu_timer_made) return fail(std::string("the processor-time timer is not made"));
  const auto until = cpu_used() + std::chrono::duration_cast<std::chrono::microseconds>(cpu);
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(cpu.count() / 1000);
  when.it_value.tv_nsec = static_cast<long>((cpu.count() % 1000) * 1'000'000);
  if (::timer_settime(cpu_timer, 0, &when, nullptr) != 0)
    return fail(oserror::failed("set", "the processor-time timer", oserror::last()));
  // The kernel's own limit, in whole seconds, a little after the timer; the hard values stay as
  // `enter` set them (the next document raises the soft ones again beneath them).
  rlim_t seconds = cpu_seconds_until(until);
  if (cpu_ceiling != RLIM_INFINITY && cpu_ceiling > 0) seconds = std::min(seconds, cpu_ceiling - 1);
  TRY_VOID(set_soft_limit(RLIMIT_CPU, seconds));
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

std::optional<std::string> missing_layers(const Entered& entered) {
  if (entered.file_system || entered.own_view) return std::nullopt;
  return std::string(
      "Fernhive's document reader runs without a layer that keeps your files out: this computer's kernel gave it "
      "neither Landlock nor a file system view of its own. A hostile document could make it read your files or "
      "the memory of your other programs (not Fernhive's); it still cannot change a file or another program, "
      "start a program or reach the network, and works within its limits.");
}

std::string report(const Entered& entered) {
  return fmt::format("confined landlock={} view={}", entered.file_system ? 1 : 0, entered.own_view ? 1 : 0);
}

std::optional<Entered> parse_report(std::string_view line) {
  for (const bool file_system : {false, true})
    for (const bool own_view : {false, true})
      if (line == report(Entered{file_system, own_view})) return Entered{file_system, own_view};
  return std::nullopt;
}

Result<void> make_undumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(oserror::failed("close", "the process's memory to other processes", oserror::last()));
  return {};
}

}  // namespace noxel_core::sandbox
