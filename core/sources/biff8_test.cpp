#include "sources/biff8.hpp"

#include <gtest/gtest.h>

#include "testkit/compound_writer.hpp"

namespace noxel_core::biff8 {
namespace biff8_test {

using namespace testkit;

// The workbook (which the cells of shared strings point into) and its first sheet's cells.
struct Read {
  Workbook book;
  std::vector<Cell> cells;
};

Read cells_of(const std::string& stream) {
  auto book = Workbook::open(stream);
  EXPECT_TRUE(book.has_value()) << book.error();
  if (!book) return {Workbook::open(biff_workbook({})).value(), {}};
  const auto cells = book->cells(book->sheets().at(0));
  EXPECT_TRUE(cells.has_value()) << cells.error();
  return {std::move(*book), cells ? *cells : std::vector<Cell>{}};
}

TEST(Biff8, SharedStringsContinueAcrossRecordsWithFreshOptions) {
  // "Hello" starts compressed in the SST record and ends as UTF-16 in the CONTINUE record (its
  // first byte is the new option byte). The second string has rich-text runs and an extension
  // that themselves cross into a second CONTINUE record; the third starts right after.
  std::string sst = le32(3) + le32(3) + le16(5) + '\0' + "He";
  std::string cont1 = std::string(1, '\1') + utf16le(u"llo");
  cont1 += le16(2) + std::string(1, '\x0C') + le16(1) + le32(3) + "ab" + std::string(4, 'r');
  std::string cont2 = "xyz" + le16(4) + std::string(1, '\1') + utf16le(u"\u00e9t\u00e9!");
  const std::string globals = biff_record(0x00FC, sst) + biff_record(0x003C, cont1) + biff_record(0x003C, cont2);
  const auto book = Workbook::open(biff_workbook({{"S", 0, ""}}, globals));
  ASSERT_TRUE(book.has_value()) << book.error();
  EXPECT_EQ(book->shared_strings(), (std::vector<std::string>{"Hello", "ab", "\u00e9t\u00e9!"}));
}

TEST(Biff8, ReadsEveryKindOfStoredValue) {
  std::string records;
  records += biff_number(0, 0, 2.5);
  records += biff_rk(0, 1, (static_cast<std::uint32_t>(-7) << 2) | 2);  // integer -7
  records += biff_rk(0, 2, (1234u << 2) | 3);                           // 1234 / 100
  // MULRK: row 1, columns 3 to 4.
  records += biff_record(0x00BD, le16(1) + le16(3) + le16(0) + le32((5u << 2) | 2) + le16(0) +
                                     le32((6u << 2) | 2) + le16(4));
  records += biff_label_sst(2, 0, 1);
  records += biff_label_sst(2, 1, 99);  // no such string: an empty text
  records += biff_boolerr(3, 0, 1, false);
  records += biff_boolerr(3, 1, 0x07, true);
  records += biff_boolerr(3, 2, 0x2B, true);
  records += biff_formula(4, 0, 42);
  records += biff_formula_special(4, 1, 0) + biff_string("formula text");
  records += biff_formula_special(4, 2, 1, 0);
  records += biff_formula_special(4, 3, 2, 0x2A);
  records += biff_formula_special(4, 4, 3);
  // A text result that continues into a CONTINUE record as UTF-16.
  records += biff_formula_special(5, 0, 0) + biff_record(0x0207, le16(4) + '\0' + "ab") +
             biff_record(0x003C, std::string(1, '\1') + utf16le(u"\u20ac!"));
  // A blank cell holds only a format; a chart inside the sheet is passed over.
  records += biff_record(0x0201, le16(6) + le16(9) + le16(0));
  records += biff_record(0x0809, le16(0x0600) + le16(0x20)) + biff_number(7, 7, 1) + biff_record(0x000A, "");
  const Read read = cells_of(biff_workbook({{"S", 0, records}}, biff_sst({"zero", "one"})));
  const auto& cells = read.cells;
  ASSERT_EQ(cells.size(), 16u);
  const auto at = [&](std::uint16_t row, std::uint16_t column) -> const Cell& {
    for (const auto& c : cells)
      if (c.row == row && c.column == column) return c;
    ADD_FAILURE() << row << "," << column;
    return cells.front();
  };
  EXPECT_EQ(at(0, 0).number, 2.5);
  EXPECT_EQ(at(0, 1).number, -7);
  EXPECT_DOUBLE_EQ(at(0, 2).number, 12.34);
  EXPECT_EQ(at(1, 3).number, 5);
  EXPECT_EQ(at(1, 4).number, 6);
  EXPECT_EQ(at(2, 0).value_text(), "one");
  // A shared string stays in the workbook: a cell only points at it.
  EXPECT_EQ(at(2, 0).value_text().data(), read.book.shared_strings().at(1).data());
  EXPECT_EQ(at(2, 1).kind, Cell::Kind::Text);
  EXPECT_EQ(at(2, 1).value_text(), "");
  EXPECT_EQ(at(3, 0).kind, Cell::Kind::Boolean);
  EXPECT_TRUE(at(3, 0).boolean);
  EXPECT_EQ(at(3, 1).text, "#DIV/0!");
  EXPECT_EQ(at(3, 2).text, "#DATA!");
  EXPECT_EQ(at(4, 0).number, 42);
  EXPECT_EQ(at(4, 1).text, "formula text");
  EXPECT_FALSE(at(4, 2).boolean);
  EXPECT_EQ(at(4, 2).kind, Cell::Kind::Boolean);
  EXPECT_EQ(at(4, 3).text, "#N/A");
  EXPECT_EQ(at(4, 4).kind, Cell::Kind::Text);
  EXPECT_EQ(at(5, 0).text, "ab\u20ac!");
  for (std::size_t i = 1; i < cells.size(); ++i)
    EXPECT_TRUE(cells[i - 1].row < cells[i].row ||
                (cells[i - 1].row == cells[i].row && cells[i - 1].column < cells[i].column));
}

TEST(Biff8, RaggedRecordsEndTheWalkWithWhatCameBefore) {
  std::string records = biff_number(0, 0, 1) + biff_number(0, 0, 2);  // the later one wins
  records += biff_record(0x0203, le16(1) + le16(1));                   // too short: skipped
  const std::string stream = biff_workbook({{"S", 0, records + biff_number(2, 0, 3)}});
  auto cells = cells_of(stream).cells;
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].number, 2);
  EXPECT_EQ(cells[1].number, 3);
  // A record whose length runs past the stream ends the walk.
  const std::string cut = biff_workbook({{"S", 0, biff_number(0, 0, 1) + le16(0x0203) + le16(500) + "xx"}});
  cells = cells_of(cut).cells;
  ASSERT_EQ(cells.size(), 1u);
}

TEST(Biff8, RefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "its first record does not start a workbook"},
      {"not a BOF", biff_number(0, 0, 1), "its first record does not start a workbook"},
      {"Excel 95", biff_record(0x0809, le16(0x0500) + le16(5)), "it is an Excel 5.0/95 workbook, older than Excel 97"},
      {"a sheet's BOF first", biff_record(0x0809, le16(0x0600) + le16(0x10)), "its first record does not start a workbook"},
      {"password", biff_workbook({{"S", 0, ""}}, biff_record(0x002F, std::string(6, '\0'))),
       "it is protected with a password"},
  };
  for (const auto& c : cases) {
    const auto book = Workbook::open(c.stream);
    ASSERT_FALSE(book.has_value()) << c.what;
    EXPECT_EQ(book.error(), c.error) << c.what;
  }
  // The workbook reads the stream where it lies: the stream outlives it.
  const std::string stream = biff_workbook({{"S", 0, ""}});
  const auto book = Workbook::open(stream);
  ASSERT_TRUE(book.has_value());
  Sheet wrong = book->sheets().at(0);
  wrong.offset = 3;
  EXPECT_EQ(book->cells(wrong).error(), "its records do not start where the sheet list says");
}

}  // namespace biff8_test
}  // namespace noxel_core::biff8
