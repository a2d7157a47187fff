/*
 * Turns the tables of a document into an .xlsx workbook with one worksheet per table. Tables are
 * first collected as plain cell text, each named after the nearest heading above it, and then
 * written as the XML parts of an Office package and packed into a ZIP without compression. The
 * parts refer to each other by number, so the content types, the workbook, its relationships and
 * the sheet file names must all count the sheets in the same order. A byte budget runs through the
 * building, and the file is saved only once the whole workbook exists.
 */
#include "documents/xlsx.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "documents/zip_writer.hpp"
#include "util/text.hpp"

namespace noxel_core::xlsx {

namespace {

// These strings are identifiers that spreadsheet programs compare exactly; they are not fetched,
// and a changed character makes the package unreadable.
constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kSpreadsheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kDocumentRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kOfficeDocumentRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kWorksheetRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kStylesRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";

// Excel refuses sheet names longer than 31 characters.
constexpr std::size_t kSheetNameMax = 31;

// Sheet names are equal when their bytes are, after ASCII upper-case letters are made lower
// case; this key makes such names equal as strings.
std::string sheet_name_key(std::string_view name) { return text::ascii_lower(name); }

using XlsxEntry = zip_writer::Entry;

// Escapes text for use in both element content and quoted attributes. Control bytes other than
// tab, line feed and carriage return are dropped, because XML 1.0 does not allow them even when
// escaped.
void append_xml(std::string& out, std::string_view text) {
  for (char ch : text) {
    // Plain char may be signed, in which case UTF-8 bytes such as 0xC3 would be negative and be
    // dropped as controls below.
    auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') break;
        out.push_back(ch);
    }
  }
}

// A sheet's XML, or none once it passes `budget` bytes.
std::optional<std::string> worksheet_xml(const NamedSheet& sheet, std::size_t budget) {
  // Only a guess for the reservation, with 24 bytes of markup per row and 80 per cell. Escaping
  // can push the real size past it, which costs a reallocation and nothing else.
  std::size_t estimate = 200;
  for (const auto& row : sheet.rows) {
    estimate += 24;
    for (const auto& cell : row) estimate += cell.size() + 80;
  }
  std::string out;
  out.reserve(estimate);
  out += kXmlDeclaration;
  out += "<worksheet xmlns=\"";
  out += kSpreadsheetNs;
  out += "\"><sheetData>";
  std::string ref;
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const std::string row_number = std::to_string(r + 1);
    out += "<row r=\"";
    out += row_number;
    out += "\">";
    const auto& row = sheet.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      ref = column_letters(c + 1);
      ref += row_number;
      out += "<c r=\"";
      out += ref;
      out += '"';
      // The first row is the header. Style 1 is the bold entry in the cellXfs list of the styles
      // part, so the two must change together.
      if (r == 0) out += " s=\"1\"";
      // Header cells stay text even when they look numeric, such as a year. A number goes in
      // unescaped, which is sound because is_number() admits only digits, a leading minus and a
      // point.
      if (r > 0 && is_number(row[c])) {
        out += "><v>";
        out += row[c];
        out += "</v></c>";
      } else {
        // Inline strings keep the text in the cell, so the package needs no shared string part.
        // The space attribute preserves blanks and line breaks.
        out += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
        append_xml(out, row[c]);
        out += "</t></is></c>";
      }
    }
    out += "</row>";
    // Checked once per finished row, so a row is always built whole before the sheet is given up.
    if (out.size() > budget) return std::nullopt;
  }
  out += "</sheetData></worksheet>";
  return out;
}

}  // namespace

std::string text_of(const std::vector<office_export::Span>& runs) {
  std::string joined;
  for (const auto& run : runs) joined += run.text;
  // Most cells are ASCII at both ends: trim those bytes without decoding the whole text.
  std::string_view view = joined;
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!view.empty() && ascii_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && ascii_space(view.back())) view.remove_suffix(1);
  // Only a non-ASCII byte at either end, such as the 0xC3 that starts "é", can hide a Unicode
  // space, so only then is the slower trim needed.
  if (!view.empty() && (static_cast<unsigned char>(view.front()) >= 0x80 || static_cast<unsigned char>(view.back()) >= 0x80))
    view = text::trim(view);
  // The view points into a local string, so the result has to be a copy.
  return std::string(view);
}

// Makes a name that Excel accepts and that differs from all earlier ones, ignoring ASCII case.
// With "Sales" taken, "sales" becomes "sales (2)", then "sales (3)". A heading with nothing usable
// left gives "Table".
std::string sheet_name(std::string_view heading, const std::vector<std::string>& earlier) {
  std::string kept;
  for (std::size_t i = 0; i < heading.size();) {
    // next_scalar() moves `i` past the character it reads, which is why the loop has no increment
    // of its own.
    char32_t c = text::next_scalar(heading, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    // Excel forbids these characters in sheet names, and it also forbids an apostrophe at either
    // end, which is handled below.
    if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']') continue;
    text::append_utf8(kept, c);
  }
  std::string_view base_view = text::trim(kept);
  while (!base_view.empty() && base_view.front() == '\'') base_view.remove_prefix(1);
  while (!base_view.empty() && base_view.back() == '\'') base_view.remove_suffix(1);
  std::string base = base_view.empty() ? std::string("Table") : text::cut(base_view, kSheetNameMax);
  // One set of the earlier names, so that many tables under one heading stay linear per name.
  std::unordered_set<std::string> taken;
  taken.reserve(earlier.size());
  for (const auto& e : earlier) taken.insert(sheet_name_key(e));
  if (!taken.contains(sheet_name_key(base))) return base;
  for (std::size_t counter = 2;; ++counter) {
    std::string suffix = " (" + std::to_string(counter) + ")";
    // The base is shortened to make room for the suffix, so the limit holds for the whole name: "
    // (2)" leaves 27 for the base and " (10)" leaves 26.
    std::string candidate = text::cut(base, kSheetNameMax - suffix.size()) + suffix;
    if (!taken.contains(sheet_name_key(candidate))) return candidate;
  }
}

// The last heading of any level stays in force until the next one, so two tables under "Costs"
// become "Costs" and "Costs (2)". Tables without rows are skipped and use up no name.
std::vector<NamedSheet> tables(const office_export::Document& document) {
  std::vector<NamedSheet> sheets;
  std::vector<std::string> names;
  std::string heading;
  for (const auto& block : document.blocks) {
    if (block.kind == "heading") {
      heading = text_of(block.runs);
      continue;
    }
    if (block.kind != "table" || block.rows.empty()) continue;
    NamedSheet sheet;
    sheet.name = sheet_name(heading, names);
    names.push_back(sheet.name);
    sheet.rows.reserve(block.rows.size());
    for (const auto& row : block.rows) {
      std::vector<std::string> cells;
      cells.reserve(row.size());
      for (const auto& cell : row) cells.push_back(text_of(cell));
      sheet.rows.push_back(std::move(cells));
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

std::string xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml(out, text);
  return out;
}

// Accepts only plain decimals that lose nothing as a number: "0", "-12" and "0.50" pass, while
// "007", ".5", "5.", "+1" and "1e5" stay text.
bool is_number(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  // The limit of 15 counts the point but not the sign. Spreadsheets keep about 15 significant
  // digits, so longer identifiers would be altered if stored as numbers.
  if (text.empty() || text.size() > 15) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < text.size() && digit(text[i])) ++i;
  if (i == 0 || (text[0] == '0' && i > 1)) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  // Steps over the point and remembers where the fraction starts, so that "5." is refused for
  // having no digit after it.
  std::size_t fraction = ++i;
  while (i < text.size() && digit(text[i])) ++i;
  return i > fraction && i == text.size();
}

// Column numbers start at 1, and there is no zero digit, hence the subtraction in each step. For
// 28, 27 % 26 gives B and 27 / 26 leaves 1, which gives A in front: "AB". Column 26 is "Z", and 0
// gives an empty string.
std::string column_letters(std::size_t column) {
  std::string letters;
  while (column > 0) {
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  return letters;
}

std::optional<std::string> workbook(const std::vector<NamedSheet>& sheets) {
  return workbook(sheets, std::numeric_limits<std::size_t>::max()).value_or(std::nullopt);
}

// Has three outcomes: no value when there are no sheets, an error when the XML passes the budget,
// and otherwise the bytes of the archive.
Result<std::optional<std::string>> workbook(const std::vector<NamedSheet>& sheets, std::size_t budget) {
  if (sheets.empty()) return std::nullopt;
  const std::size_t n = sheets.size();
  const std::string declaration(kXmlDeclaration);
  std::vector<XlsxEntry> entries;

  std::string types = declaration + "<Types xmlns=\"" + std::string(kContentTypesNs) +
                      "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
                      "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-"
                      "officedocument.spreadsheetml.sheet.main+xml\"/><Override PartName=\"/xl/styles.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  for (std::size_t i = 1; i <= n; ++i)
    types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  types += "</Types>";
  entries.push_back({"[Content_Types].xml", std::move(types)});

  entries.push_back({"_rels/.rels", declaration + "<Relationships xmlns=\"" + std::string(kPackageRelsNs) +
                                        "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kOfficeDocumentRel) +
                                        "\" Target=\"xl/workbook.xml\"/></Relationships>"});

  std::string book = declaration + "<workbook xmlns=\"" + std::string(kSpreadsheetNs) + "\" xmlns:r=\"" +
                     std::string(kDocumentRelsNs) + "\"><sheets>";
  // Sheet i uses rId i here, in the relationships and in its file name. The styles part takes n +
  // 1, the first id left free.
  for (std::size_t i = 1; i <= n; ++i)
    book += "<sheet name=\"" + xml(sheets[i - 1].name) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId" +
            std::to_string(i) + "\"/>";
  book += "</sheets></workbook>";
  entries.push_back({"xl/workbook.xml", std::move(book)});

  std::string rels = declaration + "<Relationships xmlns=\"" + std::string(kPackageRelsNs) + "\">";
  for (std::size_t i = 1; i <= n; ++i)
    rels += "<Relationship Id=\"rId" + std::to_string(i) + "\" Type=\"" + std::string(kWorksheetRel) +
            "\" Target=\"worksheets/sheet" + std::to_string(i) + ".xml\"/>";
  rels += "<Relationship Id=\"rId" + std::to_string(n + 1) + "\" Type=\"" + std::string(kStylesRel) +
          "\" Target=\"styles.xml\"/></Relationships>";
  entries.push_back({"xl/_rels/workbook.xml.rels", std::move(rels)});

  // The order inside cellXfs matters: entry 0 is the plain font and entry 1 the bold one that
  // header cells select. The two fills are the pair that Excel expects in the first places.
  entries.push_back(
      {"xl/styles.xml",
       declaration + "<styleSheet xmlns=\"" + std::string(kSpreadsheetNs) +
           "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
           "<name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border/></borders>"
           "<cellStyleXfs count=\"1\"><xf/></cellStyleXfs><cellXfs count=\"2\"><xf fontId=\"0\"/>"
           "<xf fontId=\"1\" applyFont=\"1\"/></cellXfs></styleSheet>"});

  std::size_t built = 0;
  for (const XlsxEntry& entry : entries) built += entry.data.size();
  for (std::size_t i = 1; i <= n; ++i) {
    // The fixed parts count against the budget too. Taking the smaller value first keeps the
    // unsigned subtraction from wrapping: with 500 bytes built and a budget of 300 the remainder
    // is 0, not a huge number.
    auto xml = worksheet_xml(sheets[i - 1], budget - std::min(built, budget));
    if (!xml) return fail(std::string(office_export::kOutputPastText));
    built += xml->size();
    entries.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml", std::move(*xml)});
  }

  return zip_writer::stored(entries);
}

// Returns the number of sheets written. A document without tables gives 0 and creates no file, and
// a failed build returns before anything is saved.
Result<std::size_t> sheet(const office_export::Document& document, const std::filesystem::path& path) {
  const auto sheets = tables(document);
  auto bytes = TRY(workbook(sheets, office_export::output_budget(document)));
  if (!bytes) return 0;
  TRY_VOID(office_export::save(*bytes, path));
  return sheets.size();
}

}  // namespace noxel_core::xlsx
