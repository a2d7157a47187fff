/*
 * Checks the workbook writer from the outside in: sheet names first, then the text, number and
 * column helpers, then the bytes of a whole package, then files on disk. Documents come either
 * from Markdown through the parser or from blocks built by hand where a test needs many or very
 * large tables. Package tests unpack the result with a small ZIP reader kept here, so the
 * container is judged by its own header fields and not by the code that wrote it. The last test
 * hands a file to LibreOffice and compares the CSV it gives back.
 */
#include "documents/xlsx.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::xlsx {
namespace {

using office_export::Document;

// A stored ZIP read back the long way: every local header checked against its central
// directory record, every CRC recomputed. Gives the entries in archive order.
struct ZipPart {
  // The path as the local header gives it, already compared with the directory's copy.
  std::string path;
  std::string data;
};

// ZIP numbers are little-endian: the bytes 21 00 read as 0x0021. The cast to an unsigned byte
// keeps a char of 0x80 or more from spreading its sign into the upper bits, and at() throws on an
// offset outside the archive, so a truncated one fails the test.
std::uint32_t zip_u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b.at(at)) | static_cast<std::uint8_t>(b.at(at + 1)) << 8;
}
// The low half comes first, so the bytes 50 4b 05 06 read as 0x06054b50.
std::uint32_t zip_u32(const std::string& b, std::size_t at) { return zip_u16(b, at) | zip_u16(b, at + 2) << 16; }

// Works back from the end record, which gives the start of the central directory; each directory
// record then leads to its local header. The end record is taken to be the last 22 bytes, which
// holds only for an archive without a comment.
std::vector<ZipPart> read_stored_zip(const std::string& zip) {
  std::vector<ZipPart> parts;
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(zip_u32(zip, end), 0x06054b50u);
  const std::size_t count = zip_u16(zip, end + 10);
  EXPECT_EQ(zip_u16(zip, end + 8), count);
  std::size_t central = zip_u32(zip, end + 16);
  // The directory must run right up to the end record, with no bytes between them.
  EXPECT_EQ(central + zip_u32(zip, end + 12), end);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(zip_u32(zip, central), 0x02014b50u);
    const std::size_t name_length = zip_u16(zip, central + 28);
    const std::size_t local = zip_u32(zip, central + 42);
    EXPECT_EQ(zip_u32(zip, local), 0x04034b50u);
    EXPECT_EQ(zip_u16(zip, local + 8), 0u);          // stored
    EXPECT_EQ(zip_u16(zip, local + 12), 0x0021u);    // 1 January 1980
    // The CRC must agree in both headers before it is compared with the data further down.
    EXPECT_EQ(zip_u32(zip, local + 14), zip_u32(zip, central + 16));
    const std::size_t size = zip_u32(zip, local + 18);
    // In a stored part the compressed and uncompressed sizes are the same number.
    EXPECT_EQ(zip_u32(zip, local + 22), size);
    ZipPart part;
    // The name starts after the 30 fixed bytes of the local header, and the data follows it at
    // once because no extra field is expected.
    part.path = zip.substr(local + 30, zip_u16(zip, local + 26));
    EXPECT_EQ(part.path, zip.substr(central + 46, name_length));
    part.data = zip.substr(local + 30 + part.path.size(), size);
    EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(part.data.data()), static_cast<uInt>(size)),
              zip_u32(zip, local + 14))
        << part.path;
    parts.push_back(std::move(part));
    // Steps over the 46 fixed bytes and the name only. An extra field or a comment in a record
    // would put the next signature, or the final position, out of place.
    central += 46 + name_length;
  }
  EXPECT_EQ(central, end);
  return parts;
}

// A body that fails to parse marks the test as failed but still gives an empty document, so the
// caller runs on.
Document xlsx_parsed(const std::string& body) {
  auto doc = office_export::parse("", "", body);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? *doc : Document{};
}

std::vector<std::string> xlsx_names(const Document& doc) {
  std::vector<std::string> names;
  for (const auto& s : tables(doc)) names.push_back(s.name);
  return names;
}

constexpr const char* kTinyTable = "| a | b |\n|---|---|\n| 1 | 2 |\n";

// The counter belongs to the name, not to the heading: two tables under "Sales" take "Sales" and
// "Sales (2)", so a later "SALES" becomes "SALES (3)" and keeps its own case. A table with a
// header row alone still makes a sheet, as under "Empty", and a heading's bold marks are gone
// before the refused characters are removed.
TEST(XlsxNames, TablesAreNamedAfterTheHeadingAboveThem) {
  const std::string t = kTinyTable;
  struct Case {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {"No table here.", {}},
      {t + "\n" + t + "\n" + t, {"Table", "Table (2)", "Table (3)"}},
      // Headings that clash without regard to case take the next free counter.
      {"# Budget\n\n" + t + "\n# BUDGET\n\n" + t + "\n## budget\n\n" + t, {"Budget", "BUDGET (2)", "budget (3)"}},
      {"# Sales\n\n" + t + "\n" + t + "\n# SALES\n\n" + t, {"Sales", "Sales (2)", "SALES (3)"}},
      {"# **Q1**/Q2: [draft]?\n\n" + t, {"Q1Q2 draft"}},
      {"# Empty\n\n| a |\n|---|\n\nText\n\n# Next\n\n" + t, {"Empty", "Next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx_names(xlsx_parsed(c.body)), c.names) << c.body;
}

// The blocks are built by hand: one heading and then 1,999 one-cell tables. The first takes the
// bare name and the table at index i takes the counter i + 1, so index 1998 ends at "Sales
// (1999)".
TEST(XlsxNames, ManyTablesUnderOneHeadingCountOn) {
  Document doc;
  office_export::Block heading;
  heading.kind = "heading";
  heading.level = 1;
  office_export::Span run;
  run.text = "Sales";
  heading.runs.push_back(run);
  doc.blocks.push_back(heading);
  office_export::Block table;
  table.kind = "table";
  table.rows = {office_export::Row{office_export::Cell{run}}};
  for (int i = 0; i < 1999; ++i) doc.blocks.push_back(table);
  auto names = xlsx_names(doc);
  ASSERT_EQ(names.size(), 1999u);
  EXPECT_EQ(names[0], "Sales");
  EXPECT_EQ(names[1], "Sales (2)");
  EXPECT_EQ(names[1998], "Sales (1999)");
}

// The limit of 31 counts the counter too: " (2)" takes 4 characters, which leaves 27 of the
// heading. It counts characters and not bytes, since "Ünïcödé " is 8 characters and leaves room
// for 23 more. Apostrophes go after white space, so the blanks inside "' spaced '" stay. The bytes
// C2 85 are the control character U+0085 and are removed like a tab.
TEST(XlsxNames, SheetNameRule) {
  const std::string forty = "Forty characters of heading for a sheet!";
  // The cuts at 31 and 27 below mean something only while the heading is longer than both.
  ASSERT_EQ(forty.size(), 40u);
  struct Case {
    std::string heading;
    std::vector<std::string> earlier;
    std::string name;
  } cases[] = {
      {" 'Totals' ", {}, "Totals"},
      {"''", {}, "Table"},
      {"' spaced '", {}, " spaced "},
      {"it's", {}, "it's"},
      {"a\x01\tb\xC2\x85", {}, "ab"},
      {"", {"Table", "table (2)"}, "Table (3)"},
      {forty, {}, forty.substr(0, 31)},
      {forty, {forty.substr(0, 31)}, forty.substr(0, 27) + " (2)"},
      {"Ünïcödé " + std::string(30, 'x'), {}, "Ünïcödé " + std::string(23, 'x')},
      {"Straße", {"STRASSE", "strasse"}, "Straße"},
      {"X", {"x", "X (2)", "x (3)", "x (4)", "x (5)", "x (6)", "x (7)", "x (8)", "x (9)"}, "X (10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_name(c.heading, c.earlier), c.name) << c.heading;
}

// The 15-byte limit leaves out the sign, so 15 digits pass with or without "-" and 16 fail; a
// double carries 15 decimal digits without loss. Digits outside ASCII stay text.
TEST(XlsxCells, NumbersTextAndEscapes) {
  for (std::string_view n : {"42", "-0.5", "3.14159", "0", "-12.50", "123456789012345", "-123456789012345"})
    EXPECT_TRUE(is_number(n)) << n;
  for (std::string_view t : {"007", "01.5", "12.", ".5", "1.2.3", "+5", "1e3", "1,200", "50%", "-", "", "--1",
                             "1234567890123456", " 1", "١٢"})
    EXPECT_FALSE(is_number(t)) << t;

  // Trimming works on the joined text and knows Unicode spaces: C2 A0 is a no-break space and E3
  // 80 80 an ideographic one. The blank that ends the first run is inside the joined text, so it
  // stays.
  std::vector<office_export::Span> runs(3);
  runs[0].text = "\xC2\xA0 a ";
  runs[1].text = "b";
  runs[1].bold = true;
  runs[2].text = "\t\xE3\x80\x80";
  EXPECT_EQ(text_of(runs), "a b");
  runs[2].text = "c\n";
  EXPECT_EQ(text_of(runs), "a bc");

  EXPECT_EQ(xml("A & B <x> \"q\" 'a'"), "A &amp; B &lt;x&gt; &quot;q&quot; 'a'");
  EXPECT_EQ(xml("a\fb\x01\tc\nd\re"), "ab\tc\nd\re");
  // Text that already looks escaped is escaped again, so a reader of the file sees the same
  // characters the cell had.
  EXPECT_EQ(xml("&amp;"), "&amp;amp;");

  // The letters count in base 26 without a zero: 52 is 1 × 26 + 26, "AZ"; 53 is 2 × 26 + 1, "BA";
  // 703 is 676 + 26 + 1, "AAA".
  const std::pair<std::size_t, const char*> columns[] = {{1, "A"},   {26, "Z"},  {27, "AA"},
                                                         {32, "AF"}, {52, "AZ"}, {53, "BA"}, {703, "AAA"}};
  for (auto [c, letters] : columns) EXPECT_EQ(column_letters(c), letters);
}

// The same "2024" is text in the header row and a number in the row below it. "007" and "1,200"
// stay text, "-12.50" keeps its digits as typed, the form feed disappears while the line feed
// stays, and a row without cells still gets its row element.
TEST(XlsxWorkbook, PackagePartsInOrder) {
  EXPECT_EQ(workbook({}), std::nullopt);
  std::vector<NamedSheet> sheets = {
      {"R&D", {{"Year", "2024", ""}, {"2024", "-12.50", "A & B <x>"}, {"007", "1,200", "line\nfeed\f"}}},
      {"Second", {{"h"}, {}}},
  };
  auto bytes = workbook(sheets);
  ASSERT_TRUE(bytes);
  auto parts = read_stored_zip(*bytes);
  // Five fixed parts and one for each of the two sheets. The assertion stops the test here because
  // the parts are indexed below.
  ASSERT_EQ(parts.size(), 7u);
  const std::vector<std::string> paths = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                          "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                          "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(parts[i].path, paths[i]);

  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  const std::string ns = R"(http://schemas.openxmlformats.org/spreadsheetml/2006/main)";
  EXPECT_EQ(parts[2].data, decl + R"(<workbook xmlns=")" + ns +
                               R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                               R"(<sheets><sheet name="R&amp;D" sheetId="1" r:id="rId1"/>)"
                               R"(<sheet name="Second" sheetId="2" r:id="rId2"/></sheets></workbook>)");
  EXPECT_EQ(parts[5].data,
            decl + R"(<worksheet xmlns=")" + ns + R"("><sheetData>)"
                   R"(<row r="1"><c r="A1" s="1" t="inlineStr"><is><t xml:space="preserve">Year</t></is></c>)"
                   R"(<c r="B1" s="1" t="inlineStr"><is><t xml:space="preserve">2024</t></is></c>)"
                   R"(<c r="C1" s="1" t="inlineStr"><is><t xml:space="preserve"></t></is></c></row>)"
                   R"(<row r="2"><c r="A2"><v>2024</v></c><c r="B2"><v>-12.50</v></c>)"
                   R"(<c r="C2" t="inlineStr"><is><t xml:space="preserve">A &amp; B &lt;x&gt;</t></is></c></row>)"
                   R"(<row r="3"><c r="A3" t="inlineStr"><is><t xml:space="preserve">007</t></is></c>)"
                   R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">1,200</t></is></c>)"
                   "<c r=\"C3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">line\nfeed</t></is></c></row>"
                   R"(</sheetData></worksheet>)");
  EXPECT_EQ(parts[6].data, decl + R"(<worksheet xmlns=")" + ns +
                               R"("><sheetData><row r="1"><c r="A1" s="1" t="inlineStr"><is><t xml:space="preserve">h</t></is></c></row>)"
                               R"(<row r="2"></row></sheetData></worksheet>)");
  EXPECT_NE(parts[0].data.find(R"(<Override PartName="/xl/worksheets/sheet2.xml" )"), std::string::npos);
  // The sheets take the first relationship ids, so with two sheets the styles part gets rId3.
  EXPECT_NE(parts[3].data.find(R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"),
            std::string::npos);
  for (const auto& part : parts) {
    EXPECT_TRUE(part.data.starts_with(decl)) << part.path;
    // The first sheet holds a line feed from one of its cells; the other parts are written on a
    // single line.
    if (part.path != "xl/worksheets/sheet1.xml") {
      EXPECT_EQ(part.data.find('\n'), std::string::npos) << part.path;
    }
  }
}

// Two runs over one document must give equal files, and those bytes must be what the package
// builder returns, so saving adds nothing of its own.
TEST(XlsxSheet, WritesNewIdenticalFilesOnly) {
  testkit::TempDir dir;
  EXPECT_EQ(sheet(xlsx_parsed("# Nothing\n\nto tabulate."), dir / "none.xlsx"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.xlsx"));

  const Document doc = xlsx_parsed(std::string("# Sales\n\n") + kTinyTable + "\n# Costs\n\n" + kTinyTable);
  ASSERT_EQ(sheet(doc, dir / "a.xlsx"), 2u);
  ASSERT_EQ(sheet(doc, dir / "b.xlsx"), 2u);
  const std::string a = testkit::read_file(dir / "a.xlsx");
  EXPECT_EQ(a, testkit::read_file(dir / "b.xlsx"));
  EXPECT_EQ(a, *workbook(tables(doc)));

  // An existing file is never written over: the saver's sentence, the bytes left as they were.
  testkit::write_file(dir / "taken.xlsx", "mine");
  EXPECT_EQ(sheet(doc, dir / "taken.xlsx"), fail(std::string(office_export::kCannotCreate)));
  EXPECT_EQ(testkit::read_file(dir / "taken.xlsx"), "mine");
}

// Two rows of 32 cells with 600,000 bytes each make 38,400,000 bytes of text, past the 33,554,432
// of 32 MiB. One row alone, at 19,200,000, would stay below it.
TEST(XlsxSheet, OverThirtyTwoMebibytesMakesNoFile) {
  testkit::TempDir dir;
  Document doc;
  office_export::Block table;
  table.kind = "table";
  office_export::Span big;
  big.text = std::string(600'000, 'x');
  for (int r = 0; r < 2; ++r) table.rows.push_back(office_export::Row(32, office_export::Cell{big}));
  doc.blocks.push_back(table);
  EXPECT_EQ(sheet(doc, dir / "big.xlsx"), fail(std::string(office_export::kOutputTooLarge)));
  EXPECT_FALSE(std::filesystem::exists(dir / "big.xlsx"));
}

// Opens the workbook in LibreOffice and reads every sheet back as CSV.
TEST(XlsxSheet, OpensInLibreOffice) {
  // The test needs the program on the PATH; elsewhere it is skipped and not failed.
  if (std::system("command -v soffice >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "soffice is not installed (apt-get install libreoffice-calc-nogui)";
  testkit::TempDir dir;
  const Document doc = xlsx_parsed(
      "# Sales & costs\n\n| Item | Amount | Note |\n|---|---|---|\n| Pens | 12.50 | A & B <x> |\n"
      "| Ink | -3 | 007 |\n\n# Staff\n\n| Name | Days |\n|---|---|\n| Ann | 4 |\n");
  ASSERT_EQ(sheet(doc, dir / "book.xlsx"), 2u);
  // HOME and the user profile both point into the temporary directory, so the run neither reads
  // nor changes the settings of whoever runs the tests. One conversion gives a CSV file for each
  // sheet, named after the workbook and the sheet.
  const std::string command =
      "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
      "' soffice -env:UserInstallation=file://" + dir.path().string() +
      "/profile --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
      "book.xlsx >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // "12.50" coming back as 12.5 shows that the cell was read as a number, while 007 keeps its
  // zeros because it was written as text.
  EXPECT_EQ(testkit::read_file(dir / "book-Sales & costs.csv"),
            "Item,Amount,Note\nPens,12.5,A & B <x>\nInk,-3,007\n");
  EXPECT_EQ(testkit::read_file(dir / "book-Staff.csv"), "Name,Days\nAnn,4\n");
}

}  // namespace
}  // namespace noxel_core::xlsx
