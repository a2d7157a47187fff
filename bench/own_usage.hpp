// What a benchmark program has spent, with the reader processes it started: processor time and
// peak memory. A document is read in a reader process of its own, which may still be waiting for
// the next document when the figures are taken, so the children still running are counted beside
// those already reaped.
//
// The running children are found from this process's own threads (/proc/self/task/*/children),
// not by looking at every process of the machine, and their figures are read with plain system
// calls: the measure itself then costs a few dozen microseconds, and the time it takes is not
// counted as the program's.
//
// The program and a reader map many of the same shared libraries (the C and C++ libraries, the PDF
// library, ICU), and a page of a library that both have resident is one page of the machine's
// memory. Each process's high-water mark counts it, so the peak of the two counts such pages once:
// the pages resident in both (the same physical page, told from /proc/<pid>/pagemap, which gives
// page frame numbers to root only) are taken off the sum. Where the frames cannot be read, nothing
// is taken off, and the peak is the plain sum. `peak_kib_each` gives the plain sum anyway.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fernhive_bench {

namespace detail {

// The whole of a small /proc file, or "" when it cannot be read.
inline std::string small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The process ids of the children of this process that still run (or wait to be reaped).
inline std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  const std::string self = std::to_string(::getpid());
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string listed = small_file("/proc/" + self + "/task/" + task->d_name + "/children");
    const char* at = listed.c_str();
    for (char* end = nullptr;; at = end) {
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(tasks);
  return out;
}

// A field of /proc/<pid>/status in KiB, 0 when it is not there.
inline long status_kib(const std::string& process, std::string_view field) {
  const std::string status = small_file("/proc/" + process + "/status");
  const std::size_t at = status.find(field);
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + field.size(), nullptr, 10);
}

// The processor time of a running process so far, in seconds: the run time of each of its
// threads in nanoseconds (/proc/<pid>/task/<tid>/schedstat), not the clock ticks of its stat
// file, which are counted in hundredths of a second.
inline double process_cpu(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(process.c_str());
  if (tasks == nullptr) return 0;
  double total = 0;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    total += std::strtod(small_file(process + "/" + task->d_name + "/schedstat").c_str(), nullptr) / 1e9;
  }
  ::closedir(tasks);
  return total;
}

// The page frames this process or `pid` has resident in its mappings of files (a library's code
// and data as read, never the anonymous memory of a heap), sorted; empty when they cannot be read.
inline std::vector<std::uint64_t> resident_file_frames(const std::string& pid) {
  std::vector<std::uint64_t> frames;
  const std::string maps = small_file("/proc/" + pid + "/maps");
  const int pagemap = ::open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return frames;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> entries;
  for (std::size_t at = 0; at < maps.size();) {
    std::size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    // "start-end perms offset dev inode path": a mapping of a file has an inode other than 0.
    char* rest = nullptr;
    const std::uint64_t start = std::strtoull(line.c_str(), &rest, 16);
    const std::uint64_t stop = std::strtoull(rest + 1, &rest, 16);
    unsigned long inode = 0;
    char perms[8] = {}, dev[16] = {};
    unsigned long long offset = 0;
    if (std::sscanf(rest, " %7s %llx %15s %lu", perms, &offset, dev, &inode) != 4 || inode == 0) continue;
    const std::uint64_t first = start / static_cast<std::uint64_t>(page);
    const std::uint64_t count = (stop - start) / static_cast<std::uint64_t>(page);
    entries.resize(count);
    const ssize_t got = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                                static_cast<off_t>(first * sizeof(std::uint64_t)));
    if (got <= 0) continue;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(std::uint64_t); ++i) {
      // Bit 63: present; bits 0-54: the frame (0 for a reader that is not root).
      const std::uint64_t frame = entries[i] & ((std::uint64_t{1} << 55) - 1);
      if ((entries[i] >> 63) != 0 && frame != 0) frames.push_back(frame);
    }
  }
  ::close(pagemap);
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// The KiB of file pages both `a` and `b` have resident: the same physical pages.
inline long shared_kib(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::size_t both = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) ++i;
    else if (b[j] < a[i]) ++j;
    else ++both, ++i, ++j;
  }
  return static_cast<long>(both * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024);
}

}  // namespace detail

// The processor time of this process, its reaped children and those still running, user and
// system, in seconds.
inline double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  double total = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  struct rusage reaped {};
  ::getrusage(RUSAGE_CHILDREN, &reaped);
  total += static_cast<double>(reaped.ru_utime.tv_sec + reaped.ru_stime.tv_sec) +
           static_cast<double>(reaped.ru_utime.tv_usec + reaped.ru_stime.tv_usec) / 1e6;
  for (const pid_t child : detail::running_children()) total += detail::process_cpu(child);
  return total;
}

// The high-water mark of this process's memory (VmHWM) in KiB, plus that of the largest reaped
// child and of each child still running: what the program and its readers held at most, counted
// as if they peaked together, the pages of libraries both map counted in each. -1 when this
// process's own cannot be read.
inline long peak_kib_each() {
  const long own = detail::status_kib("self", "VmHWM:");
  if (own == 0) return -1;
  struct rusage reaped {};
  ::getrusage(RUSAGE_CHILDREN, &reaped);
  long total = own + reaped.ru_maxrss;
  for (const pid_t child : detail::running_children())
    total += detail::status_kib(std::to_string(child), "VmHWM:");
  return total;
}

// The same with each page of a file that this process and a running child both have resident
// counted once (each child's shared pages are taken off its own peak): what the machine pays for
// them. The pages shared now stand for those shared at the peak; a library's pages, once read in,
// stay resident in both.
inline long peak_kib() {
  long total = peak_kib_each();
  if (total < 0) return total;
  const std::vector<pid_t> children = detail::running_children();
  if (children.empty()) return total;
  const std::vector<std::uint64_t> own = detail::resident_file_frames("self");
  for (const pid_t child : children) total -= detail::shared_kib(own, detail::resident_file_frames(std::to_string(child)));
  return total;
}

}  // namespace fernhive_bench
