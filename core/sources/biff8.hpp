// The Excel 97-2003 workbook stream (BIFF8): its sheet list and each sheet's stored cell values.
//
// The stream is a sequence of records (2-byte type, 2-byte length, data). The globals part, from
// the first BOF to its EOF, gives the sheets (BOUNDSHEET: name, visibility and where the sheet's
// records start) and the shared strings (SST, continued over CONTINUE records). A sheet's records
// give its cells: numbers (NUMBER, RK, MULRK), texts (LABELSST, LABEL), booleans and errors
// (BOOLERR) and the last saved results of formulas (FORMULA, with a following STRING record for
// a text result). Charts and other objects embedded in a sheet (nested BOF to EOF) are passed
// over, as are blank cells that hold only a format.
//
// The stream's bytes are borrowed. Every length is checked against its record and every record
// against the stream; a record that does not fit ends the walk with what was read before it. The
// walks are linear in the stream's size: sheet records that name one offset give one sheet (the
// first), and a sheet's walk stops where the next sheet starts, so the sheets of one workbook
// together read each record once at most.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::biff8 {

// Why a workbook of the format before BIFF8 cannot be read.
inline constexpr std::string_view kExcel95 = "it is an Excel 5.0/95 workbook, older than Excel 97";

enum class Visibility : std::uint8_t { Visible, Hidden, VeryHidden };

struct Sheet {
  std::string name;
  Visibility visibility = Visibility::Visible;
  // Stream offset of the sheet's BOF record.
  std::uint32_t offset = 0;
  // Where the sheet's records stop at the latest: the next sheet's offset, or the stream's end.
  std::uint64_t end = 0;
};

struct Cell {
  enum class Kind : std::uint8_t { Number, Text, Boolean, Error };
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  Kind kind = Kind::Number;
  double number = 0;
  bool boolean = false;
  // The text of a text cell, or an error's text form ("#DIV/0!"), when the cell holds its own.
  std::string text;
  // A shared string's text, which stays in the workbook: many cells may name one long string.
  const std::string* shared = nullptr;

  std::string_view value_text() const { return shared ? std::string_view(*shared) : std::string_view(text); }

  static Cell of_number(double v) {
    Cell c;
    c.number = v;
    return c;
  }
  static Cell of_text(std::string t) {
    Cell c;
    c.kind = Kind::Text;
    c.text = std::move(t);
    return c;
  }
  static Cell of_shared(const std::string* s) {
    Cell c;
    c.kind = Kind::Text;
    c.shared = s;
    return c;
  }
  static Cell of_boolean(bool b) {
    Cell c;
    c.kind = Kind::Boolean;
    c.boolean = b;
    return c;
  }
  static Cell of_error(std::string_view t) {
    Cell c;
    c.kind = Kind::Error;
    c.text = std::string(t);
    return c;
  }
};

class Workbook {
 public:
  // Reads the globals part. Fails with a short description ("it is protected with a password",
  // "it is an Excel 5.0/95 workbook, older than Excel 97", …) that callers put in their sentence.
  static Result<Workbook> open(std::string_view stream);

  const std::vector<Sheet>& sheets() const { return sheets_; }
  const std::vector<std::string>& shared_strings() const { return shared_strings_; }

  // The sheet's cells that hold a value, ordered by row and then column, one per position (the
  // last record for a position wins). Cells of shared strings point into this workbook, which
  // must outlive them. Fails when the sheet's records do not start where the sheet list says.
  Result<std::vector<Cell>> cells(const Sheet& sheet) const;

 private:
  std::string_view stream_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> shared_strings_;
};

// The text form of a stored error code (0x07 → "#DIV/0!"); empty for an unknown code.
std::string_view error_text(std::uint8_t code);

}  // namespace noxel_core::biff8
