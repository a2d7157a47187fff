// Watching, from outside, a process that a test caused to be started.
#pragma once

#include <sys/types.h>

namespace testkit {

// Whether the process has ended: no longer listed, or only a zombie waiting to be reaped.
bool process_gone(pid_t pid);

// Waits a few seconds at most for the process to end; whether it did.
bool process_ends_soon(pid_t pid);

// For a child of this process: ends it from outside (SIGKILL), as another hand would, and waits
// until it has ended, without reaping it (whoever started it does). False when it could not be sent.
bool end_child_from_outside(pid_t pid);

// For a child of this process: stops it (SIGSTOP) and waits until it has stopped, so that it reads
// and answers nothing until it is ended. False when it could not be sent.
bool hold_child_still(pid_t pid);

}  // namespace testkit
