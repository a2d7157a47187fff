// The confinement of a process that reads documents from outside: what the operating system
// itself holds it to, so that no document, however it is built, can make the reader work, grow or
// reach further than allowed, whatever the reader's own budgets missed.
//
// `enter` is called once, first thing, by the reader program (and by the character-recognition helper,
// once it has read its input and loaded its recognition data): it closes every descriptor but the
// three standard ones, forbids core files, new files of any size, more than a few open files and new
// privileges, takes away the network (no socket can be made), and, where the kernel offers it
// (Landlock), every file system access but reading the system's own files beneath /usr (the PDF
// reader's character maps, the old-Word converter and its libraries, the recognition data), the null
// device and the one file of the program's own it names (the reader's PDF part, loaded when the
// first PDF comes). The document itself arrives as a descriptor, never as a path (the recognition
// helper holds its picture in memory before it enters).
//
// `limit_work` is called before each document: the process may then use `cpu` more of processor
// time (a processor-time timer raises SIGXCPU then, which nothing in the process catches, and the
// soft processor-time limit does the same a second or so later) and hold `memory` more of address
// space than it holds now (an allocation past it fails, which ends the reader). A document that
// needs more ends the process; its parent learns why from the status.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace noxel_core::sandbox {

struct Confinement {
  // The most descriptors the process may have open at once.
  unsigned open_files = 16;
  // One more file the process may read (not a folder; empty for none).
  std::string readable;
};

// What `enter` could put in place: everything but the file system rules is required.
struct Entered {
  // Landlock's file system rules are in force (false where the kernel has none).
  bool file_system = false;
};

Result<Entered> enter(const Confinement& confinement);

// Allows `cpu` more processor time and `memory` more address space from now on.
Result<void> limit_work(std::chrono::milliseconds cpu, std::size_t memory);

// Counts afresh the address space the process holds (its program, libraries and heap), to which
// each document's memory is added: `enter` counts once; a process that loads a library later (the
// reader's PDF part) counts again, so that the library's mappings are held, not the document's.
Result<void> recount();

// The processor time this process has used.
std::chrono::microseconds cpu_used();

}  // namespace noxel_core::sandbox
