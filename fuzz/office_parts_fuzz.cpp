// The readers of single Office XML parts, on any text. Byte 0 picks the reader: 0 a Word part
// (with the hidden styles of the same text read as a styles part), 1 a slide, 2 a sheet; the rest
// of the input is the part's XML.
#include <string>

#include "sources/office_excel.hpp"
#include "sources/office_slides.hpp"
#include "sources/office_word.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view xml = fuzz::text_of(data + 1, size - 1);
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
      break;
    }
    case 1: {
      std::uint64_t hidden = 0;
      const office::SlideText slide = office::slide_text(xml, hidden);
      if (!slide.page.empty()) fuzz::check(slide.page.back() == '\n', "a slide page ends its last line");
      fuzz::check(slide.page.find("\n\n") == std::string::npos && !slide.page.starts_with('\n'),
                  "a slide page has no empty lines");
      break;
    }
    default: {
      const std::vector<std::string> shared = {"shared", "a,b", "q\"q"};
      std::uint64_t hidden = 0;
      const auto csv = office::sheet_csv(xml, shared, hidden);
      if (!csv) {
        fuzz::check(csv.error().starts_with("the cell reference "), "only a cell reference fails a sheet");
      } else {
        // The cap is tested before each row, and a row holds at most 16,384 fields.
        fuzz::check(csv->size() < office::kSheetTextCap + xml.size() * 4 + office::kExcelColumns + 2,
                    "the sheet text keeps near its cap");
      }
      break;
    }
  }
  return 0;
}
