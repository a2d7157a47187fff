// Excel workbook text: each visible sheet becomes one page, "Sheet: {name}" and then the sheet's
// cells as comma-separated values, one line per row that has any.
//
// Hidden sheets, rows and columns are left out and counted. Cells show their stored values: a
// formula its last saved result, a date its serial number, a boolean TRUE or FALSE. A sheet's text
// stops growing at 400,000 bytes, inside a row too (the row that crosses the mark is cut there and
// the sheet is named in a note), and the rest of the sheet is not read, so a huge sheet cannot swamp
// the source and a row of many cells naming one long shared string cannot grow past the mark. The
// whole workbook keeps the document's text budget. Rows are kept sparse: a cell costs only when it
// is written, whatever its column. A sheet part that the workbook names several times is read once.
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

inline constexpr std::size_t kSheetTextCap = 400'000;
// Columns A to XFD.
inline constexpr std::uint64_t kExcelColumns = 16'384;

// The workbook's shared strings, held in one buffer: an entry costs its text and four bytes, so a
// shared-strings part of millions of empty items stays small.
class SharedStrings {
 public:
  SharedStrings() = default;
  // The strings given, in order.
  SharedStrings(const std::vector<std::string>& strings);  // NOLINT: tests pass plain lists
  // Reads a shared-strings part: each item's text runs joined, phonetic guides left out.
  static SharedStrings read(std::string_view xml);

  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  void push_back(std::string_view s);

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// The workbook's pages and notes.
Result<DocText> read_xlsx(const Zip& zip);

struct SheetCsv {
  // The rows, each ended by a line feed; at most the limit's bytes.
  std::string text;
  // Text was left out at the limit.
  bool cut = false;
};

// One sheet part's text (its XML as given), with the workbook's shared strings, holding at most
// `limit` bytes: the row that would cross it is cut there (at a character boundary, then ended by
// a line feed), and nothing after it is read. Adds one to `hidden_rows_or_columns` for each hidden
// row and each hidden column range read.
Result<SheetCsv> sheet_csv(std::string_view sheet_xml, const SharedStrings& shared_strings,
                           std::uint64_t& hidden_rows_or_columns, std::size_t limit = kSheetTextCap);

// `csv_cell`, the comma-separated field of a cell, is in sources/office_pages: the old workbooks
// use it too.

}  // namespace noxel_core::office
