// Word document text (docx): one page holding the body, then the footnotes and endnotes.
//
// Paragraph styles named Title or Heading N become "#" lines (at most six), table rows become
// lines of cells joined by " | ", and line breaks and tabs are kept. Hidden text (vanished runs,
// hidden styles, a font size under 1.5 points) is left out and counted; white text stays and is
// counted, since it may be hidden on a white page. Comments are not read; a note says so. The
// page keeps the document's text budget: reading stops once it is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sources/office_pages.hpp"
#include "sources/office_zip.hpp"
#include "util/result.hpp"

namespace noxel_core::office {

// Lower-cased style identifiers whose text is hidden.
using HiddenStyles = std::unordered_set<std::string>;

// The document's page and notes.
Result<DocText> read_docx(const Zip& zip);

// The hidden styles that a styles part defines.
HiddenStyles hidden_styles(std::string_view styles_xml);

// The text of one Word part (document, footnotes or endnotes). Adds to the two counters one for
// each hidden run and each white run that held visible characters. Never fails.
std::string word_text(std::string_view xml, std::uint64_t& hidden_pieces, std::uint64_t& white_pieces,
                      const HiddenStyles& styles);

// `word_text` that stops reading the part once its text passes `limit` bytes: the open paragraph,
// cell and row are then written as they stand, `cut` is set, and the text is longer than the
// limit (the caller cuts it).
std::string word_text_within(std::string_view xml, std::uint64_t& hidden_pieces, std::uint64_t& white_pieces,
                             const HiddenStyles& styles, std::size_t limit, bool& cut);

}  // namespace noxel_core::office
