/*
 * Checks the judge's arithmetic without running the Markdown library: small helpers repeat
 * fragments into texts of known size, and the verdict for each is compared with the expected one.
 * A broad table of cases runs under the default limits and pairs costly constructions with similar
 * texts that must fit. The later tests pass very small limits instead, so that a few bytes reach a
 * bound and the reported line, columns and rows can be counted by hand. Both sides of a bound are
 * tried where possible, since each limit is inclusive.
 */
#include "documents/markdown_judge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/repeat.hpp"

namespace noxel_core::markdown_judge {
namespace {

using testkit::repeat;

// A header of `columns` columns and its delimiter row, then `rows` lines of `row`.
std::string table(std::size_t columns, std::size_t rows, std::string_view row) {
  // `row` must bring its own line feed, because nothing is added between rows. The result has
  // `rows` + 2 lines: table(2, 1, "x\n") gives "| h | h |", "|---|---|" and "x".
  return "|" + repeat(" h |", columns) + "\n|" + repeat("---|", columns) + "\n" + repeat(row, rows);
}

// A row of `columns` written cells.
std::string full_row(std::size_t columns) { return "|" + repeat(" x |", columns) + "\n"; }

// Gives at least `bytes` bytes, as whole paragraphs. Each paragraph takes 65 bytes, so 14,000
// asked for becomes 216 paragraphs, or 14,040 bytes.
std::string ordinary(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "Some *ordinary* text with a [link](https://e.com/a) and `code`.\n\n";
  return out;
}

// Each construction beside an honest text of about the same size: the hostile one is refused for
// what it is, the honest one fits.
TEST(MarkdownJudge, RefusesWhatGrowsFasterThanTheTextAndKeepsHonestTextOfTheSameSize) {
  // One text and the verdict it must get. The exact reason is compared, not just fit or refused,
  // so a text stopped by the wrong rule fails too.
  struct Case {
    std::string name;
    std::string text;
    // Several expectations rest on totals. Three tables of 32 columns over 1,999 short rows ask
    // for 3 * 32 * 2,001 = 192,096 cells, far over the floor of 65,536 plus half the text's bytes,
    // though one such table alone would fit. Likewise a 50,001-byte destination used 50 times
    // copies about 2.5 MB, under the 8 MiB floor, while 20,000 uses copy about 1 GB.
    Excess excess;
  } cases[] = {
      {"a table of K columns over K one-character rows", table(2'000, 2'000, "x\n"), Excess::columns},
      {"an ordinary text of the same length", ordinary(14'000), Excess::none},
      {"33 columns", table(33, 1, full_row(33)), Excess::columns},
      {"32 columns over 1,999 written rows", table(32, 1'999, full_row(32)), Excess::none},
      {"32 columns over 1,999 rows of empty cells", table(32, 1'999, "|" + repeat("|", 32) + "\n"), Excess::none},
      {"32 columns over many one-character rows", table(32, 40'000, "x\n"), Excess::cells},
      {"three tables of 32 columns over short rows", repeat(table(32, 1'999, "x\n") + "\n", 3), Excess::cells},
      {"rows of dashes that look like delimiter rows", table(2, 1'999, "| - | - |\n"), Excess::none},
      {"a row of 129 cells", "a|b\n-|-\n" + repeat("x|", 128) + "\n", Excess::columns},
      {"a header line of 200 cells over a short delimiter row", repeat("|", 200) + "\n-|-\n", Excess::columns},
      {"many pipes outside any table", repeat("|", 10'000) + "\n\ntext\n", Excess::none},
      {"a table in a block quote", "> a | b\n> --|--\n> 1 | 2\n", Excess::none},
      {"17 nested quotes", repeat(">", 17) + " deep\n", Excess::depth},
      {"16 nested quotes, spaced", repeat("> ", 16) + "deep\n", Excess::none},
      {"10,000 nested quotes", repeat(">", 10'000) + " deep\n", Excess::depth},
      {"10,000 nested list items", repeat("- ", 10'000) + "a\n", Excess::depth},
      {"quotes and numbered items mixed", repeat("> 1. ", 9) + "a\n", Excess::depth},
      {"thematic breaks of many dashes or stars", repeat("- ", 40) + "\n\n" + repeat("* ", 40) + "\n", Excess::none},
      {"markers before indented code", "- " + repeat(" ", 6) + repeat("- ", 30) + "x\n", Excess::none},
      {"list nested by indentation", [] {
         std::string out;
         // Each item is indented by two more columns than the one before, the width of "- ", so it
         // nests inside it. Sixteen levels build up this way, yet each line opens just one list,
         // and it is the openings on a single line that count.
         for (int i = 0; i < 16; ++i) out += std::string(2 * i, ' ') + "- item\n";
         return out;
       }(), Excess::none},
      {"many image openers, then many links", repeat("![a", 3'000) + repeat("[]()", 3'000), Excess::brackets},
      {"image openers and links interleaved", repeat("![[]()", 3'000), Excess::brackets},
      {"image openers hidden from the judge in code spans", repeat("![`]`", 3'000) + repeat("[]()", 3'000),
       Excess::brackets},
      {"3,000 closed images in one paragraph", repeat("![chart](https://e.com/c.png) ", 3'000), Excess::none},
      {"links with code, markup and escapes", repeat("[`x`](https://e.com) <b>y</b> \\[z\\] ", 3'000), Excess::none},
      {"unclosed link openers", repeat("[a", 20'000), Excess::none},
      {"code indexing", "```\n" + repeat("a[i] = b![0];\n", 5'000) + "```\n", Excess::none},
      {"one long reference definition used many times", "[x]: /" + std::string(50'000, 'u') + "\n\n" +
       repeat("[x]", 20'000), Excess::references},
      {"a long definition whose title runs on", "[x]: /u \"" + std::string(50'000, 't') + "\"\n\n" +
       repeat("[x]", 20'000), Excess::references},
      {"a long definition in angle brackets", "[x]: </" + std::string(50'000, 'u') + " u>\n\n" + repeat("[x]", 20'000),
       Excess::references},
      {"definitions with titles, then many uses", [] {
         std::string out;
         for (int i = 0; i < 100; ++i) out += "[" + std::to_string(i) + "]: https://e.com/a/long/path 'Bob's \"page\"'\n";
         return out + "\n" + repeat("See [a][1], [b][2] and [3]. ", 5'000);
       }(), Excess::none},
      {"the same definition used a few times", "[x]: /" + std::string(50'000, 'u') + "\n\n" + repeat("[x]", 50),
       Excess::none},
      {"10,000 unclosed processing instructions", repeat("a <?", 10'000), Excess::openers},
      {"10,000 unclosed character data openers", repeat("a <![CDATA[", 10'000), Excess::openers},
      {"10,000 unclosed declarations", repeat("a <!A ", 10'000), Excess::openers},
      {"10,000 unclosed comments", repeat("a <!-- ", 10'000), Excess::openers},
      {"openers over many lines of one paragraph", repeat("a <?\n", 10'000), Excess::openers},
      {"openers, each in a paragraph of its own", repeat("a <?\n\n", 10'000), Excess::none},
      {"closed raw HTML of every kind", repeat("a <?x?> <!-- c --> <![CDATA[d]]> <!DOCTYPE e> ", 10'000),
       Excess::none},
      {"processing instructions that hold no closer of their own", repeat("a <?>", 10'000), Excess::none},
  };
  for (const auto& c : cases) {
    const Verdict verdict = judge(c.text);
    // An EXPECT rather than an ASSERT lets the remaining cases run after a failure; the name and
    // line printed tell which text went wrong and where.
    EXPECT_EQ(verdict.excess, c.excess) << c.name << " (line " << verdict.line << ")";
  }
}

TEST(MarkdownJudge, NamesWhereAndHowLargeATableWent) {
  const Verdict wide = judge("text\n\n" + table(40, 1, full_row(40)));
  EXPECT_EQ(wide.excess, Excess::columns);
  EXPECT_EQ(wide.line, 4u);
  EXPECT_EQ(wide.columns, 40u);

  // Dividing a short text's length by 1,000,000 gives zero, which leaves the floor of 20 cells as
  // the whole allowance.
  const Limits tiny{.bytes_per_cell = 1'000'000, .cells_floor = 20};
  const Verdict padded = judge(table(4, 10, "x\n"), tiny);
  EXPECT_EQ(padded.excess, Excess::cells);
  EXPECT_EQ(padded.columns, 4u);
  // The header, the delimiter row and three short rows make 20 cells; the fourth short row goes
  // over, in a table of 4 columns and 5 rows (the header counted).
  EXPECT_EQ(padded.rows, 5u);
  // The delimiter row is a line of the text though it is not among the 5 rows: two lines of head,
  // then the fourth short row.
  EXPECT_EQ(padded.line, 6u);
  // A blank line ends a table; lines of the next paragraph are not its rows.
  EXPECT_TRUE(judge(table(4, 3, "x\n") + "\n" + repeat("y\n", 10), tiny).fits());
}

TEST(MarkdownJudge, NamesTheLineOfTheDefinitionOrOfTheParagraphEnd) {
  const Verdict copied = judge("text\r\n\r\n[a]: /b\n[x]: /" + std::string(50'000, 'u') + "\n\n" + repeat("[x]", 20'000));
  EXPECT_EQ(copied.excess, Excess::references);
  EXPECT_EQ(copied.line, 4u);
  // With nothing allowed per byte, the scans may pass over 10 bytes in all. From its opener to the
  // end of the line, the first text below has 6 bytes and the second has 12.
  const Limits tiny{.scans_per_byte = 0, .scans_floor = 10};
  EXPECT_TRUE(judge("a <? b c\n\n", tiny).fits());
  const Verdict scanned = judge("a <? b c d e f\n\nnext", tiny);
  EXPECT_EQ(scanned.excess, Excess::openers);
  EXPECT_EQ(scanned.line, 2u);
  // Here no blank line or final line feed follows, so the end of the text has to end the
  // paragraph, on its last line.
  EXPECT_EQ(judge("x\n<? b c d e f <?", tiny).line, 2u);
}

TEST(MarkdownJudge, LimitsAreTheOnesGiven) {
  const Limits narrow{.most_columns = 2, .most_line_cells = 4, .most_depth = 2};
  // A row may hold more cells than the table has columns: 3 cells pass under `most_line_cells` = 4
  // although `most_columns` is 2. The 5 cells two checks below do not.
  EXPECT_TRUE(judge("a|b\n-|-\n1|2|3\n", narrow).fits());
  EXPECT_EQ(judge("a|b|c\n-|-|-\n", narrow).excess, Excess::columns);
  EXPECT_EQ(judge("a|b\n-|-\n1|2|3|4|5\n", narrow).excess, Excess::columns);
  EXPECT_TRUE(judge("> - x\n", narrow).fits());
  // Quote, list and quote make three openings on one line against a limit of 2; the line above,
  // with two, sits exactly on it.
  EXPECT_EQ(judge("> - > x\n", narrow).excess, Excess::depth);
  // Line ends of every kind count.
  EXPECT_EQ(judge("x\r\n> - > x", narrow).line, 2u);
  // If a lone carriage return did not end a line, this would be one line starting with "x", and
  // its markers would open nothing.
  EXPECT_EQ(judge("x\r> - > x", narrow).line, 2u);

  // The default bound is written out as numbers, 2 nodes per byte plus 131,072, so changing the
  // shared constants in `markdown_tree` makes this pair of checks fail. For 100 bytes, 131,272
  // nodes fit and one more does not.
  EXPECT_TRUE(nodes_fit(2 * 100 + 131'072, 100));
  EXPECT_FALSE(nodes_fit(2 * 100 + 131'073, 100));
  // With no floor, 5 bytes allow 5 * 2 = 10 nodes, so 11 is the first count refused.
  EXPECT_FALSE(nodes_fit(11, 5, Limits{.nodes_per_byte = 2, .nodes_floor = 0}));
}

}  // namespace
}  // namespace noxel_core::markdown_judge
