// What a benchmark program has spent of its own: processor time and peak memory.
#pragma once

#include <time.h>

#include <fstream>
#include <string>

namespace fernhive_bench {

// The processor time of this process, user and system, in seconds.
inline double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The high-water mark of this process's memory (VmHWM) in KiB, or -1 when it cannot be read.
inline long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace fernhive_bench
