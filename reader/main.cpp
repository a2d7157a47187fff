// noxel-reader: reads the documents the desktop program hands it, one at a time, confined by the
// operating system (util/sandbox) before it reads anything. Its standard input is the channel the
// documents arrive on (each with a descriptor of its bytes), its standard output the stream of
// answers (sources/reader). It ends when the program closes the channel.
//
// The first thing it sends the program is what its confinement holds (sandbox::report): the first
// record of its answers, or in the modes below the first line of its output, before the
// converter's own.
//
// `noxel-reader --picture CONVERTER ARGUMENTS...` runs the picture converter in the same
// confinement instead (sources/logo_png): the picture is its standard input, and it is given the
// processor time and memory of one picture.
//
// `noxel-reader --convert CPU_MS MEMORY CONVERTER ARGUMENTS...` runs a document converter (the old
// Word converters of sources/legacy) in the same confinement, with the processor time (in
// milliseconds) and the memory (in bytes) given, and the environment this program was given. The
// document is its standard input, a sealed file in memory: the converter reads it there, or by the
// name /proc/self/fd/0, which names that file and no file of the person's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "pdf_part.hpp"
#include "sources/logo_png.hpp"
#include "sources/reader.hpp"
#include "sources/reader_protocol.hpp"
#include "sources/reader_serve.hpp"
#include "util/fd.hpp"
#include "util/heap.hpp"
#include "util/sandbox.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A build with AddressSanitizer: inside the confinement a malloc past the memory limit gives
// nothing, as in the shipped build (an operator new past it ends the reader with the runtime's
// report, which the program takes for the limit: helper_stop::exit_by_limit), and the leak check
// at exit, which needs a new process to trace this one (the allow list refuses it), is not tried.
// Options in the environment still come first.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=0"; }
#endif

namespace {

// The address space loading the PDF part may take (its code, poppler's and their libraries'
// mappings: about 13 MiB), whatever room the first PDF itself is given.
constexpr std::size_t kPdfPartRoom = std::size_t{64} << 20;

// The hard ceilings over a reader's life, far above any one document's share: a reader that has
// used so much that the next document's share would not fit ends, and another one reads it.
constexpr std::chrono::seconds kReaderCpu{600};
constexpr std::size_t kReaderMemory = std::size_t{1} << 30;

// Enters the confinement with `argv[0]` as its one program, allows `cpu` and `memory`, and becomes
// that program with `environment`; `own_descriptors`: the program may name the descriptors it was
// handed (/proc/self/fd/N).
int run_confined(char** argv, char** environment, std::chrono::milliseconds cpu, std::size_t memory,
                 bool own_descriptors) {
  using namespace noxel_core;
  sandbox::Confinement confinement;
  confinement.program = argv[0];
  confinement.own_descriptors = own_descriptors;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cpu);
  confinement.most_cpu = seconds + std::chrono::seconds(2);
  confinement.most_memory = memory;
  auto entered = sandbox::enter(confinement);
  if (!entered) {
    std::fprintf(stderr, "noxel-reader: %s\n", entered.error().c_str());
    return 4;
  }
  // What it entered is the first line of its output, before the converter's own.
  if (!fd::write_all(1, sandbox::report(*entered) + "\n")) return 3;
  if (!sandbox::limit_work(cpu, memory)) return 3;
  auto ran = sandbox::run(argv, environment);
  std::fprintf(stderr, "noxel-reader: the converter: %s\n", ran.error().c_str());
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace noxel_core;
  // Nothing of the reader's (a document, what the program sent it) is readable by another process.
  if (auto closed = sandbox::make_undumpable(); !closed) {
    std::fprintf(stderr, "noxel-reader: %s\n", closed.error().c_str());
    return reader::kNotConfined;
  }
  if (argc >= 5 && std::string_view(argv[1]) == "--convert") {
    const auto cpu = reader_protocol::number(argv[2]);
    const auto memory = reader_protocol::number(argv[3]);
    if (!cpu || !memory) {
      std::fputs("noxel-reader: --convert takes a processor time in milliseconds and a memory in bytes\n", stderr);
      return 2;
    }
    // The document, a sealed file in memory on the standard input, is read by name too.
    return run_confined(argv + 4, environ, std::chrono::milliseconds(*cpu), static_cast<std::size_t>(*memory),
                        true);
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--picture") {
    char* no_environment[] = {nullptr};
    return run_confined(argv + 2, no_environment, std::chrono::seconds(logo_png::kConfinedCpuSeconds),
                        logo_png::kConfinedMemory, false);
  }
  // Documents one after another reuse the heap's pages instead of faulting fresh ones in.
  heap::keep_answer_sized_blocks();
  // The PDF part is loaded when the first PDF comes, from beside this program: the confinement
  // lets the reader read that one file of its own.
  sandbox::Confinement confinement;
  confinement.readable = noxel_reader::pdf_part::locate();
  confinement.most_cpu = kReaderCpu;
  confinement.most_memory = kReaderMemory;
  auto entered = sandbox::enter(confinement);
  if (!entered) {
    std::fprintf(stderr, "noxel-reader: %s\n", entered.error().c_str());
    return reader::kNotConfined;
  }
  // What it entered is the first record the program hears.
  if (!fd::write_all(1, reader_protocol::record(reader_protocol::kEntered, sandbox::report(*entered)))) return 2;
  return reader::serve(0, 1, [](std::string_view kind, std::chrono::milliseconds cpu, std::size_t memory) -> Result<void> {
    // Ending before the document is read hands it to a new reader.
    if (!sandbox::has_room(cpu, std::max(memory, kPdfPartRoom))) std::_Exit(0);
    // The PDF part is loaded under limits of its own (not what the document before it left: its
    // memory may be spent), then counted as held, so that the PDF's memory is its own.
    if (kind == "pdf") {
      TRY_VOID(sandbox::limit_work(cpu, std::max(memory, kPdfPartRoom)));
      if (noxel_reader::pdf_part::load()) TRY_VOID(sandbox::recount());
    }
    return sandbox::limit_work(cpu, memory);
  });
}
