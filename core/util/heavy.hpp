// The turns of heavy work in children: what may take a core and hundreds of megabytes for a while
// (Typst making a PDF, a document reader reading one document). However many exports and intakes
// run at once, at most `slots()` Typst runs and documents sent to a reader are at work together;
// the others wait for a turn before they start, holding nothing else meanwhile. (A reader kept
// between documents waits idle, and the few small documents a session sends ahead of the one in
// its turn are read by the same reader.) The number comes from this machine: its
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
