// The process table, read through /bin/ps, and the signalling of recorded child process groups.
//
// Everything that touches other processes goes through a `process::System`, so callers and tests
// can supply their own: the real one runs /bin/ps and sends signals with killpg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace noxel_core::process {

// One line of the process table.
struct PsRow {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  // The state column begins with "Z".
  bool zombie = false;

  bool operator==(const PsRow&) const = default;
};

// A child process group left by an earlier run: its leader's start time as `ps` prints it, the
// leader's process id and the group id.
struct Child {
  std::string start_time;
  std::int32_t pid = 0;
  std::int32_t pgid = 0;
};

enum class Signal : int { Interrupt = 2, Terminate = 15, Kill = 9 };

enum class Outcome {
  Delivered,         // the signal went to the group
  NothingDelivered,  // nothing was left to signal, or the signal could not be sent
  NotOurs,           // the record no longer names our child (or names a group we never signal)
};

// What the process helpers ask of the operating system.
class System {
 public:
  virtual ~System() = default;
  // Runs /bin/ps with the arguments: its standard output, or nothing when it cannot be run.
  virtual std::optional<std::string> ps(const std::vector<std::string>& args) const = 0;
  // Sends the signal to the process group: whether it was delivered.
  virtual bool kill_group(std::int32_t pgid, int signal) const = 0;
  // The process group of this process.
  virtual std::int32_t own_group() const = 0;
};

// The running system: /bin/ps, killpg and getpgrp.
const System& host();

// Runs /bin/ps with the arguments, an empty environment and the null device as standard input
// and error, in a process group of its own (util/spawn), and waits for it. Its output (invalid
// UTF-8 replaced), or nothing when it cannot be run, runs longer than 10 seconds or writes more
// than 64 MiB; the exit status is not looked at.
std::optional<std::string> ps(const std::vector<std::string>& args);

// The start time of the process ("ps -o lstart= -p {pid}", trimmed), or nothing when there is no
// such process.
std::optional<std::string> start_time_of(std::int32_t pid, const System& system = host());

// Every process ("ps -A -o pid=,ppid=,pgid=,stat="); lines that do not parse are skipped, and a
// ps that cannot be run gives an empty table.
std::vector<PsRow> snapshot(const System& system = host());

// Sends `signal` to the recorded child's group, but only while the record still names our child:
// - our children lead their own group, so a record whose pid is not its group id is never ours
//   (the group could be anybody's); nor is one with a pid or group id of 1 or less, or naming
//   our own group;
// - when the leader is alive, it must have the recorded start time and still lead the recorded
//   group (else not ours);
// - when the leader is gone, the group is signalled only while a process that is not a zombie is
//   still in it (else nothing is delivered): a group id is not reused while members remain, so
//   those members are still what our child started.
Outcome signal_group(const Child& child, Signal signal, const System& system = host());

}  // namespace noxel_core::process
