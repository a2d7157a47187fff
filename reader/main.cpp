// noxel-reader: reads the documents the desktop program hands it, one at a time, confined by the
// operating system (util/sandbox) before it reads anything. Its standard input is the channel the
// documents arrive on (each with a descriptor of its bytes), its standard output the stream of
// answers (sources/reader). It ends when the program closes the channel.
//
// `noxel-reader --picture CONVERTER ARGUMENTS...` runs the picture converter in the same
// confinement instead (sources/logo_png): the picture is its standard input, and it is given the
// processor time and memory of one picture.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pdf_part.hpp"
#include "sources/logo_png.hpp"
#include "sources/reader.hpp"
#include "util/heap.hpp"
#include "util/sandbox.hpp"

namespace {

// The address space loading the PDF part may take (its code, poppler's and their libraries'
// mappings: about 13 MiB), whatever room the first PDF itself is given.
constexpr std::size_t kPdfPartRoom = std::size_t{64} << 20;

// The hard ceilings over a reader's life, far above any one document's share: a reader that has
// used so much that the next document's share would not fit ends, and another one reads it.
constexpr std::chrono::seconds kReaderCpu{600};
constexpr std::size_t kReaderMemory = std::size_t{1} << 30;

}  // namespace

int main(int argc, char** argv) {
  using namespace noxel_core;
  const bool picture = argc >= 3 && std::string_view(argv[1]) == "--picture";
  // Documents one after another reuse the heap's pages instead of faulting fresh ones in.
  if (!picture) heap::keep_answer_sized_blocks();
  // The PDF part is loaded when the first PDF comes, from beside this program: the confinement
  // lets the reader read that one file of its own.
  sandbox::Confinement confinement;
  if (picture) {
    confinement.program = argv[2];
    confinement.most_cpu = std::chrono::seconds(logo_png::kConfinedCpuSeconds + 1);
    confinement.most_memory = logo_png::kConfinedMemory;
  } else {
    confinement.readable = noxel_reader::pdf_part::locate();
    confinement.most_cpu = kReaderCpu;
    confinement.most_memory = kReaderMemory;
  }
  auto entered = sandbox::enter(confinement);
  if (!entered) {
    std::fprintf(stderr, "noxel-reader: %s\n", entered.error().c_str());
    return 4;
  }
  if (picture) {
    if (!sandbox::limit_work(std::chrono::seconds(logo_png::kConfinedCpuSeconds), logo_png::kConfinedMemory)) return 3;
    auto ran = sandbox::run(argv + 2);
    std::fprintf(stderr, "noxel-reader: the picture converter: %s\n", ran.error().c_str());
    return 5;
  }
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
