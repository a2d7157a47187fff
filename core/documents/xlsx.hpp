// The spreadsheet writer: every table of a client document becomes one worksheet of an Excel
// workbook (.xlsx), named after the heading above it. Every part of the package is a fixed text
// with a few values, packed in a stored (uncompressed) ZIP written here byte by byte, so the
// same document always gives the same bytes. The file is made through `office_export::save`:
// created new, never over anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office_export.hpp"
#include "util/result.hpp"

namespace noxel_core::xlsx {

// One worksheet: its name and its rows of cell texts; the first row is the header row.
struct NamedSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;

  bool operator==(const NamedSheet&) const = default;
};

// Writes the document's tables to `path` as a new workbook and gives the number of sheets. A
// document without a table (or only tables without rows) writes nothing and gives 0. Failures
// are office_export::kOutputPastText (the sheets past the document's output budget) and the
// saver's sentences unchanged (the path exists, the package is over 32 MiB, ...).
Result<std::size_t> sheet(const office_export::Document& document, const std::filesystem::path& path);

// The named sheets of the document in order: each table with rows, named with `sheet_name`
// after the last heading before it ("Table" before any heading).
std::vector<NamedSheet> tables(const office_export::Document& document);

// The runs' texts joined without marks, trimmed of white space at both ends.
std::string text_of(const std::vector<office_export::Span>& runs);

// The next sheet's name from a heading: the characters Excel refuses (* / : ? [ \ ] and control
// characters) removed, white space and then apostrophes trimmed from both ends, "Table" when
// nothing is left, at most 31 characters, and made unique among `earlier` (ASCII letters compared
// without regard to case) with a counter: "Sales (2)", "Sales (3)".
std::string sheet_name(std::string_view heading, const std::vector<std::string>& earlier);

// Text safe for XML character data and attribute values: control characters other than tab,
// line feed and carriage return removed; & < > and the double quote escaped.
std::string xml(std::string_view text);

// Whether a body cell is written as a number: an optional "-", an integer part without a leading
// zero (but "0" itself), an optional "." and fraction, at most 15 bytes after the sign.
bool is_number(std::string_view text);

// The column letters of a 1-based column number: 1 "A", 26 "Z", 27 "AA", 703 "AAA".
std::string column_letters(std::size_t column);

// The bytes of the .xlsx package for the sheets, or none when there are none.
std::optional<std::string> workbook(const std::vector<NamedSheet>& sheets);
// The same, its parts counted as they are written against `budget` bytes: past it,
// office_export::kOutputPastText.
Result<std::optional<std::string>> workbook(const std::vector<NamedSheet>& sheets, std::size_t budget);

}  // namespace noxel_core::xlsx
