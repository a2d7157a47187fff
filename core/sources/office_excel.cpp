#include "sources/office_excel.hpp"

#include <array>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "sources/office_xml.hpp"
#include "util/text.hpp"

namespace noxel_core::office {
namespace {

// Room kept in front of a sheet's text for the line that names the sheet.
constexpr std::size_t kSheetLineRoom = 256;

constexpr std::string_view kNoWorkbook = "this is not an Excel workbook (it has no xl/workbook.xml)";
constexpr std::string_view kNoSheets = "this workbook has no sheets";
constexpr std::string_view kSheetCut = "The sheet {} is very long and was cut after {} characters";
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

// The cell's text: a view of the shared string it names, of its own value, or of a boolean's word.
std::string_view cell_text(std::string_view type, const std::string& value, const SharedStrings& shared) {
  if (type == "b") return text::trim(value) == "1" ? "TRUE" : "FALSE";
  if (type == "s") {
    const auto index = parse_decimal(text::trim(value));
    if (!index || *index >= shared.size()) return {};
    return shared[static_cast<std::size_t>(*index)];
  }
  return value;
}

// One row being read: its fields (already comma-separated-value fields), sparse by column, and
// what they hold together. Only fields with text are kept, so cells that give none (empty, or
// past the row's room) cost nothing however many there are.
//
// A cell placed again replaces what the column had, in a row read whole and in one that runs out
// of room alike. Once a cell's text does not fit, the row is cut at its column: what the row shows
// is the fields before that column, each as the whole row would write it, and nothing at or after
// that column can change them.
class RowFields {
 public:
  void clear() {
    fields_.clear();
    bytes_ = 0;
    end_ = 0;
    cut_at_.reset();
    cut_start_.clear();
  }
  bool empty() const { return fields_.empty(); }
  // The column after the last one filled (0 for an empty row).
  std::uint64_t next_column() const { return end_; }

  // Places the cell's text at the column (replacing what was there), taking at most `room` bytes
  // less what the row has taken already. A replaced field gives none of its room back, so a row
  // that names one cell again and again copies no more than its room in all. A field that does not
  // fit cuts the row at its column, keeping only its start; cells past the cut cost nothing.
  void put(std::uint64_t column, std::string_view text, std::size_t room) {
    end_ = std::max(end_, column + 1);
    if (cut_at_ && column > *cut_at_) return;
    fields_.erase(column);
    // The cell where the row is cut, placed again: its start is the new text's, and the row stays
    // cut there, as the cells past it were never kept.
    const bool at_cut = cut_at_ == column;
    if (at_cut) cut_start_.clear();
    if (text.empty()) return;
    const std::size_t left = room > bytes_ ? room - bytes_ : 0;
    bool cut = true;
    std::string field;
    if (left > 0) field = csv_cell_within(text, left, cut);
    bytes_ += field.size();
    if (cut || at_cut) {
      cut_at_ = column;
      cut_start_ = std::move(field);
    } else {
      fields_.emplace(column, std::move(field));
    }
  }
  // Some text of the row's cells did not fit.
  bool over() const { return cut_at_.has_value(); }

  // The row's line without its line feed: the columns between its fields are empty fields.
  std::string line() const {
    std::string out;
    bool first = true;
    std::uint64_t previous = 0;
    for (const auto& [column, field] : fields_) {
      out.append(static_cast<std::size_t>(first ? column : column - previous), ',');
      out += field;
      first = false;
      previous = column;
    }
    return out;
  }
  // The row's line cut between cells to at most `most` bytes: the fields before the cut, up to
  // the last one that ends within them. When not even the first field fits (or the row is cut at
  // its first field), its start is kept instead (cut at a character boundary), so a row of one
  // huge cell still shows what it holds.
  std::string line_within(std::size_t most) const {
    std::string out;
    bool first = true;
    std::uint64_t previous = 0;
    for (const auto& [column, field] : fields_) {
      if (cut_at_ && column >= *cut_at_) break;
      const std::size_t commas = static_cast<std::size_t>(first ? column : column - previous);
      if (out.size() + commas + field.size() > most) {
        if (first) keep_start(out, commas, field, most);
        return out;
      }
      out.append(commas, ',');
      out += field;
      first = false;
      previous = column;
    }
    if (first && cut_at_) keep_start(out, static_cast<std::size_t>(*cut_at_), cut_start_, most);
    return out;
  }

 private:
  static void keep_start(std::string& out, std::size_t commas, std::string_view field, std::size_t most) {
    out.append(std::min(commas, most), ',');
    out += utf8_prefix(field, most - out.size());
  }

  // The whole fields with text, by column; those at or past the cut are never shown.
  std::map<std::uint64_t, std::string> fields_;
  // The bytes every field placed in the row took, replaced ones too; commas not counted.
  std::size_t bytes_ = 0;
  // The column after the last cell placed, with or without text.
  std::uint64_t end_ = 0;
  // The column of the first cell (by column) whose text did not fit, and the start of it that did.
  std::optional<std::uint64_t> cut_at_;
  std::string cut_start_;
};

}  // namespace

SharedStrings::SharedStrings(const std::vector<std::string>& strings) {
  for (const std::string& s : strings) push_back(s);
}

void SharedStrings::push_back(std::string_view s) {
  text_ += s;
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

SharedStrings SharedStrings::read(std::string_view xml) {
  SharedStrings out;
  bool item = false;
  bool in_text = false;
  bool phonetic = false;
  // Where the open item's text starts in the buffer.
  std::size_t start = 0;
  Tokens reader(xml);
  Tok tok;
  while (reader.next(tok)) {
    // The buffer ends with the text collected so far for the next entry, from `start` on.
    if (tok.is_open("si")) {
      if (tok.self_closing) {
        out.ends_.push_back(static_cast<std::uint32_t>(start));  // an empty entry; what was collected stays
      } else {
        out.text_.resize(start);
        item = true;
      }
    } else if (tok.is_close("si")) {
      out.ends_.push_back(static_cast<std::uint32_t>(out.text_.size()));
      start = out.text_.size();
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
      out.text_ += tok.text;
    }
  }
  out.text_.resize(start);
  return out;
}

Result<SheetCsv> sheet_csv(std::string_view sheet_xml, const SharedStrings& shared_strings,
                           std::uint64_t& hidden_rows_or_columns, std::size_t cap, std::size_t ceiling) {
  Tok tok;
  HiddenColumns hidden_columns;
  {
    OpenTags columns(sheet_xml, "col");
    while (columns.next(tok)) {
      if (tok.attr_or_empty("hidden") != "1") continue;
      const std::uint64_t min = parse_decimal(tok.attr_or_empty("min")).value_or(1);
      const std::uint64_t max = parse_decimal(tok.attr_or_empty("max")).value_or(min);
      const std::uint64_t reach = min > UINT64_MAX - kExcelColumns ? UINT64_MAX : min + kExcelColumns;
      hidden_columns.hide(min == 0 ? 0 : min - 1, std::min(max, reach));
      ++hidden_rows_or_columns;
    }
  }

  SheetCsv out;
  std::string& text = out.text;
  // A sheet's text is seldom more than half its markup: room for that (and a line naming the
  // sheet, put in front by the caller) is taken at once, not by doubling from nothing.
  text.reserve(std::min(sheet_xml.size() / 2, ceiling) + kSheetLineRoom);
  // What a row may still take: the ceiling less the text so far and the row's line feed.
  const auto room = [&] { return text.size() + 1 < ceiling ? ceiling - text.size() - 1 : 0; };
  RowFields row;
  bool row_hidden = false;
  std::uint64_t column = 0;
  std::string type;
  std::string value;
  bool in_value = false;
  bool in_inline = false;
  bool in_inline_text = false;
  Tokens cells(sheet_xml);
  while (cells.next(tok)) {
    // Names are told apart by their length first, not by a comparison call per name.
    const std::string_view name = tok.name;
    switch (tok.kind) {
      case Tok::Kind::Open:
        if (name == "row") {
          row.clear();
          row_hidden = tok.attr_or_empty("hidden") == "1";
          if (row_hidden) ++hidden_rows_or_columns;
        } else if (name == "c") {
          if (const std::string* reference = tok.attr("r")) {
            column = TRY(column_of(*reference));
          } else {
            column = row.next_column();
          }
          type = tok.attr_or_empty("t");
          value.clear();
        } else if (name == "v") {
          if (!tok.self_closing) in_value = true;
        } else if (name == "is") {
          in_inline = true;
        } else if (name == "t") {
          if (!tok.self_closing && in_inline) in_inline_text = true;
        }
        break;
      case Tok::Kind::Close:
        if (name == "v") {
          in_value = false;
        } else if (name == "is") {
          in_inline = false;
        } else if (name == "t") {
          in_inline_text = false;
        } else if (name == "c") {
          if (!row_hidden && !hidden_columns.hidden(column))
            row.put(column, cell_text(type, value, shared_strings), room());
          value.clear();
        } else if (name == "row") {
          if (row_hidden) break;
          if (row.empty() && !row.over()) break;
          // The cap is tested before each row with text: once it is reached, this row and the
          // rest of the sheet are left out, and nothing more is read.
          if (text.size() >= cap) {
            out.rows_left = true;
            return out;
          }
          if (!row.over()) {
            const std::string line = row.line();
            if (line.size() <= room()) {
              text += line;
              text += '\n';
              break;
            }
          }
          // The row alone runs past the ceiling: it is cut between cells, and ends the sheet.
          const std::string kept = row.line_within(room());
          if (!kept.empty()) {
            text += kept;
            text += '\n';
          }
          out.cut = true;
          return out;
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
  const RelationshipIndex by_id(relationships);
  SharedStrings shared;
  if (const auto part = TRY(zip.text("xl/sharedStrings.xml"))) shared = SharedStrings::read(*part);

  DocText result;
  TextBudget budget;
  std::uint64_t hidden_sheets = 0;
  std::uint64_t hidden_rows_or_columns = 0;
  std::uint64_t position = 0;
  std::vector<std::string> cut_sheets;
  // A workbook may name one sheet part many times: each part is read once.
  std::unordered_set<std::string> parts_read;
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
    if (budget.spent()) {
      budget.mark_cut();
      continue;
    }
    const std::string* name_attr = tok.attr("name");
    const std::string name = name_attr ? *name_attr : std::string("Sheet");
    std::string part_name;
    const std::string* id = tok.attr("r:id");
    if (const Relationship* rel = id ? by_id.find(*id) : nullptr) {
      std::string_view target = rel->target;
      while (target.starts_with("/xl/")) target.remove_prefix(4);
      while (target.starts_with('/')) target.remove_prefix(1);
      part_name = fmt::format("xl/{}", target);
    } else {
      part_name = fmt::format("xl/worksheets/sheet{}.xml", position);
    }
    if (!parts_read.insert(part_name).second) continue;
    const auto sheet = TRY(zip.text(part_name));
    if (!sheet) return fail(fmt::format("the sheet {} is missing from the file", name));
    std::string page = fmt::format("Sheet: {}\n", name);
    if (page.size() < budget.left()) {
      // The sheet's own cap and ceiling, or what is left of the document's budget when that is
      // less. What the budget leaves out is told by its note; a row cut at the sheet's own ceiling
      // names the sheet; rows left at the sheet's cap are not told.
      const std::size_t room = budget.left() - page.size();
      SheetCsv csv = TRY(sheet_csv(*sheet, shared, hidden_rows_or_columns, std::min(kSheetTextCap, room),
                                   std::min(kSheetTextCeiling, room)));
      if ((csv.cut && room < kSheetTextCeiling) || (csv.rows_left && room < kSheetTextCap)) {
        budget.mark_cut();
      } else if (csv.cut) {
        cut_sheets.push_back(name);
      }
      // The sheet's line goes in front of its text, in the room kept for it; room the text did
      // not need is given back, so that many sheets of little text hold no more than their text.
      csv.text.insert(0, page);
      page = std::move(csv.text);
      if (page.capacity() > 2 * page.size() + kSheetLineRoom) page.shrink_to_fit();
    }
    budget.take(page);
    result.pages.push_back(std::move(page));
  }
  if (result.pages.empty() && hidden_sheets == 0) return fail(std::string(kNoSheets));

  add_count_note(result.notes, hidden_sheets, "1 hidden sheet was left out", "{} hidden sheets were left out");
  add_count_note(result.notes, hidden_rows_or_columns, "1 hidden row or column was left out",
                 "{} hidden rows or columns were left out");
  for (const std::string& name : cut_sheets) result.notes.push_back(fmt::format(kSheetCut, name, kSheetTextCap));
  result.notes.emplace_back(kStoredValues);
  if (zip.cut()) result.notes.emplace_back(kUnpackCutNote);
  budget.add_note(result.notes);
  return result;
}

}  // namespace noxel_core::office
