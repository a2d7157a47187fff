// The helper runner: a safe way to run small outside programs on untrusted input (the old-Word
// converter, the character-recognition helper).
//
// `run` starts a program with an empty environment, the null device (or a descriptor the caller
// names) as standard input, the null device as standard error, and a pipe as standard output, in
// a process group of its own (util/spawn). The output is read as it arrives; at most `cap` bytes
// are kept and the rest is read and dropped, so the program never blocks on a full pipe. At the
// deadline the whole group is killed; when the program ends by itself, whatever is left of its
// group (a grandchild that still holds the pipe, say) is killed too, and the wait for the end of
// the output is bounded, so nothing the program started can hang the call or outlive it. A caller
// may ask for standard error to be read too (`Options`), in the same way.
//
// The program's private folder holds the programs the application carries; the program names it
// at start (beside its data folder, where only the person can make it: never a name in a shared
// temporary directory, which another user could make first). It is refused unless it is a real
// directory owned by the user and closed to everybody else, and one that another user made is
// refused with that user's name. Input files that earlier versions wrote there
// ("in-{pid}-{start}-…") are swept once their process has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/folder.hpp"
#include "util/quitting.hpp"
#include "util/result.hpp"
#include "util/trust.hpp"

namespace noxel_core::helper {

namespace fs = std::filesystem;

struct Output {
  // What the program wrote to standard output, at most the cap.
  std::string output;
  // The program was still running at the deadline and was killed.
  bool timed_out = false;
  // The program was still running when the quitting switch of the options was thrown, and was killed.
  bool quit = false;
  // The program ended by itself with exit code 0.
  bool success = false;
  // The signal that ended the program by itself (one of its own limits, say); 0 when it exited, or
  // when it was killed at the deadline or on the quitting switch.
  int signal = 0;
  // The exit code when the program ended by itself without a signal; 0 otherwise.
  int exit_code = 0;
  // The program wrote more than the cap.
  bool truncated = false;
  // What the program wrote to standard error, when the caller asked for it: at most the error cap
  // (its first bytes, or its last).
  std::string error;
};

// The standard-error capture most callers want: enough for any message, small enough to hold.
inline constexpr std::size_t kErrorCap = 64 * 1024;

// Less common choices for `run`.
struct Options {
  // Read standard error through a pipe while the program runs and keep its first bytes, up to
  // this many; the rest is read and dropped, so a chatty program never blocks on a full pipe.
  // None: standard error goes to the null device.
  std::optional<std::size_t> error_cap;
  // The program's working folder; empty keeps ours.
  fs::path folder;
  // Keep the last bytes of standard error, up to the cap, instead of the first: what a program
  // said as it ended (a crash, say).
  bool error_last = false;
  // A descriptor of ours given as the program's standard input (a sealed file in memory that it
  // reads where it lies, say); -1: the null device. Its place is shared with the program, so `run`
  // rewinds it first and the program reads it from its start: it must be a file, not a pipe.
  int input = -1;
  // A switch that ends the program as soon as it is thrown (Fernhive is quitting); none: only the
  // limit does.
  const quitting::Switch* quit = nullptr;
  // The program opened and judged once (a helper the application carries), run in place of the
  // path, which then only names it; it must outlive the run.
  const trust::Program* held = nullptr;
  // Hard ceilings the program runs under (util/spawn's Command): the bytes of data it may hold and
  // the size of any file it writes; 0: none beyond ours.
  std::uint64_t most_data = 0;
  std::uint64_t largest_file = 0;
};

// Runs `program` (an absolute path: there is no PATH) with `args`. Fails with
// "{program}: {system error}" when it cannot be started (with the system error alone when the
// input of `options` cannot be rewound, and with util/trust's whole sentence when another user
// could have changed the program); a program that outlives `limit` is not a failure (the result
// says timed out, with the output that came before the kill).
// `environment` ("NAME=value" entries) is all the program sees; by default it is empty.
Result<Output> run(const fs::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, std::size_t cap,
                   const std::vector<std::string>& environment = {});
Result<Output> run(std::string_view program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, std::size_t cap,
                   const std::vector<std::string>& environment = {});
// The same with the less common choices of `options`.
Result<Output> run(const fs::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, std::size_t cap,
                   const std::vector<std::string>& environment, const Options& options);
inline Result<Output> run(const char* program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, std::size_t cap,
                          const std::vector<std::string>& environment = {}) {
  return run(std::string_view(program), args, limit, cap, environment);
}

// The user's temporary directory: $TMPDIR, else /tmp.
fs::path temp_dir();

// Names the program's private folder (see above); the program does so once at start, before
// anything uses it.
void set_private_folder(fs::path folder);
// The folder named by `set_private_folder`; empty until then.
fs::path private_folder();

// The private folder `dir`, made with mode 0700 when missing (its parent must exist). Refused with
// "{dir} belongs to {the user …}, not to you, so Fernhive will not use it" when another user owns
// it, and with "{dir} is not a private folder, so NOXEL will not use it" unless it is a directory
// (not a link) with no group or other permission bits.
Result<fs::path> private_dir(const fs::path& dir);
// The same for the folder named by `set_private_folder`; refused while none is named.
Result<fs::path> private_dir();

// The folder named by `set_private_folder`, made and checked as `private_dir` does the first time it
// is asked for, then held open: what is kept and run there is reached through that descriptor,
// whatever comes to stand at its path afterwards. Refused while none is named; a refusal is not
// kept (the next ask tries again).
Result<const folder::Folder*> private_tools();

// The owner's mark in a temporary file's name: "{pid}-{start}" of the process `pid`, where {start}
// is when it started (clock ticks since boot, as /proc gives it), so that the two name one process
// for as long as the machine runs; nothing when no such process runs (or /proc cannot tell).
std::optional<std::string> owner_mark(pid_t pid);

// Removes from the private folder `dir` the input files that a process left when it ended
// before it could remove them (killed, say): every regular file named "in-{pid}-{start}-…" whose
// process no longer runs with that start time. Files of a process that runs (another Fernhive,
// for another data folder) and every other name (the installed helper program) stay. Gives how
// many were removed; fails only when the folder cannot be used or listed.
Result<std::size_t> remove_ended(const fs::path& dir);

}  // namespace noxel_core::helper
