// Child programs: every child this system starts leads a process group of its own, sees exactly
// the environment it is given, and has each standard stream connected on purpose (the null
// device, a pipe to us, or a descriptor of ours). When we are done with a child its whole group is
// killed before the child is reaped, so nothing it started outlives it, and the group id cannot
// have been reused by then. A child never outlives this process: the kernel kills it when the
// process ends, however it ends (a crash or kill -9 included), so no helper runs on unwatched.
//
// `start` gives a running `Child`; `run` starts one, reads its pipes as the bytes arrive (keeping
// at most a cap of each, so the child never blocks on a full pipe), and ends it: by itself, at a
// deadline, or as soon as its output passes the cap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "util/fd.hpp"
#include "util/quitting.hpp"
#include "util/result.hpp"
#include "util/trust.hpp"

namespace noxel_core::spawn {

namespace fs = std::filesystem;

// What one standard stream of the child is connected to.
struct Stream {
  enum class Kind { Null, Pipe, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // Kind::Fd: a descriptor of the caller, which the caller keeps

  // The null device.
  static Stream null() { return {}; }
  // A pipe whose other end the `Child` holds.
  static Stream pipe() { return {Kind::Pipe, -1}; }
  // The caller's descriptor `fd` (a log file, say).
  static Stream to(int fd) { return {Kind::Fd, fd}; }
};

struct Command {
  // An absolute path: there is no PATH search. It is opened and judged (util/trust) before the
  // child starts, with what runs it (a script's interpreters, and what an `env` line finds in the
  // PATH of `environment`), and the child runs the files that were judged, from their descriptors.
  fs::path program;
  std::vector<std::string> args;         // the arguments after the program's name
  // "NAME=value" entries: all the child sees, but that a PATH among them keeps only the folders
  // that pass the judgement (trust::judged_search).
  std::vector<std::string> environment;
  fs::path folder;                       // the working folder; empty keeps ours
  Stream input = Stream::null();
  Stream output = Stream::null();
  Stream error = Stream::null();
  // A program the caller opened and judged once, run in place of `program` (which then only names
  // it: the child's first argument); it must outlive the start.
  const trust::Program* held = nullptr;
  // Hard ceilings set in the child before its program runs, each lowered to ours where ours is
  // lower (0: ours alone): the bytes of data the program may hold (heap and private writable
  // mappings, RLIMIT_DATA: an allocation past it fails), and the size of any file it writes
  // (RLIMIT_FSIZE: a write past it ends the program with SIGXFSZ).
  std::uint64_t most_data = 0;
  std::uint64_t largest_file = 0;
};

// A started child and the leader of its own process group. Dropping it kills the group and reaps
// the child, unless that has happened already.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes the command asked for (empty handles otherwise): we write the child's
  // standard input and read its standard output and error.
  fd::Fd& input() { return input_; }
  fd::Fd& output() { return output_; }
  fd::Fd& error() { return error_; }

  // Whether the child has ended. It is not reaped, so its id still reserves the group id.
  bool ended() const;
  // Sends `signal` to the whole group; false when it could not be sent (or the child is reaped).
  bool signal(int signal) const;
  // Waits until the child ends, kills whatever is left of its group and reaps it: its wait status
  // (exit status 255 when its end could not be heard, because the child was reaped elsewhere).
  int wait();
  // Kills the whole group now and reaps the child: its wait status.
  int kill();

 private:
  friend Result<Child> start(const Command& command);
  int reap();

  pid_t pid_ = 0;  // 0 once reaped (or never started)
  int status_ = 0;
  fd::Fd input_, output_, error_;
};

// Starts the command. Fails with the system's error text when the pipes cannot be made or the
// program cannot be started (a missing program or working folder: "No such file or directory (os
// error 2)"), and with util/trust's refusal when another user could have changed the program
// (trust::refusal tells it apart).
Result<Child> start(const Command& command);

// Starts the command in a session of its own and lets it run on: a program that hands something
// to the desktop (an opener that starts a viewer, say) must not have what it started killed with
// it, so nothing here ever signals the child or its group. Every descriptor of ours but the three
// streams is closed in the child; a pipe stream is refused (nobody would read it). A thread of
// ours reaps the child, and the future gives its exit status once it ended: the exit code, 128
// and the signal's number when a signal ended it, or -1 when it could not be reaped. Fails as
// `start` fails: the program is judged and run as `start` judges and runs it.
Result<std::future<int>> start_detached(const Command& command);

// How `run` reads a child's pipes and when it stops the child.
struct Capture {
  // Bytes of standard output kept; more is noted (`output_past_cap`) and not kept.
  std::size_t output_cap = SIZE_MAX;
  // Kill the child as soon as its output passes the cap; otherwise the rest is read and dropped
  // and the child runs on.
  bool stop_past_cap = false;
  // Bytes of standard error kept; the rest is read and dropped.
  std::size_t error_cap = SIZE_MAX;
  // Keep the last `error_cap` bytes of standard error (what a program said as it ended) instead
  // of the first.
  bool error_last = false;
  // How long the child may run before its group is killed; none: as long as it takes.
  std::optional<std::chrono::milliseconds> limit;
  // A switch that ends the child's group as soon as it is thrown (the program is quitting); none:
  // only the limit does. It is looked at every quitting::kLook while the child runs.
  const quitting::Switch* quit = nullptr;
  // Once the group is killed, how long to wait for the pipes to end. Only a process that left
  // the group and still holds a pipe makes `run` wait this long; what it writes later is lost.
  std::chrono::milliseconds grace{500};
};

struct Captured {
  std::string output;  // at most the output cap
  std::string error;   // at most the error cap (its first or last bytes)
  bool output_past_cap = false;
  bool timed_out = false;  // still running at the deadline, and killed
  bool quit = false;       // still running when the quitting switch was thrown, and killed
  int status = 0;          // the wait status

  // Ended by itself, with exit code 0.
  bool succeeded() const;
};

// Starts the command, gives it an empty standard input when that is a pipe, reads whichever of
// standard output and error are pipes, and ends the child's group; the child is reaped before
// this returns. Fails only as `start` fails.
Result<Captured> run(const Command& command, const Capture& capture);

}  // namespace noxel_core::spawn
