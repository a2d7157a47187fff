/*
 * Keeps the latest report of what a helper entered and puts it into words. `parse` takes the
 * report from a line, `heard` stores it and logs the sentence from `told` when it changed, and
 * `last` and `missing` answer from that stored value under the same lock.
 */
#include "sources/helper_entered.hpp"

#include <utility>

#include <fmt/format.h>

namespace noxel_core::helper_entered {

std::string told(std::string_view who, const sandbox::Entered& entered) {
  constexpr std::string_view kRules = "Landlock's file rules";
  constexpr std::string_view kView = "a file system view of its own (user, mount, IPC and network namespaces)";
  if (entered.file_system && entered.own_view)
    return fmt::format("{} keeps your files out with {} and {}", who, kRules, kView);
  if (entered.file_system) return fmt::format("{} keeps your files out with {}, without {}", who, kRules, kView);
  if (entered.own_view) return fmt::format("{} keeps your files out with {}, without {}", who, kView, kRules);
  return *sandbox::missing_layers(entered);
}

void Heard::set_log(Log log) {
  std::lock_guard guard(lock_);
  log_ = std::move(log);
}

void Heard::heard(std::string_view who, const sandbox::Entered& entered) {
  Log log;
  {
    std::lock_guard guard(lock_);
    // `who` is not compared: another helper with an equal report adds no line.
    if (last_ == entered) return;
    last_ = entered;
    log = log_;
  }
  // Called on a copy with the lock released, so a log that calls `missing` does not deadlock.
  if (log) log(told(who, entered));
}

std::optional<sandbox::Entered> Heard::last() const {
  std::lock_guard guard(lock_);
  return last_;
}

std::optional<std::string> Heard::missing() const {
  std::lock_guard guard(lock_);
  if (!last_) return std::nullopt;
  return sandbox::missing_layers(*last_);
}

Heard& shared() {
  // Never destroyed: helpers may be heard on any thread until the program ends.
  static Heard* heard = new Heard;
  return *heard;
}

std::optional<sandbox::Entered> parse(std::string_view line) {
  // One line feed goes; a second stays and reaches parse_report.
  if (line.ends_with('\n')) line.remove_suffix(1);
  return sandbox::parse_report(line);
}

}  // namespace noxel_core::helper_entered
