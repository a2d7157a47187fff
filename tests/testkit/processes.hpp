// Watching, from outside, a process that a test caused to be started.
#pragma once

#include <sys/types.h>

namespace testkit {

// Whether the process has ended: no longer listed, or only a zombie waiting to be reaped.
bool process_gone(pid_t pid);

// Waits a few seconds at most for the process to end; whether it did.
bool process_ends_soon(pid_t pid);

}  // namespace testkit
