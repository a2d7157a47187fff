#include "sources/office_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noxel_core::office {
namespace {

TEST(OfficePages, Utf8PrefixNeverEndsInsideACharacter) {
  const std::string s = "a\u00e9\u20ac";  // 1, 2 and 3 bytes
  const struct {
    std::size_t most;
    std::string_view kept;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\u00e9"}, {5, "a\u00e9"}, {6, s}, {99, s}};
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(s, c.most), c.kept) << c.most;
}

TEST(OfficePages, CsvCellWithinKeepsTheFieldsStart) {
  const struct {
    std::string text;
    std::size_t most;
    std::string field;
    bool cut;
  } cases[] = {
      {"plain", 5, "plain", false},
      {"plain", 4, "plai", true},
      {"a,b", 5, "\"a,b\"", false},
      {"a,b", 4, "\"a,b", true},
      {"say \"hi\"", 12, "\"say \"\"hi\"\"\"", false},
      {"say \"hi\"", 7, "\"say \"\"", true},
      {"\u00e9\u00e9", 3, "\u00e9", true},
      {"\u00e9,", 3, "\"\u00e9", true},
      // Past the room the text is not looked at: what is kept needs no quotes.
      {"\u00e9,", 2, "\u00e9", true},
      {"abc,d", 3, "abc", true},
      {"", 0, "", false},
      {"x", 0, "", true},
  };
  for (const auto& c : cases) {
    bool cut = false;
    EXPECT_EQ(csv_cell_within(c.text, c.most, cut), c.field) << c.text << " in " << c.most;
    EXPECT_EQ(cut, c.cut) << c.text << " in " << c.most;
    if (!c.cut) {
      EXPECT_EQ(c.field, csv_cell(c.text)) << c.text;
    }
  }
  // A long text is looked at no further than the room it can take.
  bool cut = false;
  EXPECT_EQ(csv_cell_within(std::string(1 << 20, '"'), 9, cut), "\"\"\"\"\"\"\"\"\"");
  EXPECT_TRUE(cut);
}

TEST(OfficePages, OneBudgetForTheWholeDocument) {
  TextBudget budget(10);
  std::string first = "12345678";
  budget.take(first);
  EXPECT_EQ(first, "12345678");
  EXPECT_FALSE(budget.cut());
  std::string second = "\u00e9\u00e9";  // the second character does not fit whole
  budget.take(second);
  EXPECT_EQ(second, "\u00e9");
  EXPECT_TRUE(budget.cut());
  EXPECT_TRUE(budget.spent());
  std::vector<std::string> notes{"earlier"};
  budget.add_note(notes);
  budget.add_note(notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"earlier", std::string(kTextCutNote)}));

  // The last line: whatever a reader gave, the pages keep the budget.
  DocText doc;
  doc.pages = {std::string(kDocumentTextBudget - 1, 'a'), "bc", "d"};
  keep_budget(doc);
  EXPECT_EQ(doc.pages[0].size(), kDocumentTextBudget - 1);
  EXPECT_EQ(doc.pages[1], "b");
  EXPECT_EQ(doc.pages[2], "");
  EXPECT_EQ(doc.notes, std::vector<std::string>{std::string(kTextCutNote)});
  DocText small{{"a", "b"}, {"a note"}};
  keep_budget(small);
  EXPECT_EQ(small.notes, std::vector<std::string>{"a note"});
}

}  // namespace
}  // namespace noxel_core::office
