// The turns of heavy children: the programs that may each take a core and hundreds of megabytes
// for a while (Typst making a PDF, the document reader reading one document). However many exports
// and intakes run at once, at most `slots()` such children run together; the others wait for a
// turn before they start, holding nothing else meanwhile. The number comes from this machine: its
// cores, and its memory at one slot for every kMemoryPerSlot bytes, at least one.
//
// A turn is held only around one child's run, and nothing that holds one asks for another, so no
// turn ever waits on itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace noxel_core::heavy {

inline constexpr std::uint64_t kMemoryPerSlot = 768ull << 20;

// The slots for a machine of `cores` and `memory` bytes.
std::size_t slots_for(std::size_t cores, std::uint64_t memory);
// This machine's, read once.
std::size_t slots();

// Holds one slot for its life, waiting for one first.
class Turn {
 public:
  Turn();
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

// How many turns are held now, and the most held at once since the start (for tests).
std::size_t held();
std::size_t most_held();

}  // namespace noxel_core::heavy
