// The heap of one JavaScript engine runtime.
//
// A deck's layout script makes and drops millions of small objects, strings and property tables;
// through the C library's allocator each costs a search of its bins, a merge of free neighbours
// and a size lookup on every free. This heap hands out blocks of up to 1 KiB from free lists by
// size class (16-byte steps), carved from chunks it keeps for the runtime's whole life, and
// passes larger blocks to the C library. It keeps the engine's own accounting: the bytes counted
// against the runtime's memory limit are the blocks in use, each with its header, and a request
// that would pass the limit fails as the engine's default allocator fails it. Blocks given back
// stay on their class's free list, so a script whose block sizes shift may need chunks beyond
// the limit's worth: chunks are taken while the chunks held stay under twice the limit, which
// bounds the memory the heap holds however the sizes shift.
//
// One heap serves one runtime, on the runtime's thread; it must outlive the runtime.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

struct JSMallocFunctions;
struct JSMallocState;

namespace noxel_core::office_export {

class EngineHeap {
 public:
  EngineHeap() = default;
  ~EngineHeap();
  EngineHeap(const EngineHeap&) = delete;
  EngineHeap& operator=(const EngineHeap&) = delete;

  // The functions to make the runtime with (JS_NewRuntime2), this heap being their opaque value.
  static const JSMallocFunctions& functions();

  // The engine's four calls, as JSMallocFunctions declares them; the state's opaque value is the
  // heap. Exposed for the functions above and their tests.
  static void* allocate(JSMallocState* state, std::size_t size);
  static void release(JSMallocState* state, void* block);
  static void* reallocate(JSMallocState* state, void* block, std::size_t size);
  static std::size_t usable_size(const void* block);

  // The bytes of chunks the heap holds for small blocks.
  std::size_t chunk_bytes() const { return chunks_.size() * kChunkBytes; }

  static constexpr std::size_t kLargestPooled = 1024;
  static constexpr std::size_t kChunkBytes = 256 * 1024;

 private:
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kClasses = kLargestPooled / kStep;

  // A block of `usable` bytes (a multiple of the step, at most kLargestPooled), or null when it
  // needs a new chunk and the chunks held already reach twice `limit`.
  void* take(std::size_t usable, std::size_t limit);
  void give_back(void* block, std::size_t usable);

  struct FreeBlock {
    FreeBlock* next;
  };
  std::array<FreeBlock*, kClasses + 1> free_{};
  char* next_ = nullptr;  // the unused rest of the newest chunk
  char* end_ = nullptr;
  std::vector<void*> chunks_;
};

}  // namespace noxel_core::office_export
