#include "documents/deck_library.hpp"

// The bytes are pulled in by the assembler, so the compiler never parses a 360 KB literal. The
// paths come from the build (FERNHIVE_JSZIP_JS, FERNHIVE_PPTXGEN_JS).
__asm__(
    ".section .rodata.fernhive_deck_library,\"a\",@progbits\n"
    ".global fernhive_deck_library_begin\n"
    ".global fernhive_deck_library_end\n"
    ".balign 16\n"
    "fernhive_deck_library_begin:\n"
    ".incbin \"" FERNHIVE_JSZIP_JS "\"\n"
    ".byte 10\n"
    ".incbin \"" FERNHIVE_PPTXGEN_JS "\"\n"
    ".byte 10\n"
    "fernhive_deck_library_end:\n"
    ".previous\n");

extern "C" const char fernhive_deck_library_begin[];
extern "C" const char fernhive_deck_library_end[];

namespace noxel_core::deck_library {

std::string_view text() {
  return {fernhive_deck_library_begin,
          static_cast<std::size_t>(fernhive_deck_library_end - fernhive_deck_library_begin)};
}

}  // namespace noxel_core::deck_library
