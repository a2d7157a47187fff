#include "documents/deck_library.hpp"

// The bytes are pulled in by the assembler, so the compiler never parses a 360 KB literal. The
// paths come from the build (FERNHIVE_JSZIP_JS, FERNHIVE_PPTXGEN_JS, and FERNHIVE_DECK_LAYOUT_JS
// for the program's own layout script, kept as JavaScript beside the deck's host code).
__asm__(
    ".section .rodata.fernhive_deck_library,\"a\",@progbits\n"
    ".global fernhive_deck_library_begin\n"
    ".global fernhive_deck_library_end\n"
    ".global fernhive_deck_layout_begin\n"
    ".global fernhive_deck_layout_end\n"
    ".balign 16\n"
    "fernhive_deck_library_begin:\n"
    ".incbin \"" FERNHIVE_JSZIP_JS "\"\n"
    ".byte 10\n"
    ".incbin \"" FERNHIVE_PPTXGEN_JS "\"\n"
    ".byte 10\n"
    "fernhive_deck_library_end:\n"
    "fernhive_deck_layout_begin:\n"
    ".incbin \"" FERNHIVE_DECK_LAYOUT_JS "\"\n"
    "fernhive_deck_layout_end:\n"
    ".previous\n");

extern "C" const char fernhive_deck_library_begin[];
extern "C" const char fernhive_deck_library_end[];
extern "C" const char fernhive_deck_layout_begin[];
extern "C" const char fernhive_deck_layout_end[];

namespace noxel_core::deck_library {

std::string_view text() {
  return {fernhive_deck_library_begin,
          static_cast<std::size_t>(fernhive_deck_library_end - fernhive_deck_library_begin)};
}

std::string_view layout() {
  return {fernhive_deck_layout_begin,
          static_cast<std::size_t>(fernhive_deck_layout_end - fernhive_deck_layout_begin)};
}

}  // namespace noxel_core::deck_library
