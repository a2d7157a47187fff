#include "sources/office_excel.hpp"

#include <array>
#include <map>

#include <fmt/format.h>

#include "sources/office_xml.hpp"
#include "util/text.hpp"

namespace noxel_core::office {
namespace {

constexpr std::string_view kNoWorkbook = "this is not an Excel workbook (it has no xl/workbook.xml)";
constexpr std::string_view kNoSheets = "this workbook has no sheets";
constexpr std::string_view kStoredValues =
    "Cells show their stored values: formulas show their last saved result and a date shows as a serial number";

// The hidden columns of one sheet, one bit per column A to XFD.
class HiddenColumns {
 public:
  // Hides the 0-based columns from `first` up to but not including `end`.
  void hide(std::uint64_t first, std::uint64_t end) {
    end = std::min(end, kExcelColumns);
    for (std::uint64_t c = first; c < end;) {
      auto& word = words_[c / 64];
      const std::uint64_t bit = c % 64;
      const std::uint64_t span = std::min<std::uint64_t>(64 - bit, end - c);
      const std::uint64_t mask = span == 64 ? ~0ull : ((1ull << span) - 1) << bit;
      word |= mask;
      c += span;
    }
  }
  bool hidden(std::uint64_t column) const {
    return column < kExcelColumns && (words_[column / 64] >> (column % 64)) & 1;
  }

 private:
  std::array<std::uint64_t, kExcelColumns / 64> words_{};
};

std::vector<std::string> shared_strings_of(std::string_view xml) {
  std::vector<std::string> out;
  bool item = false;
  bool in_text = false;
  bool phonetic = false;
  std::string collected;
  Tokens reader(xml);
  Tok tok;
  while (reader.next(tok)) {
    if (tok.is_open("si")) {
      if (tok.self_closing) {
        out.emplace_back();
      } else {
        collected.clear();
        item = true;
      }
    } else if (tok.is_close("si")) {
      out.push_back(std::move(collected));
      collected.clear();
      item = false;
    } else if (tok.is_start("t")) {
      if (item) in_text = true;
    } else if (tok.is_close("t")) {
      in_text = false;
    } else if (tok.is_open("rph")) {
      phonetic = true;
    } else if (tok.is_close("rph")) {
      phonetic = false;
    } else if (tok.kind == Tok::Kind::Text && in_text && !phonetic) {
      collected += tok.text;
    }
  }
  return out;
}

// The 0-based column of a cell reference such as "B7" (0 when it starts with no letter), or the
// refusal when it lies past column XFD.
Result<std::uint64_t> column_of(std::string_view reference) {
  std::uint64_t number = 0;
  for (const char c : reference) {
    std::uint64_t letter = 0;
    if (c >= 'A' && c <= 'Z') {
      letter = static_cast<std::uint64_t>(c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      letter = static_cast<std::uint64_t>(c - 'a' + 1);
    } else {
      break;
    }
    number = number * 26 + letter;
    if (number > kExcelColumns)
      return fail(fmt::format("the cell reference {} is past Excel's last column", text::cut(reference, 24)));
  }
  return number == 0 ? 0 : number - 1;
}

std::string cell_text(std::string_view type, std::string value, const std::vector<std::string>& shared) {
  if (type == "b") return text::trim(value) == "1" ? "TRUE" : "FALSE";
  if (type == "s") {
    const auto index = parse_decimal(text::trim(value));
    if (!index || *index >= shared.size()) return {};
    return shared[static_cast<std::size_t>(*index)];
  }
  return value;
}

// Writes a row whose columns between its cells are empty fields.
void write_row(const std::map<std::uint64_t, std::string>& cells, std::string& out) {
  bool first = true;
  std::uint64_t previous = 0;
  for (const auto& [column, value] : cells) {
    out.append(static_cast<std::size_t>(first ? column : column - previous), ',');
    out += csv_cell(value);
    first = false;
    previous = column;
  }
  out += '\n';
}

}  // namespace

Result<std::string> sheet_csv(std::string_view sheet_xml, const std::vector<std::string>& shared_strings,
                              std::uint64_t& hidden_rows_or_columns) {
  Tok tok;
  HiddenColumns hidden_columns;
  {
    Tokens columns(sheet_xml);
    while (columns.next(tok)) {
      if (!tok.is_open("col") || tok.attr_or_empty("hidden") != "1") continue;
      const std::uint64_t min = parse_decimal(tok.attr_or_empty("min")).value_or(1);
      const std::uint64_t max = parse_decimal(tok.attr_or_empty("max")).value_or(min);
      const std::uint64_t reach = min > UINT64_MAX - kExcelColumns ? UINT64_MAX : min + kExcelColumns;
      hidden_columns.hide(min == 0 ? 0 : min - 1, std::min(max, reach));
      ++hidden_rows_or_columns;
    }
  }

  std::string out;
  // The current row, sparse: column to text.
  std::map<std::uint64_t, std::string> row;
  bool row_hidden = false;
  std::uint64_t column = 0;
  std::string type;
  std::string value;
  bool in_value = false;
  bool in_inline = false;
  bool in_inline_text = false;
  Tokens cells(sheet_xml);
  while (cells.next(tok)) {
    switch (tok.kind) {
      case Tok::Kind::Open:
        if (tok.name == "row") {
          row.clear();
          row_hidden = tok.attr_or_empty("hidden") == "1";
          if (row_hidden) ++hidden_rows_or_columns;
        } else if (tok.name == "c") {
          if (const std::string* reference = tok.attr("r")) {
            column = TRY(column_of(*reference));
          } else {
            column = row.empty() ? 0 : row.rbegin()->first + 1;
          }
          type = tok.attr_or_empty("t");
          value.clear();
        } else if (tok.name == "v") {
          if (!tok.self_closing) in_value = true;
        } else if (tok.name == "is") {
          in_inline = true;
        } else if (tok.name == "t") {
          if (!tok.self_closing && in_inline) in_inline_text = true;
        }
        break;
      case Tok::Kind::Close:
        if (tok.name == "v") {
          in_value = false;
        } else if (tok.name == "is") {
          in_inline = false;
        } else if (tok.name == "t") {
          in_inline_text = false;
        } else if (tok.name == "c") {
          std::string text = cell_text(type, std::move(value), shared_strings);
          value.clear();
          if (!row_hidden && !hidden_columns.hidden(column)) row[column] = std::move(text);
        } else if (tok.name == "row") {
          if (row_hidden) break;
          while (!row.empty() && row.rbegin()->second.empty()) row.erase(std::prev(row.end()));
          if (!row.empty() && out.size() < kSheetTextCap) write_row(row, out);
        }
        break;
      case Tok::Kind::Text:
        if (in_value || in_inline_text) value += tok.text;
        break;
    }
  }
  return out;
}

Result<DocText> read_xlsx(const Zip& zip) {
  const auto workbook = TRY(zip.text("xl/workbook.xml"));
  if (!workbook) return fail(std::string(kNoWorkbook));
  std::vector<Relationship> relationships;
  if (const auto part = TRY(zip.text("xl/_rels/workbook.xml.rels"))) relationships = rels(*part);
  std::vector<std::string> shared;
  if (const auto part = TRY(zip.text("xl/sharedStrings.xml"))) shared = shared_strings_of(*part);

  DocText result;
  std::uint64_t hidden_sheets = 0;
  std::uint64_t hidden_rows_or_columns = 0;
  std::uint64_t position = 0;
  Tokens reader(*workbook);
  Tok tok;
  while (reader.next(tok)) {
    if (!tok.is_open("sheet")) continue;
    ++position;
    const std::string_view state = tok.attr_or_empty("state");
    if (state == "hidden" || state == "veryHidden" || state == "veryhidden") {
      ++hidden_sheets;
      continue;
    }
    const std::string* name_attr = tok.attr("name");
    const std::string name = name_attr ? *name_attr : std::string("Sheet");
    std::string part_name;
    const std::string* id = tok.attr("r:id");
    if (const Relationship* rel = id ? find_rel(relationships, *id) : nullptr) {
      std::string_view target = rel->target;
      while (target.starts_with("/xl/")) target.remove_prefix(4);
      while (target.starts_with('/')) target.remove_prefix(1);
      part_name = fmt::format("xl/{}", target);
    } else {
      part_name = fmt::format("xl/worksheets/sheet{}.xml", position);
    }
    const auto sheet = TRY(zip.text(part_name));
    if (!sheet) return fail(fmt::format("the sheet {} is missing from the file", name));
    const std::string csv = TRY(sheet_csv(*sheet, shared, hidden_rows_or_columns));
    result.pages.push_back(fmt::format("Sheet: {}\n{}", name, csv));
  }
  if (result.pages.empty() && hidden_sheets == 0) return fail(std::string(kNoSheets));

  add_count_note(result.notes, hidden_sheets, "1 hidden sheet was left out", "{} hidden sheets were left out");
  add_count_note(result.notes, hidden_rows_or_columns, "1 hidden row or column was left out",
                 "{} hidden rows or columns were left out");
  result.notes.emplace_back(kStoredValues);
  return result;
}

}  // namespace noxel_core::office
