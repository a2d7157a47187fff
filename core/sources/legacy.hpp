// The Office 97-2003 formats (doc, xls, ppt), which `office::read` hands over by extension. Each
// reader first looks at the file's first bytes and refuses content that does not match the
// extension, with a sentence that says how to re-save the file.
//
// - An old Word document is not parsed here: a compound file is converted by antiword, rich text
//   by unrtf, each run in the reader's confinement by the reader program (`noxel-reader
//   --convert`), with the document on its standard input as a sealed file in memory (60 seconds,
//   32 MiB of output). A current-format
//   Word file that carries the old extension (a ZIP archive) is read by `office::read` as the
//   .docx it is, before it gets here.
// - An old workbook is read by the BIFF8 reader (sources/biff8) and laid out like a current
//   workbook: "Sheet: {name}" and comma-separated rows. Sheet records that name one sheet's
//   offset are read once.
// - An old presentation is read by the record walk of sources/legacy_ppt.
// Each keeps the document's text budget (`office::TextBudget`) and says so when it cut the text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sources/biff8.hpp"
#include "sources/office_pages.hpp"
#include "util/result.hpp"

namespace noxel_core::legacy {

// At most this much of a converter's output is read.
inline constexpr std::size_t kConverterOutputCap = 32ull << 20;
// A sheet's text takes rows while it is shorter than this (its last line feed not counted), so the
// row that crosses the mark is written whole; the rows after it are left out and a note names the
// sheet.
inline constexpr std::size_t kXlsSheetTextCap = 400'000;
// A sheet's text never passes this: a row that alone would carry it further is cut between cells,
// and a note names the sheet.
inline constexpr std::size_t kXlsSheetTextCeiling = 2 * kXlsSheetTextCap;

// The programs that convert old Word files, and how long they may run. Tests name scripts of
// their own and short limits.
struct Converters {
  std::filesystem::path antiword = "/usr/bin/antiword";
  std::filesystem::path unrtf = "/usr/bin/unrtf";
  // Where antiword finds its character mapping files (UTF-8.txt). It looks in $ANTIWORDHOME when
  // set, else in $HOME/.antiword (with HOME unset: "/.antiword", after a complaint) and then in
  // the installed folder; naming the installed folder is all it needs, and no home is searched.
  std::string antiword_home = "/usr/share/antiword";
  std::chrono::milliseconds limit{60'000};
  // The program that runs a converter confined: none gives the reader program
  // (`confiner::program()`); an empty path runs the converter as it is (tests with scripts of their
  // own, which the confinement would not let run).
  std::optional<std::filesystem::path> confiner;
};

// Reads an old Word document, workbook or presentation ("doc", "xls" or "ppt").
Result<office::DocText> read(std::string_view extension, std::string_view bytes);

// Whether "doc" content is a ZIP archive: a current-format Word file with the old extension.
bool doc_is_zip(std::string_view bytes);

// The Word step, with the converters to use. ZIP content is refused here as not a Word file:
// `office::read` gives it to the .docx reader instead.
Result<office::DocText> read_doc(std::string_view bytes, const Converters& converters = {});
// The same for a sealed file in memory (channel::seal), which is handed to the converter as it is:
// its bytes are looked at where they lie and never copied. An empty file, or one not sealed, is
// refused as not a Word file.
Result<office::DocText> read_doc(int sealed, const Converters& converters = {});

// The workbook step: one page per visible sheet.
Result<office::DocText> read_xls(std::string_view bytes);

// One cell as a comma-separated field: numbers in plain decimal (no exponent), texts through
// `office::csv_cell`, booleans "true"/"false", errors in their text form.
std::string cell_text(const biff8::Cell& cell);

}  // namespace noxel_core::legacy
