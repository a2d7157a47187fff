// The text and the drawing operators of each page of a PDF, from one run of the PDF reader
// (poppler's core) over each page.
//
// The reader runs every page's content once, into one text device that serves all pages (so the
// colour spaces a document shares, such as an embedded ICC profile, are set up once per document,
// not once per page), and counts the operators it runs on the way. Only the page's own content
// counts: the appearance streams of its annotations are run after it (their text is part of the
// page's text) but are not counted.
//
// Kept apart from the rest of the library (no unity batch, no precompiled header): the reader's
// headers put many short names (Object, Dict, Page, Array, ...) into the global namespace.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::pdf_pages {

struct PageRead {
  // The page's text as the reader lays it out (physical layout, UTF-8 as the reader writes it,
  // not checked), ending in the reader's page break (a form feed).
  std::string text;
  // The number of operations in the page's own content whose operator is one of "f", "F", "f*",
  // "S", "s", "B", "b", "c", "l", "re", "Do", "sh", "BI". Operations inside the forms and
  // patterns the page places are counted too: they only ever add to a count that "Do" or a fill
  // has already made more than 0.
  std::size_t drawing = 0;
};

// Every page in page order, or nothing when the bytes cannot be loaded as a PDF or the document
// is locked with a password. A page the reader cannot load has no text and no drawing.
std::optional<std::vector<PageRead>> read_pages(std::string_view bytes);

// The same pages handed one at a time to `each` (page numbers from 1, in order) as soon as each
// is read, so that no more than one page's text is held here at once. Returns the number of
// pages, or nothing (and `each` is never called) when the bytes cannot be loaded.
using EachPage = std::function<void(std::size_t number, PageRead&& page)>;
std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each);

}  // namespace noxel_core::pdf_pages
