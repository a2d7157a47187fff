// What every Office reader gives back: the text page by page, and notes on what was left out or
// may mislead. Shared by the readers of the current formats and of the 97-2003 ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::office {

struct DocText {
  // A Word document gives one page; a presentation one per slide, in slide order; a workbook one
  // per sheet read.
  std::vector<std::string> pages;
  // Finished sentences on what was left out or may mislead, in the reader's fixed order.
  std::vector<std::string> notes;
};

// Adds the note for `count` things left out or kept: `one` when the count is 1, otherwise `many`
// with the count in place of its "{}"; nothing when the count is 0.
void add_count_note(std::vector<std::string>& notes, std::uint64_t count, std::string_view one, std::string_view many);

// One comma-separated field of a workbook's text (current and old formats alike): quoted, with
// inner quotes doubled, when the text holds a line feed, a carriage return, a double quote or a
// comma; otherwise as it is (also when empty).
std::string csv_cell(std::string_view text);

}  // namespace noxel_core::office
