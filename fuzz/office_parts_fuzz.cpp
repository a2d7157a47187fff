// The readers of single Office XML parts, on any text. Byte 0 picks the reader: 0 a Word part
// (with the hidden styles of the same text read as a styles part), 1 a slide, 2 a sheet; the rest
// of the input is the part's XML (for a sheet, also read as a shared-strings part). Byte 0 divided by 3 also gives a small text limit (0 to 1,360
// bytes, in steps of 16): a text read within a limit that was not cut is the whole text, and a
// slide cut there keeps the limit. A sheet takes the limit as its cap and twice it as its ceiling:
// rows are left out only once the text has reached the cap, rows not cut are written as they are
// whole, and the text keeps the ceiling.
#include <string>
#include <string_view>

#include "sources/office_excel.hpp"
#include "sources/office_slides.hpp"
#include "sources/office_word.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

// Where the last line of rows ended by line feeds starts (0 for none or one). A quoted field may
// hold line feeds of its own, so this is at or after the start of the last row.
std::size_t last_line_start(std::string_view text) {
  const std::size_t before = text.size() < 2 ? std::string_view::npos : text.rfind('\n', text.size() - 2);
  return before == std::string_view::npos ? 0 : before + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view xml = fuzz::text_of(data + 1, size - 1);
  const std::size_t limit = static_cast<std::size_t>(data[0] / 3) * 16;
  switch (data[0] % 3) {
    case 0: {
      const office::HiddenStyles styles = office::hidden_styles(xml);
      std::uint64_t hidden = 0;
      std::uint64_t white = 0;
      const std::string first = office::word_text(xml, hidden, white, styles);
      std::uint64_t hidden_again = 0;
      std::uint64_t white_again = 0;
      fuzz::check(office::word_text(xml, hidden_again, white_again, styles) == first, "a Word part reads alike twice");
      fuzz::check(hidden == hidden_again && white == white_again, "counts agree");
      std::uint64_t hidden_within = 0;
      std::uint64_t white_within = 0;
      bool cut = false;
      const std::string within = office::word_text_within(xml, hidden_within, white_within, styles, limit, cut);
      fuzz::check(cut || within == first, "a Word part within its limit reads whole");
      break;
    }
    case 1: {
      std::uint64_t hidden = 0;
      const office::SlideText slide = office::slide_text(xml, hidden);
      if (!slide.page.empty()) fuzz::check(slide.page.back() == '\n', "a slide page ends its last line");
      fuzz::check(slide.page.find("\n\n") == std::string::npos && !slide.page.starts_with('\n'),
                  "a slide page has no empty lines");
      fuzz::check(!slide.cut, "a slide without a limit is never cut");
      std::uint64_t hidden_within = 0;
      const office::SlideText within = office::slide_text(xml, hidden_within, limit);
      fuzz::check(within.page.size() <= limit, "a slide page keeps its limit");
      if (!within.cut) fuzz::check(within.page == slide.page, "a slide within its limit reads whole");
      if (text::is_valid_utf8(xml)) fuzz::check(text::is_valid_utf8(within.page), "a cut slide page is UTF-8");
      break;
    }
    default: {
      const office::SharedStrings shared(std::vector<std::string>{"shared", "a,b", "q\"q"});
      const office::SharedStrings table = office::SharedStrings::read(xml);
      for (std::size_t i = 0; i < table.size(); ++i)
        if (text::is_valid_utf8(xml)) fuzz::check(text::is_valid_utf8(table[i]), "shared strings are UTF-8");
      std::uint64_t hidden = 0;
      const auto csv = office::sheet_csv(xml, shared, hidden);
      if (!csv) {
        fuzz::check(csv.error().starts_with("the cell reference "), "only a cell reference fails a sheet");
        break;
      }
      fuzz::check(csv->text.size() <= office::kSheetTextCeiling, "the sheet text keeps its ceiling");
      fuzz::check(!csv->rows_left || csv->text.size() >= office::kSheetTextCap,
                  "rows are left out only at the cap");
      std::uint64_t hidden_within = 0;
      const auto within = office::sheet_csv(xml, shared, hidden_within, limit, 2 * limit);
      fuzz::check(within.has_value(), "a sheet read whole is read within a limit too");
      const std::string& cut = within->text;
      fuzz::check(cut.size() <= 2 * limit, "a sheet text keeps its ceiling");
      fuzz::check(!within->rows_left || cut.size() >= limit, "rows are left out only at the limit");
      if (!within->cut) {
        // Rows are written whole or not at all.
        fuzz::check(std::string_view(csv->text).starts_with(cut), "a sheet within its limit keeps whole rows");
        if (!within->rows_left) fuzz::check(cut == csv->text, "a sheet within its limit reads whole");
      } else {
        // The rows before the one that ran past the ceiling are written as they would be whole.
        const std::size_t rows = last_line_start(cut);
        fuzz::check(csv->text.compare(0, rows, cut, 0, rows) == 0, "a cut sheet keeps the rows before the cut");
      }
      if (text::is_valid_utf8(xml)) fuzz::check(text::is_valid_utf8(cut), "a cut sheet text is UTF-8");
      break;
    }
  }
  return 0;
}
