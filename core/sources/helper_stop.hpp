// How a helper program that reads documents from outside (the document reader, its converters,
// the recognition helper) ended when it did not end in plain success, and how that is told: a
// limit of its own ended it, it crashed, it said why it stopped (an exit status and its error
// output), it was still running at its deadline, or this side ended it for what it sent. Every such
// end goes to the application log through `tell_end`: who, on which document (by name, where the
// caller named it with `Reading`), how it ended, and the last of its error output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace noxel_core::helper_stop {

// Whether a helper ended by `signal`, having said `said` last, was ended by a limit: the
// processor-time timer and soft limit (SIGXCPU), the hard processor-time limit or this side's kill
// (SIGKILL), or an allocation past the address-space limit, which ends a helper by abort after
// saying so (the C++ library's std::bad_alloc, the PDF library's or the recognition helper's
// "Out of memory", the Markdown library's "calloc returned null pointer, aborting").
bool by_limit(int signal, std::string_view said);
// The part of `by_limit` that is the memory limit: SIGABRT after saying an allocation failed.
bool by_memory_limit(int signal, std::string_view said);
// Whether a helper that exited with `status`, having said `said`, was ended by its memory limit:
// never in the shipped build. In a sanitized build the runtime ends a helper whose allocation fails
// past the limit with a report of its own and exit status 1, instead of the abort above.
bool exit_by_limit(int status, std::string_view said);

// Where an end is told, one line at a time (the application log; by default nowhere).
using Log = std::function<void(std::string_view line)>;
void set_log(Log log);

// The most of a helper's error output that is kept, and told when it ended.
inline constexpr std::size_t kErrorTail = 4096;

// How a helper ended.
struct End {
  enum class Kind {
    Exited,    // by itself, with a status other than 0 (or 0 before it answered)
    Signal,    // by a signal: a limit of its own (`by_limit`) or a crash
    TimedOut,  // still running at its deadline, and ended by this side
    Ended,     // ended by this side for what it sent (`why`)
  };
  Kind kind = Kind::Exited;
  int number = 0;         // the exit status, or the signal
  std::string_view why;   // Ended: what it did
};

// The end a wait status tells: an exit status or a signal.
End from_status(int status);
// The end of a run that was `timed_out`, or else ended by `signal` (0 for none) or with `exit_code`.
End from_run(bool timed_out, int signal, int exit_code);

// Tells the log how the helper `who` ended on `on` (a document, or a page of one; see `document`):
//   "{who} stopped on {on}: exit status N"
//   "{who} stopped on {on}: signal N (SIGNAME)"                  (a crash)
//   "{who} reached its limits on {on}: signal N (SIGNAME)"      (`by_limit`; or exit status N,
//                                                                `exit_by_limit`)
//   "{who} was still running on {on} at its deadline and was ended"
//   "{who} was ended on {on}: {why}"
// then what it said last, a line at a time, each after "{speaker}: " (or a line saying it said
// nothing). Any value of this program's environment (of 8 bytes or more) in what it said is
// replaced first (`without_environment`): a helper may have read it where it should not have.
void tell_end(std::string_view who, std::string_view on, std::string_view speaker, const End& end,
              std::string_view said);
// The same for a helper whose end the caller judged itself (the document reader, for which neither
// this side's kill nor another hand's is a limit): `limit` says whether a limit of its own ended it.
void tell_end(std::string_view who, std::string_view on, std::string_view speaker, const End& end,
              std::string_view said, bool limit);

// Tells the log that `who` is started again for `on`, after one died while reading it:
//   "{who} is started again for {on}"
void tell_again(std::string_view who, std::string_view on);

// `said` with every value of this program's environment of 8 bytes or more replaced by
// "[environment]", and the end of one that it starts with (a tail whose start was cut off).
std::string without_environment(std::string_view said);

// The document the helpers started by this thread read, named for as long as this lives (the file
// an intake prepares, say): what `document` gives while it lives.
class Reading {
 public:
  explicit Reading(std::string_view name);
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  std::string name_;
  const std::string* before_;
};

// The name of the document this thread reads (`Reading`), or `otherwise` (a description such as
// "a .pdf document") when none is named.
std::string document(std::string_view otherwise);

}  // namespace noxel_core::helper_stop
