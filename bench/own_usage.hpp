// What a benchmark program has spent, with the reader processes it started: processor time and
// peak memory. A document is read in a reader process of its own, which may still be waiting for
// the next document when the figures are taken, so the children still running are counted beside
// those already reaped.
//
// The running children are found from this process's own threads (/proc/self/task/*/children),
// not by looking at every process of the machine, and their figures are read with plain system
// calls: the measure itself then costs a few dozen microseconds, and the time it takes is not
// counted as the program's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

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
// as if they peaked together. -1 when this process's own cannot be read.
inline long peak_kib() {
  const long own = detail::status_kib("self", "VmHWM:");
  if (own == 0) return -1;
  struct rusage reaped {};
  ::getrusage(RUSAGE_CHILDREN, &reaped);
  long total = own + reaped.ru_maxrss;
  for (const pid_t child : detail::running_children())
    total += detail::status_kib(std::to_string(child), "VmHWM:");
  return total;
}

}  // namespace fernhive_bench
