/*
 * Serves a script engine's allocation calls from two sources: blocks of up to 1 KiB come from
 * per-size free lists or the newest chunk, larger ones from the C library. The size stored in
 * front of a block is the only record of which source it came from, so release and reallocate read
 * it before deciding what to do. All calls adjust the counters in the engine's state, and these
 * must change by the same amounts on the way in and out.
 */
#include "documents/engine_heap.hpp"

#include <cstdlib>
#include <cstring>

#include <malloc.h>

extern "C" {
#include "quickjs.h"
}

namespace noxel_core::office_export {

namespace {

// Every block is preceded by a header that holds its usable size; the header keeps the block on
// a 16-byte boundary, as the C library's blocks are.
constexpr std::size_t kHeader = 16;

std::size_t& size_field(void* block) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeader); }
std::size_t size_of(const void* block) {
  return *reinterpret_cast<const std::size_t*>(static_cast<const char*>(block) - kHeader);
}

EngineHeap& heap_of(JSMallocState* state) { return *static_cast<EngineHeap*>(state->opaque); }

// Rounds up to a multiple of step: 20 with step 16 gives 35 / 16 * 16 = 32.
std::size_t rounded(std::size_t size, std::size_t step) { return (size + step - 1) / step * step; }

constexpr JSMallocFunctions kFunctions = {EngineHeap::allocate, EngineHeap::release, EngineHeap::reallocate,
                                          EngineHeap::usable_size};

}  // namespace

// Only the chunks are freed here; a large block goes back to the C library in release.
EngineHeap::~EngineHeap() {
  for (void* chunk : chunks_) std::free(chunk);
}

const JSMallocFunctions& EngineHeap::functions() { return kFunctions; }

// A returned block of the same class is reused first, and only then is a new one carved. Block
// sizes and the header are multiples of 16, so carving keeps every block on a 16-byte boundary.
void* EngineHeap::take(std::size_t usable, std::size_t limit) {
  const std::size_t cls = usable / kStep;
  if (FreeBlock* block = free_[cls]) {
    free_[cls] = block->next;
    return block;
  }
  const std::size_t whole = kHeader + usable;
  if (static_cast<std::size_t>(end_ - next_) < whole) {
    // With a limit of 1 MiB, eight chunks of 256 KiB reach twice the limit and a ninth is refused.
    if (chunk_bytes() / 2 >= limit) return nullptr;
    void* chunk = std::malloc(kChunkBytes);
    if (chunk == nullptr) return nullptr;
    chunks_.push_back(chunk);
    next_ = static_cast<char*>(chunk);
    end_ = next_ + kChunkBytes;
  }
  void* block = next_ + kHeader;
  next_ += whole;
  return block;
}

// The list link is written into the block's own bytes, which is why the smallest class must have
// room for a pointer.
void EngineHeap::give_back(void* block, std::size_t usable) {
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = free_[usable / kStep];
  free_[usable / kStep] = free_block;
}

void* EngineHeap::allocate(JSMallocState* state, std::size_t size) {
  // A request for zero bytes still yields a distinct 16-byte block.
  if (size == 0) size = 1;
  if (state->malloc_size + size > state->malloc_limit) return nullptr;
  void* block = nullptr;
  std::size_t usable = rounded(size, kStep);
  if (usable <= kLargestPooled) {
    block = heap_of(state).take(usable, state->malloc_limit);
    if (block == nullptr) return nullptr;
  } else {
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) return nullptr;
    block = static_cast<char*>(raw) + kHeader;
    // The usable size is at least the size asked for, so it stays above kLargestPooled and release
    // will hand the block to std::free.
    usable = ::malloc_usable_size(raw) - kHeader;
  }
  size_field(block) = usable;
  state->malloc_count++;
  state->malloc_size += usable + kHeader;
  return block;
}

void EngineHeap::release(JSMallocState* state, void* block) {
  if (block == nullptr) return;
  const std::size_t usable = size_of(block);
  state->malloc_count--;
  state->malloc_size -= usable + kHeader;
  if (usable <= kLargestPooled)
    heap_of(state).give_back(block, usable);
  else
    std::free(static_cast<char*>(block) - kHeader);
}

void* EngineHeap::reallocate(JSMallocState* state, void* block, std::size_t size) {
  if (block == nullptr) return size == 0 ? nullptr : allocate(state, size);
  if (size == 0) {
    release(state, block);
    return nullptr;
  }
  const std::size_t old = size_of(block);
  // A 20-byte block has 32 usable bytes, so a resize to 30 returns it untouched.
  if (old <= kLargestPooled && rounded(size, kStep) == old) return block;
  if (old > kLargestPooled && size > kLargestPooled) {
    // A large block stays with the C library, which can often grow it where it lies.
    if (state->malloc_size + size - old > state->malloc_limit) return nullptr;
    void* raw = std::realloc(static_cast<char*>(block) - kHeader, kHeader + size);
    if (raw == nullptr) return nullptr;
    void* moved = static_cast<char*>(raw) + kHeader;
    const std::size_t usable = ::malloc_usable_size(raw) - kHeader;
    size_field(moved) = usable;
    // The header was counted at allocation and the block count stays the same, so only the change
    // in usable size is added.
    state->malloc_size = state->malloc_size + usable - old;
    return moved;
  }
  // The new block is obtained before the old one is released, so a failure leaves the old block
  // and its contents valid for the engine.
  void* moved = allocate(state, size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old < size ? old : size);
  release(state, block);
  return moved;
}

std::size_t EngineHeap::usable_size(const void* block) { return block == nullptr ? 0 : size_of(block); }

}  // namespace noxel_core::office_export
