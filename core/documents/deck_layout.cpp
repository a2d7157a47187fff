#include "documents/deck.hpp"

// The layout script is kept as JavaScript beside this file (deck_layout.js) and pulled in by the
// assembler; its path comes from the build (FERNHIVE_DECK_LAYOUT_JS).
__asm__(
    ".section .rodata.fernhive_deck_layout,\"a\",@progbits\n"
    ".global fernhive_deck_layout_begin\n"
    ".global fernhive_deck_layout_end\n"
    ".balign 16\n"
    "fernhive_deck_layout_begin:\n"
    ".incbin \"" FERNHIVE_DECK_LAYOUT_JS "\"\n"
    "fernhive_deck_layout_end:\n"
    ".previous\n");

extern "C" const char fernhive_deck_layout_begin[];
extern "C" const char fernhive_deck_layout_end[];

namespace noxel_core::office_export {

std::string_view deck_layout_script() {
  return {fernhive_deck_layout_begin,
          static_cast<std::size_t>(fernhive_deck_layout_end - fernhive_deck_layout_begin)};
}

}  // namespace noxel_core::office_export
