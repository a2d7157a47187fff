// Excel workbook text: each visible sheet becomes one page, "Sheet: {name}" and then the sheet's
// cells as comma-separated values, one line per row that has any.
//
// Hidden sheets, rows and columns are left out and counted. Cells show their stored values: a
// formula its last saved result, a date its serial number, a boolean TRUE or FALSE. A sheet's text
// takes rows while it is shorter than 400,000 bytes (tested before each row, so no ordinary row is
// cut in half) and the rest of the sheet is not read, so a huge sheet cannot swamp the source. Only
// a row that alone runs far past that mark, such as many cells naming one long shared string, is
// cut, between cells, at twice the mark, and the sheet is named in a note. The whole workbook keeps
// the document's text budget. Rows are kept sparse: a cell costs only when it is written, whatever
// its column. A sheet part that the workbook names several times is read once.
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

// Rows are written while a sheet's text is shorter than this.
inline constexpr std::size_t kSheetTextCap = 400'000;
// A sheet's text never passes this: the row that would carry it further is cut between cells.
inline constexpr std::size_t kSheetTextCeiling = 2 * kSheetTextCap;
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
  // The rows, each ended by a line feed; at most the ceiling's bytes.
  std::string text;
  // A row ran past the ceiling and was cut between cells.
  bool cut = false;
  // A row with text was left out because the text had reached the cap.
  bool rows_left = false;
};

// One sheet part's text (its XML as given), with the workbook's shared strings. Each row with text
// is written whole while the text is shorter than `cap`; the first one that finds the cap reached
// is left out, and nothing after it is read. A row that would carry the text past `ceiling` keeps
// its fields up to the last whole one that ends within it (when not even the first fits, the
// first's start, cut at a character boundary), is ended by a line feed, and ends the sheet. Adds
// one to `hidden_rows_or_columns` for each hidden row and each hidden column range read.
Result<SheetCsv> sheet_csv(std::string_view sheet_xml, const SharedStrings& shared_strings,
                           std::uint64_t& hidden_rows_or_columns, std::size_t cap = kSheetTextCap,
                           std::size_t ceiling = kSheetTextCeiling);

// `csv_cell`, the comma-separated field of a cell, is in sources/office_pages: the old workbooks
// use it too.

}  // namespace noxel_core::office
