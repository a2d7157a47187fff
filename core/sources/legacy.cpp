#include "sources/legacy.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "process/helper.hpp"
#include "sources/allowance.hpp"
#include "sources/compound.hpp"
#include "sources/legacy_ppt.hpp"
#include "sources/confiner.hpp"
#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/sanitized.hpp"
#include "util/text.hpp"

namespace noxel_core::legacy {
namespace {

constexpr std::string_view kNotWord =
    "this is not a Word file. If it opens in Word, save it again as .docx and add that file";
constexpr std::string_view kConverterMissing =
    "old .doc files are read with {}, which is missing here. Save the file as .docx and add that";
constexpr std::string_view kConverterTimedOut = "converting the .doc file took too long and was stopped";
constexpr std::string_view kConverterFailed =
    "{} could not read this as a Word file. Open it in Word and save it as .docx, then add that file";
constexpr std::string_view kConverted =
    "This old Word file was converted by {}. Tables and layout are flattened, and comments, headers and footnotes "
    "may be missing";

constexpr std::string_view kXlsKind = "Excel 97-2003 workbook";
constexpr std::string_view kXlsUnreadable = "this is not an Excel 97-2003 workbook that NOXEL can read ({})";
constexpr std::string_view kXlsSheetUnreadable = "the sheet {} could not be read ({})";
constexpr std::string_view kXlsNoSheets = "this workbook has no sheets";
constexpr std::string_view kXlsNoWorkbookStream = "it has no Workbook stream";
constexpr std::string_view kXlsOneHidden = "1 hidden sheet was left out";
constexpr std::string_view kXlsManyHidden = "{} hidden sheets were left out";
constexpr std::string_view kXlsCut = "The sheet {} is very long and was cut after {} characters";
constexpr std::string_view kXlsHiddenRows =
    "Hidden rows and columns in an old .xls file cannot be told apart, so they are included";
constexpr std::string_view kXlsStoredValues =
    "Cells show their stored values: formulas show their last saved result and a date shows as a serial number";

constexpr std::string_view kRtfSignature = "{\\rtf";
constexpr std::string_view kZipSignature{"PK\x03\x04", 4};

// "WordDocument" in UTF-16 little-endian: the main stream of every Word 97-2003 document.
constexpr std::string_view kWordStreamName{"W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0", 24};

// Windows-1252 characters 0x80 to 0x9F (0 where the code page has none).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// unrtf writes the document's own 8-bit characters as they are: text that is not UTF-8 is read
// in the Windows code page that rich text uses by default.
std::string rtf_output_text(std::string_view out) {
  if (text::is_valid_utf8(out)) return std::string(out);
  std::string s;
  s.reserve(out.size() + out.size() / 2);
  for (const char c : out) {
    const auto b = static_cast<unsigned char>(c);
    const char32_t mapped = b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b;
    text::append_utf8(s, mapped == 0 ? U'\uFFFD' : mapped);
  }
  return s;
}

// unrtf starts its text with a block about the conversion ("### Translation from RTF performed by
// UnRTF…", the document's title and author) that ends with a line of dashes.
std::string_view without_unrtf_header(std::string_view out) {
  if (!out.starts_with("###")) return out;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string_view line = out.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::size_t next = end == std::string_view::npos ? out.size() : end + 1;
    if (!line.empty() && line.find_first_not_of('-') == std::string_view::npos) return out.substr(next);
    at = next;
  }
  // No dashes: only the comment lines at the top go.
  at = 0;
  while (out.substr(at).starts_with("###")) {
    const std::size_t end = out.find('\n', at);
    at = end == std::string_view::npos ? out.size() : end + 1;
  }
  return out.substr(at);
}

bool program_missing(const std::filesystem::path& program) { return !fd::status(program); }

// The address space the converter's own program and libraries take before it reads anything.
constexpr std::size_t kConverterAddressSpace = 64u << 20;

enum class WordContent { Compound, Rtf, Zip, Other };

WordContent word_content(std::string_view bytes) {
  if (bytes.size() >= 8 && compound::has_signature(bytes))
    return bytes.find(kWordStreamName) != std::string_view::npos ? WordContent::Compound : WordContent::Other;
  if (bytes.size() >= 4) {
    if (bytes.starts_with(kRtfSignature)) return WordContent::Rtf;
    if (bytes.starts_with(kZipSignature)) return WordContent::Zip;
  }
  return WordContent::Other;
}

std::string number_text(double v) {
  if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v))
    return fmt::format("{}", static_cast<std::int64_t>(v));
  char buffer[512];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

// A cell as a comma-separated field, kept to at most `most` bytes (a text cell's shared string is
// never copied past that); `cut` tells whether anything was left out.
std::string cell_field_within(const biff8::Cell& cell, std::size_t most, bool& cut) {
  if (cell.kind == biff8::Cell::Kind::Text) return office::csv_cell_within(cell.value_text(), most, cut);
  std::string field = cell_text(cell);
  cut = field.size() > most;
  if (cut) field.resize(office::utf8_prefix(field, most).size());
  return field;
}

// A sheet's text and what was left out of it.
struct SheetText {
  std::string text;
  // Rows were left out once the text had reached the cap.
  bool rows_left = false;
  // A row ran past the ceiling and was cut between cells.
  bool row_cut = false;
};

// The sheet's rows, each with as many leading commas as columns left of the used rectangle. The
// cap is tested before each row: once the text without its last line feed has reached `cap`, the
// rows left are not written. A row that would carry the text past `ceiling` keeps its cells up to
// the last whole one that ends within it (when not even the first fits, the row's start, cut at a
// character boundary), is ended by a line feed, and ends the sheet.
SheetText sheet_text(const std::vector<biff8::Cell>& cells, std::size_t cap, std::size_t ceiling) {
  SheetText sheet;
  std::string& out = sheet.text;
  if (cells.empty()) return sheet;
  std::uint16_t first_column = cells.front().column;
  std::uint16_t last_column = cells.front().column;
  for (const auto& c : cells) {
    first_column = std::min(first_column, c.column);
    last_column = std::max(last_column, c.column);
  }
  const std::uint32_t first_row = cells.front().row;
  const std::uint32_t last_row = cells.back().row;
  // What the row being written may still take: the ceiling less its line feed.
  const auto room = [&] { return out.size() + 1 < ceiling ? ceiling - out.size() - 1 : 0; };
  std::size_t next = 0;
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    if (!out.empty() && out.size() - 1 >= cap) {
      sheet.rows_left = true;
      return sheet;
    }
    const std::size_t row_start = out.size();
    // Where the row's last whole cell ends (its start while none has).
    std::size_t whole_cells_end = row_start;
    out.append(std::min<std::size_t>(first_column, room() + 1), ',');
    bool fits = out.size() + 1 <= ceiling;
    for (std::uint32_t column = first_column; fits && column <= last_column; ++column) {
      if (column > first_column) out += ',';
      if (next < cells.size() && cells[next].row == row && cells[next].column == column) {
        bool field_cut = false;
        out += cell_field_within(cells[next++], room() + 1, field_cut);
        fits = !field_cut && out.size() + 1 <= ceiling;
        if (fits) whole_cells_end = out.size();
      }
      fits = fits && out.size() + 1 <= ceiling;
    }
    if (!fits) {
      if (whole_cells_end > row_start) {
        out.resize(whole_cells_end);
      } else {
        const std::size_t most = ceiling > row_start + 1 ? ceiling - row_start - 1 : 0;
        out.resize(row_start + office::utf8_prefix(std::string_view(out).substr(row_start), most).size());
      }
      if (out.size() > row_start) out += '\n';
      sheet.row_cut = true;
      return sheet;
    }
    out += '\n';
  }
  return sheet;
}

// The name by which a converter reads the document it is given on its standard input, where it
// cannot read a pipe (antiword must seek): the sealed file in memory itself, not a file of the
// person's or a copy in a temporary folder.
constexpr std::string_view kDocumentByName = "/proc/self/fd/0";

// Runs the converter `program` on the sealed file in memory `document` of `size` bytes, given as its
// standard input: it reads exactly these bytes, and no file of the person's is named to it.
Result<office::DocText> convert(int document, std::uint64_t size, const std::filesystem::path& program,
                                std::string_view name, std::vector<std::string> args,
                                std::vector<std::string> environment, const Converters& converters) {
  if (program_missing(program)) return fail(fmt::format(kConverterMissing, name));
  const std::filesystem::path runner = converters.confiner.value_or(confiner::program());
  std::shared_ptr<const trust::Program> confining;
  if (!runner.empty()) {
    confining = TRY(confiner::runnable(runner));
    TRY_VOID(confiner::judge_converter(program));
  }
  std::filesystem::path runs = program;
  if (!runner.empty()) {
    // The converter reads a file from outside, so it runs in the reader's confinement: the reader
    // program enters it (no network, no file of the person's, no new file) and then becomes the
    // converter, with a share of processor time and memory for the file's size.
    const auto cpu = allowance::cpu(size);
    runs = runner;
    std::vector<std::string> confined = {"--convert", std::to_string(cpu.count()),
                                         std::to_string(kConverterAddressSpace + allowance::memory(size)),
                                         program.string()};
    confined.insert(confined.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    args = std::move(confined);
  }
  // The document is the converter's standard input, which it reads from the start; the last of
  // its error output is kept, to be told when it does not end well.
  helper::Options options;
  options.held = confining.get();
  options.input = document;
  options.error_cap = helper_stop::kErrorTail;
  options.error_last = true;
  if (!runner.empty()) {
    const std::vector<std::string> sanitizers = sanitized::environment();
    environment.insert(environment.end(), sanitizers.begin(), sanitizers.end());
  }
  helper::Output ran = TRY(helper::run(runs, args, converters.limit, kConverterOutputCap, environment, options));
  const std::string who = fmt::format("the converter {}", name);
  // The confining program's first line says what it entered, before the converter's output.
  if (!runner.empty()) {
    const std::size_t line_end = ran.output.find('\n');
    if (const auto entered = helper_entered::parse(std::string_view(ran.output).substr(0, line_end))) {
      helper_entered::shared().heard(who, *entered);
      ran.output.erase(0, line_end == std::string::npos ? line_end : line_end + 1);
    }
  }
  if (!ran.success)
    helper_stop::tell_end(who, helper_stop::document(fmt::format("a .{} document", name == "unrtf" ? "rtf" : "doc")),
                          name, helper_stop::from_run(ran.timed_out, ran.signal, ran.exit_code), ran.error);
  if (ran.timed_out) return fail(std::string(kConverterTimedOut));
  if (!ran.success) return fail(fmt::format(kConverterFailed, name));
  const std::string& output = ran.output;
  std::string decoded = name == "unrtf" ? rtf_output_text(without_unrtf_header(output)) : text::valid_utf8(output);
  for (char& c : decoded)
    if (c == '\f' || c == '\r') c = '\n';
  office::TextBudget budget;
  budget.take(decoded);
  if (ran.truncated) budget.mark_cut();
  office::DocText out;
  out.pages.push_back(std::move(decoded));
  out.notes.push_back(fmt::format(kConverted, name));
  budget.add_note(out.notes);
  return out;
}

// The Word step on the sealed file `document`, whose bytes are `bytes`.
Result<office::DocText> read_doc_in(int document, std::string_view bytes, const Converters& converters) {
  switch (word_content(bytes)) {
    case WordContent::Other:
      return fail(std::string(kNotWord));
    case WordContent::Zip:  // office::read takes these to its .docx reader before they get here
      return fail(std::string(kNotWord));
    case WordContent::Rtf:  // unrtf reads its standard input when it is named no file
      return convert(document, bytes.size(), converters.unrtf, "unrtf", {"--text"}, {}, converters);
    case WordContent::Compound:
      break;
  }
  return convert(document, bytes.size(), converters.antiword, "antiword",
                 {"-m", "UTF-8.txt", std::string(kDocumentByName)}, {"ANTIWORDHOME=" + converters.antiword_home},
                 converters);
}

}  // namespace

bool doc_is_zip(std::string_view bytes) { return word_content(bytes) == WordContent::Zip; }

std::string cell_text(const biff8::Cell& cell) {
  switch (cell.kind) {
    case biff8::Cell::Kind::Number: return number_text(cell.number);
    case biff8::Cell::Kind::Text: return office::csv_cell(cell.value_text());
    case biff8::Cell::Kind::Boolean: return cell.boolean ? "true" : "false";
    case biff8::Cell::Kind::Error: return cell.text;
  }
  return {};
}

Result<office::DocText> read_doc(std::string_view bytes, const Converters& converters) {
  if (const WordContent content = word_content(bytes); content == WordContent::Other || content == WordContent::Zip)
    return fail(std::string(kNotWord));
  // The document as a sealed file in memory, which is what its converter is given.
  const fd::Fd document = TRY(channel::sealed_file("doc", bytes));
  return read_doc_in(document.get(), bytes, converters);
}

Result<office::DocText> read_doc(int sealed, const Converters& converters) {
  // Its bytes are looked at where they lie, and the converter reads the file itself.
  const std::optional<channel::Mapped> mapped = channel::map_sealed(sealed);
  if (!mapped) return fail(std::string(kNotWord));
  return read_doc_in(sealed, mapped->bytes(), converters);
}

Result<office::DocText> read_xls(std::string_view bytes) {
  if (!compound::has_signature(bytes)) return fail(compound::not_compound(kXlsKind));
  const auto unreadable = [](std::string_view why) { return fail(fmt::format(kXlsUnreadable, why)); };
  const auto file = compound::File::open(bytes);
  if (!file) return unreadable(file.error());
  auto stream = file->stream("/Workbook");
  if (!stream) return unreadable(stream.error());
  if (!*stream) {
    const auto old = file->stream("/Book");
    if (old && *old) return unreadable(biff8::kExcel95);
    return unreadable(kXlsNoWorkbookStream);
  }
  const std::string& workbook_bytes = **stream;
  const auto book = biff8::Workbook::open(workbook_bytes);
  if (!book) return unreadable(book.error());

  office::DocText out;
  office::TextBudget budget;
  std::uint64_t hidden = 0;
  std::vector<std::string> cut_sheets;
  for (const biff8::Sheet& sheet : book->sheets()) {
    if (sheet.visibility != biff8::Visibility::Visible) {
      ++hidden;
      continue;
    }
    if (budget.spent()) {
      budget.mark_cut();
      continue;
    }
    const auto cells = book->cells(sheet);
    if (!cells) return fail(fmt::format(kXlsSheetUnreadable, sheet.name, cells.error()));
    std::string page = fmt::format("Sheet: {}\n", sheet.name);
    if (page.size() < budget.left()) {
      // The sheet's own cap and ceiling, or what is left of the document's budget when that is
      // less: what the budget leaves out is told by its note, what the sheet's own limits leave out
      // names the sheet.
      const std::size_t room = budget.left() - page.size();
      const SheetText text =
          sheet_text(*cells, std::min(kXlsSheetTextCap, room), std::min(kXlsSheetTextCeiling, room));
      if ((text.row_cut && room < kXlsSheetTextCeiling) || (text.rows_left && room < kXlsSheetTextCap)) {
        budget.mark_cut();
      } else if (text.row_cut || text.rows_left) {
        cut_sheets.push_back(sheet.name);
      }
      page += text.text;
    }
    budget.take(page);
    out.pages.push_back(std::move(page));
  }
  if (out.pages.empty() && hidden == 0) return fail(std::string(kXlsNoSheets));
  office::add_count_note(out.notes, hidden, kXlsOneHidden, kXlsManyHidden);
  for (const auto& name : cut_sheets) out.notes.push_back(fmt::format(kXlsCut, name, kXlsSheetTextCap));
  out.notes.emplace_back(kXlsHiddenRows);
  out.notes.emplace_back(kXlsStoredValues);
  budget.add_note(out.notes);
  return out;
}

Result<office::DocText> read(std::string_view extension, std::string_view bytes) {
  if (extension == "doc") return read_doc(bytes);
  if (extension == "xls") return read_xls(bytes);
  if (extension == "ppt") return read_ppt(bytes);
  return fail(fmt::format(".{} is not an Office type", extension));
}

}  // namespace noxel_core::legacy
