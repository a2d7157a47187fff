// How the program's heap gives memory back.
//
// The page's answers (a project's state with a row per task of its whole history, an export's
// files) are megabytes written and dropped every few seconds. With the C library's moving
// defaults, a block that large is mapped afresh for each answer, or the heap's top is given back
// to the system after each, so every answer pays a page fault per 4 KiB it writes, which on a long
// history costs more than making the answer. `keep_answer_sized_blocks` fixes the thresholds once:
// blocks below 16 MiB come from the heap, and the heap keeps up to 32 MiB free at its top before
// giving memory back.
#pragma once

namespace noxel_core::heap {

// Call once at start, before any thread is made. Returns false when the C library refused.
bool keep_answer_sized_blocks();

// Gives the memory the heap holds free (in every thread's arena, below its top too) back to the
// system. For the moment after a large part of what the program held was let go at once: it walks
// the whole heap, so it is not for every answer.
void give_back();

}  // namespace noxel_core::heap
