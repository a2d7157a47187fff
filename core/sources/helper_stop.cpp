/*
 * Turns the way a helper ended into log lines. `from_status` and `from_run` reduce a wait status
 * or a finished run to an `End`, the limit checks tell a limit from other ends, and `tell_end`
 * logs a first line followed by the helper's cleaned error output. The log is shared by all
 * threads behind one mutex, while the document named by `Reading` belongs to a single thread.
 */
#include "sources/helper_stop.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/sanitized.hpp"
#include "util/text.hpp"

namespace noxel_core::helper_stop {
namespace {

// Made on first use, so `set_log` also works from another file's static initialiser.
std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}
Log& log_setting() {
  static Log log;
  return log;
}

// The document this thread's helpers read, while a Reading names one.
thread_local const std::string* reading = nullptr;

// The values of the environment that are long enough to be told apart from ordinary words.
constexpr std::size_t kLeastValue = 8;
constexpr std::string_view kHidden = "[environment]";

std::string signal_text(int signal) {
  const char* name = ::sigabbrev_np(signal);
  // sigabbrev_np gives the name without "SIG", and null for a number it does not know, which reads
  // "SIG?".
  return fmt::format("signal {} (SIG{})", signal, name != nullptr ? name : "?");
}

}  // namespace

bool by_limit(int signal, std::string_view said) {
  return signal == SIGXCPU || signal == SIGKILL || by_memory_limit(signal, said);
}

bool by_memory_limit(int signal, std::string_view said) {
  // An abort may also be a failed assertion, so the signal counts only together with one of these
  // messages.
  if (signal != SIGABRT) return false;
  return said.find("std::bad_alloc") != std::string_view::npos || said.find("Out of memory") != std::string_view::npos ||
         said.find("returned null pointer, aborting") != std::string_view::npos;
}

bool exit_by_limit(int status, std::string_view said) {
  if constexpr (!sanitized::kBuild) return false;
  // Status 1 is an ordinary failure too, so the runtime's own words must be there as well.
  return status == 1 && (said.find("Sanitizer: allocator is out of memory") != std::string_view::npos ||
                         said.find("ERROR: Failed to mmap") != std::string_view::npos);
}

void set_log(Log log) {
  std::lock_guard guard(log_lock());
  log_setting() = std::move(log);
}

End from_status(int status) {
  if (WIFSIGNALED(status)) return End{End::Kind::Signal, WTERMSIG(status), {}};
  // A status that is neither an exit nor a death by signal, such as a stopped child's, reads as
  // exit status 0.
  return End{End::Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : 0, {}};
}

End from_run(bool timed_out, int signal, int exit_code) {
  // The deadline is tested first: a run ended there can carry SIGKILL too, which would otherwise
  // be told as a signal.
  if (timed_out) return End{End::Kind::TimedOut, 0, {}};
  if (signal != 0) return End{End::Kind::Signal, signal, {}};
  return End{End::Kind::Exited, exit_code, {}};
}

void tell_again(std::string_view who, std::string_view on) {
  Log log;
  {
    std::lock_guard guard(log_lock());
    log = log_setting();
  }
  if (log) log(fmt::format("{} is started again for {}", who, on));
}

std::string without_environment(std::string_view said) {
  std::string out(said);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view value = variable.substr(equals + 1);
    if (value.size() < kLeastValue) continue;
    // The search goes on after the inserted text, so a value such as "environment", found within
    // the replacement itself, cannot loop forever.
    for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + kHidden.size()))
      out.replace(at, value.size(), kHidden);
    // What was kept may start inside a value: the end of it that the text starts with.
    for (std::size_t from = 1; value.size() - from >= kLeastValue; ++from)
      if (out.starts_with(value.substr(from))) {
        out.replace(0, value.size() - from, kHidden);
        break;
      }
  }
  return out;
}

void tell_end(std::string_view who, std::string_view on, std::string_view speaker, const End& end,
              std::string_view said) {
  // Kinds other than Signal take the exit check, but its answer is used for Exited alone.
  tell_end(who, on, speaker, end, said,
           end.kind == End::Kind::Signal ? by_limit(end.number, said) : exit_by_limit(end.number, said));
}

void tell_end(std::string_view who, std::string_view on, std::string_view speaker, const End& end,
              std::string_view said, bool limit) {
  Log log;
  {
    std::lock_guard guard(log_lock());
    // The copy lets the lines be logged without holding the lock, so the log may itself call
    // `set_log`.
    log = log_setting();
  }
  if (!log) return;
  switch (end.kind) {
    case End::Kind::Exited:
      log(limit ? fmt::format("{} reached its limits on {}: exit status {}", who, on, end.number)
              : fmt::format("{} stopped on {}: exit status {}", who, on, end.number));
      break;
    case End::Kind::Signal:
      log(limit ? fmt::format("{} reached its limits on {}: {}", who, on, signal_text(end.number))
              : fmt::format("{} stopped on {}: {}", who, on, signal_text(end.number)));
      break;
    case End::Kind::TimedOut:
      log(fmt::format("{} was still running on {} at its deadline and was ended", who, on));
      break;
    case End::Kind::Ended: log(fmt::format("{} was ended on {}: {}", who, on, end.why)); break;
  }
  if (said.empty()) {
    log(fmt::format("{} said nothing on its error output", who));
    return;
  }
  // Values are replaced before the text is cut up: one that starts after 235 bytes of a line would
  // be split by the 240-byte cut and no longer match.
  const std::string told = without_environment(said);
  std::string_view rest = told;
  // Its last lines (the first one kept may have lost its start), each short enough for one entry.
  constexpr std::size_t kMostLine = 240;
  while (!rest.empty()) {
    std::size_t end_of_line = rest.find('\n');
    std::string_view line = rest.substr(0, end_of_line);
    rest.remove_prefix(end_of_line == std::string_view::npos ? rest.size() : end_of_line + 1);
    // 500 bytes become pieces of 240, 240 and 20. A cut can fall inside a character, so each piece
    // goes through valid_utf8.
    while (line.size() > kMostLine) {
      log(fmt::format("{}: {}", speaker, text::valid_utf8(line.substr(0, kMostLine))));
      line.remove_prefix(kMostLine);
    }
    if (!line.empty()) log(fmt::format("{}: {}", speaker, text::valid_utf8(line)));
  }
}

// `reading` points into this object, so nested ones must end in reverse order, on the thread that
// made them.
Reading::Reading(std::string_view name) : name_(name), before_(reading) { reading = &name_; }
Reading::~Reading() { reading = before_; }

std::string document(std::string_view otherwise) {
  return reading != nullptr ? *reading : std::string(otherwise);
}

}  // namespace noxel_core::helper_stop
