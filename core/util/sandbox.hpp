// The confinement of a process that reads documents from outside: what the operating system
// itself holds it to, so that no document, however it is built, can make the reader work, grow or
// reach further than allowed, whatever the reader's own budgets missed.
//
// `enter` is called once, first thing, by the reader program (and by the character-recognition
// helper, once it has read its input and loaded its recognition data). It puts three layers in
// place, each of which holds without the others:
//  - An allow list of system calls (seccomp): reading, mapping memory, threads of its own, time,
//    waiting, and the channel it was started with. No new process (a clone must make a thread), no
//    program run (but the one `program` it names, once), no file made, written, renamed or
//    removed (an open that asks to write or create fails), no SysV IPC, no socket, no ptrace or
//    other process's memory, no signal but to itself, no namespace, mount or new filter. A call
//    outside the list fails with EPERM (clone3 with ENOSYS, so threads are made by clone, whose
//    flags the list can see): a library that tries a call it can do without still reads the
//    document, and the call does nothing. A call of another architecture's numbering ends the
//    process, and so does running a program other than the one named (see `run`).
//  - Limits whose hard values hold: no core files, no file written to at all, a few open files,
//    and hard ceilings of processor time and address space over the whole life of the process
//    (`Confinement::most_cpu`, `most_memory`), under which each document gets its soft share
//    (`limit_work`). Code that raises its soft limits meets the hard ones.
//  - The person's files kept out, by two means where the kernel offers them: Landlock (nothing
//    but reading and running the system's files beneath /usr, the null device, and the one file
//    of the program's own it names), and a view of the file system of its own (a new user, mount,
//    IPC and network namespace whose root holds only /usr, the null device and the named files:
//    the person's files are not there to open, and the user's SysV objects and the network are
//    not reachable). Where the kernel offers neither, `Entered` says so, and the allow list and
//    the limits still hold. The helper tells the program that started it what it entered
//    (`report`), and the program says so (`missing_layers`): what is said is heard from the
//    helper, never guessed.
// The document itself arrives as a descriptor, never as a path (the recognition helper holds its
// picture in memory before it enters).
//
// `limit_work` is called before each document: the process may then use `cpu` more of processor
// time (a processor-time timer raises SIGXCPU then, which nothing in the process catches, and the
// soft processor-time limit does the same a second or so later) and hold `memory` more of address
// space than it holds now (an allocation past it fails, which ends the reader). A document that
// needs more ends the process; its parent learns why from the status.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::sandbox {

// Layers `enter` acts as if the kernel lacked: only the confinement's own tests set these, to see
// that what is left still holds.
struct Withheld {
  bool landlock = false;
  bool namespaces = false;
};

struct Confinement {
  // The most descriptors the process may have open at once.
  unsigned open_files = 16;
  // One more file the process may read (not a folder; empty for none).
  std::string readable;
  // Whether the process may open its own descriptors by name (/proc/self/fd/N): a program run in
  // the confinement that must name the file it was handed on a descriptor.
  bool own_descriptors = false;
  // The one program the process may run once it has entered, by `run` (empty for none): the file
  // it names (links resolved) is kept visible and executable, and no other program may run.
  std::string program;
  // The hard ceilings over the rest of the process's life: processor time from entering, and
  // address space above what it holds when it enters. Each document's share must fit beneath.
  std::chrono::seconds most_cpu{3600};
  std::size_t most_memory = std::size_t{4} << 30;
  Withheld withheld;
};

// What `enter` could put in place: the allow list and the limits are required; the layers that
// keep files out are as the kernel offers them.
struct Entered {
  // Landlock's file system rules are in force.
  bool file_system = false;
  // The process sees a file system of its own (user, mount, IPC and network namespaces).
  bool own_view = false;

  bool operator==(const Entered&) const = default;
};

Result<Entered> enter(const Confinement& confinement);

// What `enter` put in place as the one line a helper sends the program that started it
// ("confined landlock=1 view=1", without a line feed), and back: none for any other text.
std::string report(const Entered& entered);
std::optional<Entered> parse_report(std::string_view line);

// Makes this process not dumpable: no other process of the user (without privileges) may read or
// trace its memory, read its environment or reach its descriptors through /proc, and it leaves
// no core file. Every program of the system (the desktop program and its helpers) calls it first
// thing; a program it later runs is judged anew by the kernel when it starts.
Result<void> make_undumpable();

// Replaces the process with the confinement's `program`, given `argv` and `environment` (none when
// null). Returns only when that fails.
Result<void> run(char* const argv[], char* const environment[] = nullptr);

// Allows `cpu` more processor time and `memory` more address space from now on.
Result<void> limit_work(std::chrono::milliseconds cpu, std::size_t memory);

// Whether `limit_work(cpu, memory)` fits under the hard ceilings with room to spare: a process
// that serves documents one after another ends (and another is started) before one that does not.
bool has_room(std::chrono::milliseconds cpu, std::size_t memory);

// Counts afresh the address space the process holds (its program, libraries and heap), to which
// each document's memory is added: `enter` counts once; a process that loads a library later (the
// reader's PDF part) counts again, so that the library's mappings are held, not the document's.
Result<void> recount();

// The processor time this process has used.
std::chrono::microseconds cpu_used();

// The sentence the program logs and shows in its information when a helper entered a confinement
// with no layer that keeps the person's files out; none when it has one.
std::optional<std::string> missing_layers(const Entered& entered);

}  // namespace noxel_core::sandbox
