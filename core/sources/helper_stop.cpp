#include "sources/helper_stop.hpp"

#include <signal.h>
#include <string.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::helper_stop {
namespace {

std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}
Log& log_setting() {
  static Log log;
  return log;
}

}  // namespace

bool by_limit(int signal, std::string_view said) {
  if (signal == SIGXCPU || signal == SIGKILL) return true;
  if (signal != SIGABRT) return false;
  return said.find("std::bad_alloc") != std::string_view::npos || said.find("Out of memory") != std::string_view::npos;
}

void set_log(Log log) {
  std::lock_guard guard(log_lock());
  log_setting() = std::move(log);
}

void tell_crash(std::string_view who, std::string_view on, std::string_view speaker, int signal,
                std::string_view said) {
  Log log;
  {
    std::lock_guard guard(log_lock());
    log = log_setting();
  }
  if (!log) return;
  const char* name = ::sigabbrev_np(signal);
  log(fmt::format("{} stopped on {}: signal {} (SIG{})", who, on, signal, name != nullptr ? name : "?"));
  if (said.empty()) {
    log(fmt::format("{} said nothing on its error output", who));
    return;
  }
  // Its last lines (the first one kept may have lost its start), each short enough for one entry.
  constexpr std::size_t kMostLine = 240;
  while (!said.empty()) {
    std::size_t end = said.find('\n');
    std::string_view line = said.substr(0, end);
    said.remove_prefix(end == std::string_view::npos ? said.size() : end + 1);
    while (line.size() > kMostLine) {
      log(fmt::format("{}: {}", speaker, text::valid_utf8(line.substr(0, kMostLine))));
      line.remove_prefix(kMostLine);
    }
    if (!line.empty()) log(fmt::format("{}: {}", speaker, text::valid_utf8(line)));
  }
}

}  // namespace noxel_core::helper_stop
