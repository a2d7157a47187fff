/*
 * Tunes glibc's malloc; setting either threshold also switches off its dynamic adjustment.
 */
#include "util/heap.hpp"

#include <malloc.h>

namespace noxel_core::heap {

namespace {
constexpr int kLargestHeapBlock = 16 << 20;
constexpr int kKeptAtTop = 32 << 20;
}  // namespace

bool keep_answer_sized_blocks() {
  // Both are tried, even when the first is refused.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, kKeptAtTop) == 1;
  return mapped && trimmed;
}

void give_back() { (void)::malloc_trim(0); }

}  // namespace noxel_core::heap
