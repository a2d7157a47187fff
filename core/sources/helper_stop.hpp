// How a helper program that reads documents from outside (the document reader, the recognition
// helper) and was ended by a signal is judged and told: a limit of its own ended it, or it
// crashed; a crash goes to the application log with the signal and the last of its error output.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace noxel_core::helper_stop {

// Whether a helper ended by `signal`, having said `said` last, was ended by a limit: the
// processor-time timer and soft limit (SIGXCPU), the hard processor-time limit or this side's kill
// (SIGKILL), or an allocation past the address-space limit, which ends a helper by abort after
// saying so (the C++ library's std::bad_alloc, the PDF library's or the recognition helper's
// "Out of memory").
bool by_limit(int signal, std::string_view said);

// Where a crash is told, one line at a time (the application log; by default nowhere). A limit
// that ends a helper is not told there: the person's sentence says it all.
using Log = std::function<void(std::string_view line)>;
void set_log(Log log);

// The most of a helper's error output that is kept, and told when it crashed.
inline constexpr std::size_t kErrorTail = 4096;

// Tells the log that the helper `who` crashed: "{who} stopped on {on}: signal N (SIGNAME)", then
// what it said last, a line at a time, each after "{speaker}: " (or a line saying it said nothing).
void tell_crash(std::string_view who, std::string_view on, std::string_view speaker, int signal,
                std::string_view said);

}  // namespace noxel_core::helper_stop
