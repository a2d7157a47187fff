// The script libraries a PowerPoint deck is made with, carried inside the program as one text:
// the published minified build of JSZip 3.10.2, a line feed, the published minified browser
// build of PptxGenJS 4.0.1 (which picks up the global JSZip and defines PptxGenJS), a line feed.
// The two files come from npm at setup time and are assembled into the program when it is built.
#pragma once

#include <string_view>

namespace noxel_core::deck_library {

// The whole library text, evaluated as one global script.
std::string_view text();

// The program's own layout script (core/documents/deck_layout.js), evaluated after the libraries.
std::string_view layout();

}  // namespace noxel_core::deck_library
