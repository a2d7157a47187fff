// What a benchmark program has spent, with the reader processes it started: processor time and
// peak memory. A document is read in a reader process of its own, which may still be waiting for
// the next document when the figures are taken, so the children still running are counted from
// /proc beside those already reaped.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fernhive_bench {

namespace detail {

// The children of this process that still run: their /proc folders.
inline std::vector<std::filesystem::path> running_children() {
  std::vector<std::filesystem::path> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state, parent;
    if (rest >> state >> parent && parent == self) out.push_back(entry.path());
  }
  return out;
}

inline long status_kib(const std::filesystem::path& process, std::string_view field) {
  std::ifstream status(process / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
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
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& child : detail::running_children()) {
    std::ifstream stat(child / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field && fields.size() < 13;) fields.push_back(field);
    if (fields.size() == 13) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

// The high-water mark of this process's memory (VmHWM) in KiB, plus that of the largest reaped
// child and of each child still running: what the program and its readers held at most, counted
// as if they peaked together. -1 when this process's own cannot be read.
inline long peak_kib() {
  const long own = detail::status_kib("/proc/self", "VmHWM:");
  if (own == 0) return -1;
  struct rusage reaped {};
  ::getrusage(RUSAGE_CHILDREN, &reaped);
  long total = own + reaped.ru_maxrss;
  for (const auto& child : detail::running_children()) total += detail::status_kib(child, "VmHWM:");
  return total;
}

}  // namespace fernhive_bench
