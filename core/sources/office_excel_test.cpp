/*
 * Checks how a workbook's parts become CSV pages and notes, and where that text stops when a sheet
 * or the whole document is too long. Tests of the whole read build an archive in memory with
 * `xlsx_of` and pass it through `read_workbook`, which opens the ZIP and hands it to `read_xlsx`.
 * Tests of cells, rows and limits call `sheet_csv` directly on XML from `rows_xml`, so neither
 * archive nor relationships are involved. Three limits interact: the sheet cap decides whether
 * another row starts, the ceiling bounds a row already started, and the document budget bounds the
 * pages together. The tests share only constants and helpers, so they can run in any order.
 */
#include "sources/office_excel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

// Expected in every successful workbook read here, even one whose sheets are all hidden. Its place
// in the list is checked too: after the notes on hidden or cut sheets and before `kTextCutNote`.
constexpr const char* kStoredValuesNote =
    "Cells show their stored values: formulas show their last saved result and a date shows as a serial number";

// The tag and the part are given separately so that a test can make them disagree, for example a
// sheet whose part is absent or a tag without a relationship id.
struct XlsxSheet {
  std::string tag;   // the workbook's <sheet .../> entry
  std::string part;  // part name ("" for none)
  std::string xml;
};

// A workbook whose sheets are listed in the given order, with relationships rId1.. for those
// that have a part name, and the given shared strings part (none when empty).
std::string xlsx_of(const std::vector<XlsxSheet>& sheets, const std::string& shared = "") {
  std::string workbook = "<workbook xmlns:r=\"r\"><sheets>";
  std::string relationships = "<Relationships>";
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& s : sheets) {
    workbook += s.tag;
    if (!s.part.empty()) parts.emplace_back(s.part, s.xml);
  }
  workbook += "</sheets></workbook>";
  // Ids and targets follow the position in the list, and an entry without a part name gets its
  // relationship as well. The third sheet is therefore rId3 with target worksheets/sheet3.xml, and
  // a caller must name its part xl/worksheets/sheet3.xml for the two to meet. The test of a
  // missing sheet relies on this: its rId1 resolves to a part that the archive does not hold.
  for (std::size_t i = 0; i < sheets.size(); ++i)
    relationships += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Target=\"worksheets/sheet" +
                     std::to_string(i + 1) + ".xml\"/>";
  relationships += "</Relationships>";
  parts.emplace_back("xl/workbook.xml", workbook);
  parts.emplace_back("xl/_rels/workbook.xml.rels", relationships);
  if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", shared);
  return testkit::zip_of(parts);
}

std::string rows_xml(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }

// A failure to open the archive is passed on as the result's own error, so callers compare one
// message whichever step refused the file.
Result<DocText> read_workbook(const std::string& archive) {
  auto zip = Zip::open(archive);
  if (!zip) return fail(zip.error());
  return read_xlsx(*zip);
}

// The smallest full path from archive to page: relationship, sheet part and shared strings
// together. Cell A2 holds index 1, which counts from zero and so names the second item. Its runs
// "x," and " y" join to "x, y", the phonetic text is dropped, and the comma makes the field
// quoted.
TEST(OfficeExcel, SheetPageWithNumbersAndSharedStrings) {
  const std::string shared = "<sst><si><t>first</t></si><si><r><t>x,</t></r><r><t> y</t></r><rPh><t>ignored</t></rPh></si></sst>";
  const std::string archive = xlsx_of(
      {{"<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>", "xl/worksheets/sheet1.xml",
        rows_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"
                 "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row>")}},
      shared);
  auto read = read_workbook(archive);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pages, std::vector<std::string>{"Sheet: Data\n1,2\n\"x, y\"\n"});
  EXPECT_EQ(read->notes, std::vector<std::string>{kStoredValuesNote});
}

// The table must keep one entry per finished item, also an empty one, because cells name strings
// by position and a skipped item would shift all later ones. The malformed cases pin when
// collected text is dropped: an opening item clears it, a self-closed item adds "" without
// clearing it. So the "y" after the first item is lost when `<si>` follows, but becomes the third
// string when only a closing `</si>` does. An item never closed gives no entry.
TEST(OfficeExcel, SharedStringsPart) {
  const struct {
    const char* what;
    std::string xml;
    std::vector<std::string> strings;
  } cases[] = {
      {"items, an empty one and runs", "<sst><si><t>a</t></si><si/><si><r><t>b</t></r><r><t>c</t></r></si></sst>",
       {"a", "", "bc"}},
      {"phonetic guides left out", "<si><t>k</t><rPh><t>ignored</t></rPh></si>", {"k"}},
      {"an unended text runs on until an item opens", "<si><t>x</si>y<si/><si>z</si><si><t>left open", {"x", "", "z"}},
      {"an empty item keeps what was collected", "<si><t>x</si>y<si/></si>", {"x", "", "y"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    const SharedStrings table = SharedStrings::read(c.xml);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < table.size(); ++i) got.emplace_back(table[i]);
    EXPECT_EQ(got, c.strings) << c.what;
  }
}

// Columns come from the cell's reference, or from the cell before it when there is none: after B1,
// a cell without a reference lands in C. Empty cells move that position too, yet trailing ones
// write no commas and a row of nothing but empty cells writes no line. Stored values of booleans
// and shared indexes may have spaces around them, while the spaces of a text cell are kept.
TEST(OfficeExcel, CellsAndRows) {
  const std::vector<std::string> shared = {"zero", "a & b"};
  // XFD is column 24*676 + 6*26 + 4 = 16,384, so a value there has 16,383 commas before it.
  const std::string far_comma(16'383, ',');
  const struct {
    const char* what;
    std::string rows;
    std::string csv;
  } cases[] = {
      {"a value in column C", "<row><c r=\"C1\"><v>c</v></c></row>", ",,c\n"},
      {"booleans", "<row><c t=\"b\"><v>0</v></c><c t=\"b\"><v> 1 </v></c><c t=\"b\"></c></row>", "FALSE,TRUE,FALSE\n"},
      {"shared strings, one out of range", "<row><c t=\"s\"><v>9</v></c><c t=\"s\"><v> 1 </v></c></row>",
       ",a & b\n"},
      {"inline string in runs", "<row><c t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>",
       "inline\n"},
      {"formula shows its saved value", "<row><c><f>SUM(A1:A3)</f><v>6</v></c></row>", "6\n"},
      {"date shows its serial", "<row><c s=\"3\"><v>45000</v></c></row>", "45000\n"},
      {"quotes doubled", "<row><c t=\"str\"><v>say \"hi\"</v></c><c><v>line\nbreak</v></c></row>",
       "\"say \"\"hi\"\"\",\"line\nbreak\"\n"},
      {"ampersand in a cell", "<row><c t=\"str\"><v>R&amp;D</v></c></row>", "R&D\n"},
      {"spaces kept", "<row><c t=\"str\"><v> padded </v></c></row>", " padded \n"},
      {"without references cells follow each other", "<row><c r=\"B1\"><v>b</v></c><c><v>c</v></c></row>",
       ",b,c\n"},
      {"a later cell in one column replaces", "<row><c r=\"A1\"><v>old</v></c><c r=\"a1\"><v>new</v></c></row>",
       "new\n"},
      {"blank rows and trailing empty cells vanish",
       "<row><c r=\"A1\"/><c r=\"B1\"><v></v></c></row><row><c r=\"A2\"><v>x</v></c><c r=\"Z2\"/></row>", "x\n"},
      {"an empty cell in the last column costs nothing", "<row><c r=\"XFD1\"/></row>", ""},
      {"the last column is read", "<row><c r=\"XFD1\" t=\"inlineStr\"><is><t>far</t></is></c></row>",
       far_comma + "far\n"},
      {"cells after the last row are dropped", "<row><c><v>1</v></c></row><c><v>2</v></c>", "1\n"},
      {"empty cells without references still take their columns",
       "<row><c></c><c><v></v></c><c t=\"s\"><v>9</v></c><c><v>d</v></c></row>", ",,,d\n"},
      {"a cell emptied by a later one keeps its column for the next",
       "<row><c r=\"C1\"><v>x</v></c><c r=\"C1\"></c><c><v>d</v></c></row>", ",,,d\n"},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    auto csv = sheet_csv(rows_xml(c.rows), shared, hidden);
    ASSERT_TRUE(csv) << c.what << ": " << csv.error();
    EXPECT_EQ(csv->text, c.csv) << c.what;
    // The default limits are far above these texts, so a cut here would mean that room was counted
    // wrongly.
    EXPECT_FALSE(csv->cut) << c.what;
    EXPECT_EQ(hidden, 0u) << c.what;
  }
}

// Hidden columns lose their values but keep their commas, so the visible cells stay in their own
// columns: with B to D hidden, A2 and E2 still give "a,,,,e". A row whose only value is in a
// hidden column writes no line at all.
TEST(OfficeExcel, HiddenRowsAndColumnsAreLeftOutAndCounted) {
  const struct {
    const char* what;
    std::string xml;
    std::string csv;
    // In the first case a range of three hidden columns with one value in it adds 1, not 3. In the
    // last one the huge `max` must neither overflow nor count columns past XFD.
    std::uint64_t hidden;
  } cases[] = {
      {"a value only in a hidden column range",
       "<worksheet><cols><col min=\"2\" max=\"4\" hidden=\"1\"/></cols><sheetData>"
       "<row><c r=\"C1\"><v>secret</v></c></row><row><c r=\"A2\"><v>a</v></c><c r=\"E2\"><v>e</v></c></row>"
       "</sheetData></worksheet>",
       "a,,,,e\n", 1},
      {"a hidden row", rows_xml("<row hidden=\"1\"><c><v>secret</v></c></row><row><c><v>shown</v></c></row>"),
       "shown\n", 1},
      {"hidden=\"true\" is not hidden", rows_xml("<row hidden=\"true\"><c><v>shown</v></c></row>"), "shown\n", 0},
      {"min missing means column A, max missing means min",
       "<worksheet><cols><col hidden=\"1\"/></cols><sheetData>"
       "<row><c r=\"A1\"><v>a</v></c><c r=\"B1\"><v>b</v></c></row>"
       "</sheetData></worksheet>",
       ",b\n", 1},
      {"a range past the last column",
       "<worksheet><cols><col min=\"16384\" max=\"99999999999\" hidden=\"1\"/></cols><sheetData>"
       "<row><c r=\"XFD1\"><v>x</v></c><c r=\"A1\"><v>a</v></c></row></sheetData></worksheet>",
       "a\n", 1},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    auto csv = sheet_csv(c.xml, {}, hidden);
    ASSERT_TRUE(csv) << c.what << ": " << csv.error();
    EXPECT_EQ(csv->text, c.csv) << c.what;
    EXPECT_EQ(hidden, c.hidden) << c.what;
  }
}

// XFE is column 16,385, the first one past the limit. The second reference belongs to a cell
// without a value, so the column is checked even when there is nothing to write. Its message shows
// the first 24 characters only, which keeps a reference of any length from filling the error.
TEST(OfficeExcel, ReferencePastTheLastColumnFailsTheRead) {
  std::uint64_t hidden = 0;
  EXPECT_EQ(sheet_csv(rows_xml("<row><c r=\"XFE1\"><v>1</v></c></row>"), {}, hidden).error(),
            "the cell reference XFE1 is past Excel's last column");
  EXPECT_EQ(sheet_csv(rows_xml("<row><c r=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ1\"/></row>"), {}, hidden).error(),
            "the cell reference ABCDEFGHIJKLMNOPQRSTUVWX is past Excel's last column");
  // The whole read fails, also when earlier sheets were read.
  const std::string archive =
      xlsx_of({{"<sheet name=\"Good\" r:id=\"rId1\"/>", "xl/worksheets/sheet1.xml", rows_xml("<row><c><v>1</v></c></row>")},
               {"<sheet name=\"Bad\" r:id=\"rId2\"/>", "xl/worksheets/sheet2.xml",
                rows_xml("<row><c r=\"XFE1\"><v>1</v></c></row>")}});
  EXPECT_EQ(read_workbook(archive).error(), "the cell reference XFE1 is past Excel's last column");
}

// The cap is a threshold for starting a row, not a maximum size, so the text may end above it.
// `rows_left` reports the rows not started, while `cut` stays false because no row was broken.
TEST(OfficeExcel, SheetTextTakesWholeRowsWhileBelowTheCap) {
  // Ordinary rows of several cells: the cap is tested before each row, so the row that crosses it
  // is written whole, the next one is left out, and no note is due.
  std::string row = "<row>";
  for (const char* cell : {"2024-03-01", "North", "abcdefghijkl", "abcdefghijkl", "42"})
    row += std::string("<c t=\"str\"><v>") + cell + "</v></c>";
  row += "</row>";
  const std::string line = "2024-03-01,North,abcdefghijkl,abcdefghijkl,42\n";
  std::string rows;
  // Goes ten lines past the cap so that rows surely remain when reading stops; without them
  // `rows_left` would be false.
  for (std::size_t written = 0; written < kSheetTextCap + 10 * line.size(); written += line.size()) rows += row;
  std::uint64_t hidden = 0;
  auto csv = sheet_csv(rows_xml(rows), {}, hidden);
  ASSERT_TRUE(csv) << csv.error();
  // Rounds up, because a row starts as long as the text before it is below the cap. At a cap of
  // 400,000 and lines of 46 bytes, 8,695 rows give 399,970, so one more is written: 8,696 rows and
  // 400,016 bytes.
  const std::size_t kept_rows = (kSheetTextCap + line.size() - 1) / line.size();
  EXPECT_EQ(csv->text.size(), kept_rows * line.size());
  // Holds only while the line's length does not divide the cap evenly; if the sample cells change
  // so that it does, the text ends exactly at the cap and this check fails.
  EXPECT_GT(csv->text.size(), kSheetTextCap);
  EXPECT_TRUE(csv->text.ends_with("\n" + line));
  EXPECT_FALSE(csv->cut);
  EXPECT_TRUE(csv->rows_left);

  // A long row that starts just below the cap is written whole all the same.
  rows = "<row><c t=\"str\"><v>" + std::string(399'995, 'x') + "</v></c></row><row><c><v>crosses</v></c>" +
         "<c><v>" + std::string(300'000, 'y') + "</v></c></row><row><c><v>left out</v></c></row>";
  csv = sheet_csv(rows_xml(rows), {}, hidden);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(csv->text, std::string(399'995, 'x') + "\ncrosses," + std::string(300'000, 'y') + "\n");
  EXPECT_FALSE(csv->cut);
  EXPECT_TRUE(csv->rows_left);
}

// Small limits make the arithmetic visible. The line feed counts towards the ceiling: with a
// ceiling of 10, "12\n" leaves 7 bytes, "ab,cd\n" takes 6, and ",efgh" no longer fits, so the row
// ends after its second cell. With a ceiling of 20, three quoted fields, two commas and the line
// feed make 18 bytes, and a fourth field would need 6 more. Only when no text precedes it in the
// row is a cell kept in part, as with ",abc\n" in 5 bytes.
TEST(OfficeExcel, OnlyARowPastTheCeilingIsCutAndBetweenCells) {
  const std::vector<std::string> shared = {std::string(1000, 'L'), "a,b", "\u00e9\u00e9\u00e9"};
  std::string many_long;
  std::string many_quoted;
  std::string one_cell_again;
  // Thousands of cells naming one string are cheap in the file but would be huge if each were
  // copied in full, which is why the row's room has to bound the copying.
  for (int i = 0; i < 2000; ++i) {
    many_long += "<c t=\"s\"><v>0</v></c>";
    many_quoted += "<c t=\"s\"><v>1</v></c>";
    // Every cell goes to A1, so the final text would be a single field; the room must be spent per
    // placement for the row to stop early.
    one_cell_again += "<c r=\"A1\" t=\"s\"><v>0</v></c>";
  }
  const struct {
    const char* what;
    std::string rows;
    // `cap` is compared with the text before a row starts; `ceiling` is the size that the sheet's
    // text, line feeds included, may not pass.
    std::size_t cap, ceiling;
    std::string csv;
    // The two flags tell different endings apart: `cut` means a row was broken at the ceiling,
    // `rows_left` that a row with visible text was not started because of the cap. Rows after a
    // broken one do not set `rows_left`, and neither do hidden or empty rows past the cap.
    bool cut, rows_left;
  } cases[] = {
      {"rows that end exactly at the cap", "<row><c><v>123</v></c></row><row><c><v>45</v></c></row>", 7, 14,
       "123\n45\n", false, false},
      {"a row after the cap is reached is left out",
       "<row><c><v>123</v></c></row><row><c><v>4567</v></c></row><row><c><v>8</v></c></row>", 4, 8, "123\n", false,
       true},
      {"the row that crosses the cap is written whole", "<row><c><v>12</v></c></row><row><c><v>345678</v></c>"
       "<c><v>9</v></c></row>", 4, 12, "12\n345678,9\n", false, false},
      {"a row past the ceiling keeps its whole cells", "<row><c><v>12</v></c></row><row><c><v>ab</v></c>"
       "<c><v>cd</v></c><c><v>efgh</v></c></row><row><c><v>left out</v></c></row>", 4, 10, "12\nab,cd\n", true,
       false},
      {"empty columns before a cell that does not fit are not written", "<row><c r=\"A1\"><v>ab</v></c>"
       "<c r=\"D1\"><v>cdef</v></c></row>", 4, 6, "ab\n", true, false},
      {"after empty cells only, the first cell with text shows its start", "<row><c r=\"A1\" t=\"str\"><v></v></c>"
       "<c r=\"B1\"><v>abcdefgh</v></c></row>", 2, 5, ",abc\n", true, false},
      {"quoted cells of one shared string named by every cell", "<row>" + many_quoted + "</row>", 10, 20,
       "\"a,b\",\"a,b\",\"a,b\"\n", true, false},
      {"one long shared string named by every cell of a row: the first is kept in part",
       "<row>" + many_long + "</row>", 50, 100, std::string(99, 'L') + "\n", true, false},
      // A cell placed again replaces the text but not the room it took.
      {"a cell placed again takes only the room the row has left", "<row><c r=\"A1\"><v>abcd</v></c>"
       "<c r=\"A1\"><v>ef</v></c><c r=\"B1\"><v>gh</v></c></row>", 4, 8, "ef\n", true, false},
      // The row is cut at the cell, and what the cell holds last is not known within the room.
      {"one long shared string placed in one cell again and again is copied once", "<row>" + one_cell_again +
       "</row>", 50, 100, "", true, false},
      {"a character is never cut in two", "<row><c t=\"s\"><v>2</v></c></row>", 5, 5, "\u00e9\u00e9\n", true, false},
      {"hidden and empty rows past the cap leave nothing out", "<row><c><v>1</v></c></row><row hidden=\"1\">"
       "<c><v>2</v></c></row><row><c/></row>", 2, 4, "1\n", false, false},
      // Nothing is read past the row left out: the bad reference after it is never met.
      {"rows after the one left out are not read", "<row><c><v>12345</v></c></row><row><c><v>6</v></c></row>"
       "<row><c r=\"XFE9\"><v>1</v></c></row>", 3, 100, "12345\n", false, true},
      {"a cap of nothing", "<row><c><v>1</v></c></row>", 0, 0, "", false, true},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    // Limits are passed explicitly here. In the case of a cell placed again, "abcd" and "ef" use 6
    // of the 8 bytes and the line feed a seventh, so ",gh" does not fit although the finished row
    // would show only "ef".
    auto csv = sheet_csv(rows_xml(c.rows), shared, hidden, c.cap, c.ceiling);
    ASSERT_TRUE(csv) << c.what << ": " << csv.error();
    EXPECT_EQ(csv->text, c.csv) << c.what;
    EXPECT_EQ(csv->cut, c.cut) << c.what;
    EXPECT_EQ(csv->rows_left, c.rows_left) << c.what;
  }
}

// A row cut at its ceiling shows only what the whole row writes before the cut, however its cells
// are placed: a cell placed again replaces what it had, and a cell placed before the cut column
// moves the cut there.
TEST(OfficeExcel, ACutRowKeepsOnlyWhatTheWholeRowWritesBeforeTheCut) {
  const struct {
    const char* what;
    std::string rows;
    // Apart from the closing line feed, `within` is the beginning of `whole`. Keep that relation
    // when adding cases.
    std::string whole, within;
  } cases[] = {
      {"the cell that was cut, placed again", "<row><c><v>12</v></c></row><row><c r=\"A1\"><v>a\nbcdefgh</v></c>"
       "<c r=\"A1\"><v>z</v></c><c r=\"B1\"><v>w</v></c></row>", "12\nz,w\n", "12\n"},
      {"a cell left of the cut, placed after it", "<row><c r=\"B1\"><v>a\nbcdefgh</v></c><c r=\"A1\"><v>xy</v></c>"
       "</row>", "xy,\"a\nbcdefgh\"\n", ""},
      {"a cell placed again before the cut", "<row><c r=\"A1\"><v>ab</v></c><c r=\"B1\"><v>c</v></c>"
       "<c r=\"A1\"><v>d</v></c><c r=\"C1\"><v>efghij</v></c></row>", "d,c,efghij\n", "d,c\n"},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    const auto whole = sheet_csv(rows_xml(c.rows), {}, hidden);
    ASSERT_TRUE(whole) << c.what << ": " << whole.error();
    EXPECT_EQ(whole->text, c.whole) << c.what;
    // The same rows with a cap of 4 and a ceiling of 8. In the last case "ab", ",c" and "d" take 5
    // bytes, so "d,c\n" is kept and ",efghij" is not.
    const auto within = sheet_csv(rows_xml(c.rows), {}, hidden, 4, 8);
    ASSERT_TRUE(within) << c.what << ": " << within.error();
    EXPECT_EQ(within->text, c.within) << c.what;
    EXPECT_TRUE(within->cut) << c.what;
  }
}

// The archive is written by hand because `xlsx_of` gives each position its own target. Two entries
// share rId1 and a third reaches the same part through an absolute target, so sameness has to be
// judged by the resolved part name, not by the id or the target's spelling.
TEST(OfficeExcel, EachSheetPartIsReadOnce) {
  const std::string part = rows_xml("<row><c><v>once</v></c></row>");
  // Three entries name the first sheet's part, through one relationship or another.
  std::string archive = testkit::zip_of(
      {{"xl/workbook.xml",
        "<workbook><sheets><sheet name=\"A\" r:id=\"rId1\"/><sheet name=\"B\" r:id=\"rId1\"/>"
        "<sheet name=\"C\" r:id=\"rId2\"/><sheet name=\"D\" r:id=\"rId3\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId3\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", part},
       {"xl/worksheets/sheet2.xml", rows_xml("<row><c><v>two</v></c></row>")}});
  auto read = read_workbook(archive);
  ASSERT_TRUE(read) << read.error();
  // The first entry naming the part gives the page its heading; B and C give neither a page nor a
  // note.
  EXPECT_EQ(read->pages, (std::vector<std::string>{"Sheet: A\nonce\n", "Sheet: D\ntwo\n"}));
  EXPECT_EQ(read->notes, std::vector<std::string>{kStoredValuesNote});
}

// Ceiling and document budget are tested together. A sheet's heading is outside its ceiling but is
// paid from the budget.
TEST(OfficeExcel, LongSheetsAreNamedAndTheWorkbookKeepsTheBudget) {
  // A mebibyte-long shared string: one cell of it runs past a sheet's ceiling, and 2,100 cells of
  // it in one row cost no more.
  const std::string shared = "<sst><si><t>" + std::string(1 << 20, 'S') + "</t></si></sst>";
  std::string row = "<row>";
  // Copied in full, these cells would come to more than 2 GiB, so the test also guards time and
  // memory.
  for (int i = 0; i < 2100; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  std::vector<XlsxSheet> sheets;
  for (int i = 1; i <= 6; ++i)
    sheets.push_back({"<sheet name=\"S" + std::to_string(i) + "\" r:id=\"rId" + std::to_string(i) + "\"/>",
                      "xl/worksheets/sheet" + std::to_string(i) + ".xml",
                      rows_xml(i == 1 ? row : "<row><c t=\"s\"><v>0</v></c></row>")});
  sheets.push_back({"<sheet name=\"After\" r:id=\"rId7\"/>", "xl/worksheets/sheet7.xml",
                    rows_xml("<row><c><v>1</v></c></row>")});
  auto read = read_workbook(xlsx_of(sheets, shared));
  ASSERT_TRUE(read) << read.error();
  // Five sheets reach the ceiling, each of them named in a note; the sixth gets what is left of
  // the budget, and the sheet after it gives no page.
  static_assert(5 * kSheetTextCeiling < kDocumentTextBudget && 6 * kSheetTextCeiling > kDocumentTextBudget);
  // Seven sheets are listed but six pages expected: a sheet reached after the budget is spent does
  // not even leave a heading.
  ASSERT_EQ(read->pages.size(), 6u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < read->pages.size(); ++i) {
    const std::string heading = "Sheet: S" + std::to_string(i + 1) + "\n";
    EXPECT_TRUE(read->pages[i].starts_with(heading)) << i;
    // A shortened page still ends with a line feed, whether the ceiling or the budget shortened
    // it.
    EXPECT_TRUE(read->pages[i].ends_with("S\n")) << i;
    if (i < 5) {
      EXPECT_EQ(read->pages[i].size(), heading.size() + kSheetTextCeiling) << i;
    }
    total += read->pages[i].size();
  }
  // Exact equality is possible because the text is ASCII; with longer characters the cut could
  // fall a few bytes short of the budget.
  EXPECT_EQ(total, kDocumentTextBudget);
  // The sixth sheet has no note of its own, since the budget and not its ceiling stopped it; the
  // last note speaks for it.
  std::vector<std::string> notes;
  for (int i = 1; i <= 5; ++i)
    notes.push_back("The sheet S" + std::to_string(i) + " is very long and was cut after 400000 characters");
  notes.emplace_back(kStoredValuesNote);
  notes.emplace_back(kTextCutNote);
  EXPECT_EQ(read->notes, notes);
}

// A sheet that merely stops at its cap is silent, unlike one cut at its ceiling. The same sheets
// are read twice, first two of them and then eleven, so that only the budget differs.
TEST(OfficeExcel, RowsLeftAtTheCapAreToldOnlyWhenTheBudgetLeftThemOut) {
  // Sheets of ordinary rows past the cap: no note of their own. Eleven of them spend the budget,
  // whose note then tells that text was left out.
  const std::string line(999, 'w');
  // With its line feed each row is 1,000 bytes, so 450 rows pass the cap and the text lands
  // exactly on it, which the size check below needs.
  std::string rows;
  for (int i = 0; i < 450; ++i) rows += "<row><c t=\"str\"><v>" + line + "</v></c></row>";
  std::vector<XlsxSheet> sheets;
  for (int i = 1; i <= 11; ++i)
    sheets.push_back({"<sheet name=\"S" + std::to_string(i) + "\" r:id=\"rId" + std::to_string(i) + "\"/>",
                      "xl/worksheets/sheet" + std::to_string(i) + ".xml", rows_xml(rows)});
  // The braces build a shorter list from the first two sheets; the full list is kept for the
  // second read.
  auto read = read_workbook(xlsx_of({sheets.begin(), sheets.begin() + 2}));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->pages.size(), 2u);
  EXPECT_EQ(read->pages[0].size(), std::string("Sheet: S1\n").size() + kSheetTextCap);
  EXPECT_EQ(read->notes, std::vector<std::string>{kStoredValuesNote});

  read = read_workbook(xlsx_of(sheets));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->pages.size(), 11u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < read->pages.size(); ++i) {
    // The last sheet ends where the budget does.
    if (i < 10) {
      EXPECT_TRUE(read->pages[i].ends_with("\n" + line + "\n")) << i;
    }
    total += read->pages[i].size();
  }
  // Ten full sheets fit and the eleventh takes the rest. At a cap of 400,000 the first ten pages
  // spend 4,000,101 bytes with their headings, leaving 194,203 for the last.
  EXPECT_EQ(total, kDocumentTextBudget);
  EXPECT_EQ(read->notes, (std::vector<std::string>{kStoredValuesNote, std::string(kTextCutNote)}));
}

// Room taken ahead for a sheet's text is given back when the text did not need it: a workbook of
// many sheets of much markup and little text holds about its text, not its markup.
TEST(OfficeExcel, SheetsOfLittleTextHoldNoMoreRoomThanTheirText) {
  std::string rows;
  // Rows without cells write no line, yet 2,000 of them make nearly 100 KB of markup per sheet.
  for (int r = 1; r <= 2000; ++r) rows += "<row r=\"" + std::to_string(r) + "\" spans=\"1:1\" customHeight=\"1\"></row>";
  rows += "<row r=\"2001\"><c r=\"A2001\"><v>7</v></c></row>";
  std::vector<XlsxSheet> sheets;
  for (int i = 1; i <= 3; ++i)
    sheets.push_back({"<sheet name=\"S" + std::to_string(i) + "\" r:id=\"rId" + std::to_string(i) + "\"/>",
                      "xl/worksheets/sheet" + std::to_string(i) + ".xml", rows_xml(rows)});
  auto read = read_workbook(xlsx_of(sheets));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->pages.size(), 3u);
  // Taken by reference on purpose: a copy would have a capacity of its own and hide what the page
  // really holds.
  for (const std::string& page : read->pages) {
    EXPECT_EQ(page.substr(page.find('\n') + 1), "7\n");
    EXPECT_LT(page.capacity(), 1024u);
  }
}

// Hidden sheets are skipped before their part is looked for, so "Keys" may lack one without
// failing the read. The heading keeps the name as written in the XML, entity included, and a sheet
// without a name is called "Sheet".
TEST(OfficeExcel, VisibleSheetsOnlyAndNotesInOrder) {
  const std::string visible = rows_xml("<row hidden=\"1\"><c><v>h</v></c></row><row><c><v>v</v></c></row>");
  const std::string archive =
      xlsx_of({{"<sheet name=\"R&amp;D\" r:id=\"rId1\"/>", "xl/worksheets/sheet1.xml", visible},
               {"<sheet name=\"Old\" state=\"hidden\" r:id=\"rId2\"/>", "xl/worksheets/sheet2.xml", visible},
               {"<sheet name=\"Keys\" state=\"veryHidden\" r:id=\"rId3\"/>", "", ""},
               // No relationship: the conventional part of its position (counting hidden sheets).
               {"<sheet/>", "xl/worksheets/sheet4.xml", rows_xml("<row><c><v>4</v></c></row>")}});
  auto read = read_workbook(archive);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pages, (std::vector<std::string>{"Sheet: R&amp;D\nv\n", "Sheet: Sheet\n4\n"}));
  // "Old" has the same hidden row as the first sheet, yet the count is 1: rows of a sheet that is
  // not read are not counted.
  EXPECT_EQ(read->notes,
            (std::vector<std::string>{"2 hidden sheets were left out", "1 hidden row or column was left out",
                                      kStoredValuesNote}));
}

// A workbook without any sheet is refused, but one whose sheets are all hidden is a successful
// read with no pages. The last case also shows that the state is recognised in lower case, and
// that such a sheet needs no part.
TEST(OfficeExcel, WorkbookRefusals) {
  EXPECT_EQ(read_workbook(testkit::zip_of({{"xl/other.xml", "<x/>"}})).error(),
            "this is not an Excel workbook (it has no xl/workbook.xml)");
  EXPECT_EQ(read_workbook(xlsx_of({})).error(), "this workbook has no sheets");
  EXPECT_EQ(read_workbook(xlsx_of({{"<sheet name=\"Gone\" r:id=\"rId1\"/>", "", ""}})).error(),
            "the sheet Gone is missing from the file");
  // Every sheet hidden: read, with notes only.
  auto hidden = read_workbook(xlsx_of({{"<sheet name=\"A\" state=\"veryhidden\"/>", "", ""}}));
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(hidden->pages.empty());
  EXPECT_EQ(hidden->notes, (std::vector<std::string>{"1 hidden sheet was left out", kStoredValuesNote}));
}

// Spaces alone do not call for quotes and are not trimmed. A quoted field grows by two bytes plus
// one per inner quote, so the 3 bytes of a"b become 6; line breaks stay as they are inside the
// quotes.
TEST(OfficeExcel, CsvCell) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {{"", ""},       {" plain ", " plain "}, {"a,b", "\"a,b\""},
               {"a\"b", "\"a\"\"b\""}, {"cr\r", "\"cr\r\""},   {"lf\n", "\"lf\n\""}};
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace noxel_core::office
