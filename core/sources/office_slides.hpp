// PowerPoint presentation text (pptx): one page per slide, in the order the presentation part
// gives (by slide number when that order cannot be used).
//
// Hidden shapes are left out and counted; hidden slides keep their text and are counted. Speaker
// notes are not read; a note says so. A slide part that several slide ids name is read once, at
// its first place; the presentation keeps the document's text budget, and the slides after it is
// spent give empty pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sources/office_pages.hpp"
#include "sources/office_zip.hpp"
#include "util/result.hpp"

namespace noxel_core::office {

// The presentation's pages and notes.
Result<DocText> read_pptx(const Zip& zip);

// The slide part names in reading order, each once: the presentation's own order when it names
// only parts that exist, otherwise every "ppt/slides/slide{N}.xml" by number, then by name. Empty
// when the file has no slide part.
Result<std::vector<std::string>> slide_order(const Zip& zip);

struct SlideText {
  // Trailing white space removed from each line, empty lines dropped, each line ended by a line
  // feed; empty when no line is left.
  std::string page;
  // The slide is hidden in the presentation (its text is kept).
  bool hidden = false;
  // The text reached the limit: the page was cut there and the rest of the part was not read.
  bool cut = false;
};

// One slide part's text, its page holding at most `limit` bytes. Adds one to `hidden_pieces` for
// each hidden shape that held visible text.
SlideText slide_text(std::string_view slide_xml, std::uint64_t& hidden_pieces, std::size_t limit = SIZE_MAX);

}  // namespace noxel_core::office
