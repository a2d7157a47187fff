// The BIFF8 workbook reader on a raw workbook stream: the sheet list, every sheet's cells and
// their text as fields. Cells come ordered and one per position, and every text is UTF-8.
#include <string>

#include "sources/biff8.hpp"
#include "sources/legacy.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto book = biff8::Workbook::open(fuzz::text_of(data, size));
  if (!book) {
    fuzz::check(!book.error().empty(), "a refusal says why");
    return 0;
  }
  for (const auto& s : book->shared_strings()) fuzz::check(text::is_valid_utf8(s), "shared strings are UTF-8");
  for (const auto& sheet : book->sheets()) {
    fuzz::check(text::is_valid_utf8(sheet.name), "sheet names are UTF-8");
    const auto cells = book->cells(sheet);
    if (!cells) {
      fuzz::check(!cells.error().empty(), "a sheet refusal says why");
      continue;
    }
    for (std::size_t i = 0; i < cells->size(); ++i) {
      const auto& c = (*cells)[i];
      if (i > 0) {
        const auto& p = (*cells)[i - 1];
        fuzz::check(p.row < c.row || (p.row == c.row && p.column < c.column), "cells are ordered, one per position");
      }
      fuzz::check(text::is_valid_utf8(legacy::cell_text(c)), "a cell's field is UTF-8");
    }
  }
  return 0;
}
