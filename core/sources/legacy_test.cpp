#include "sources/legacy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sources/allowance.hpp"
#include "sources/compound.hpp"
#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "sources/office.hpp"
#include "testkit/compound_writer.hpp"
#include "testkit/tempdir.hpp"
#include "testkit/zip_writer.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"

namespace noxel_core::legacy {
namespace legacy_test {

using namespace testkit;
using Pages = std::vector<std::string>;

const std::vector<std::string> kFixedXlsNotes = {
    "Hidden rows and columns in an old .xls file cannot be told apart, so they are included",
    "Cells show their stored values: formulas show their last saved result and a date shows as a serial number"};

std::string xls_of(const std::vector<BiffSheet>& sheets, std::string_view globals = {}) {
  return compound_of({{"Workbook", biff_workbook(sheets, globals)}});
}

std::vector<std::string> with_fixed_notes(std::vector<std::string> first) {
  first.insert(first.end(), kFixedXlsNotes.begin(), kFixedXlsNotes.end());
  return first;
}

// --- Old workbooks ---

TEST(LegacyXls, NumbersTextsBooleansAndErrorsAsFields) {
  struct Case {
    biff8::Cell cell;
    const char* text;
  };
  const auto number = [](double v) { return biff8::Cell::of_number(v); };
  const std::vector<Case> cases = {
      {number(2.5), "2.5"},
      {number(3.0), "3"},
      {number(-0.0), "0"},
      {number(-42), "-42"},
      {number(1e20), "100000000000000000000"},
      {number(1e15), "1000000000000000"},
      {number(999'999'999'999'999), "999999999999999"},
      {number(0.1), "0.1"},
      {number(1.5e-7), "0.00000015"},
      {number(-1234.5678), "-1234.5678"},
      {number(45000.75), "45000.75"},
      {biff8::Cell::of_text("plain"), "plain"},
      {biff8::Cell::of_text("a,b"), "\"a,b\""},
      {biff8::Cell::of_text("say \"hi\""), "\"say \"\"hi\"\"\""},
      {biff8::Cell::of_text("two\nlines"), "\"two\nlines\""},
      {biff8::Cell::of_boolean(true), "true"},
      {biff8::Cell::of_boolean(false), "false"},
      {biff8::Cell::of_error("#REF!"), "#REF!"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.cell), c.text) << c.text;
  EXPECT_EQ(cell_text(biff8::Cell::of_number(std::numeric_limits<double>::max())).size(), 309u);
}

TEST(LegacyXls, KeepsColumnPositionsAndEmptyRowsInsideTheUsedRange) {
  // Used range C2:E4; row 3 is empty; D2 and C4 are empty.
  std::string records = biff_number(1, 2, 1) + biff_label_sst(1, 4, 0);
  records += biff_boolerr(3, 3, 1, false) + biff_formula_special(3, 4, 2, 0x17);
  const auto read = read_xls(xls_of({{"Data", 0, records}, {"Empty", 0, ""}}, biff_sst({"x,y"})));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->pages, (Pages{"Sheet: Data\n,,1,,\"x,y\"\n,,,,\n,,,true,#REF!\n", "Sheet: Empty\n"}));
  EXPECT_EQ(read->notes, kFixedXlsNotes);
}

TEST(LegacyXls, HiddenSheetsAreCountedNotRead) {
  auto read = read_xls(xls_of({{"Secret", 2, biff_number(0, 0, 1)}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->pages.empty());
  EXPECT_EQ(read->notes, with_fixed_notes({"1 hidden sheet was left out"}));

  read = read_xls(xls_of({{"A", 1, ""}, {"Shown", 0, biff_number(0, 0, 7)}, {"B", 2, ""}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->pages, (Pages{"Sheet: Shown\n7\n"}));
  EXPECT_EQ(read->notes, with_fixed_notes({"2 hidden sheets were left out"}));
}

TEST(LegacyXls, AVeryLongSheetIsCutAfter400000Bytes) {
  // The most rows a sheet of this format holds, 8 bytes of text each.
  std::string records;
  for (std::uint32_t row = 0; row < 65'536; ++row) records += biff_number(static_cast<std::uint16_t>(row), 0, 1234567);
  const auto read = read_xls(xls_of({{"Long", 0, records}, {"Short", 0, biff_number(0, 0, 1)}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->pages.size(), 2u);
  const std::string& page = read->pages[0];
  const std::size_t text = page.size() - std::string("Sheet: Long\n").size();
  EXPECT_GE(text, 400'000u);
  EXPECT_LE(text, 400'000u + 8);
  EXPECT_TRUE(page.ends_with("1234567\n"));
  EXPECT_EQ(read->pages[1], "Sheet: Short\n1\n");
  EXPECT_EQ(read->notes, with_fixed_notes({"The sheet Long is very long and was cut after 400000 characters"}));
}

TEST(LegacyXls, OrdinaryRowsAcrossTheCapAreWrittenWhole) {
  // Rows of several cells: the one that takes the text to the cap is written whole, and the rest
  // of the sheet is left out with the note.
  const std::string line = "North,abcdefghijkl,abcdefghijkl,42\n";
  std::string records;
  for (std::uint16_t row = 0; row < 12'000; ++row) {
    records += biff_label_sst(row, 0, 0) + biff_label_sst(row, 1, 1) + biff_label_sst(row, 2, 1);
    records += biff_number(row, 3, 42);
  }
  const auto read = read_xls(xls_of({{"Rows", 0, records}}, biff_sst({"North", "abcdefghijkl"})));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->pages.size(), 1u);
  // The fewest rows whose text, its last line feed not counted, reaches the cap.
  const std::size_t kept_rows = (kXlsSheetTextCap + line.size()) / line.size();
  ASSERT_GE(kept_rows * line.size() - 1, kXlsSheetTextCap);
  ASSERT_LT((kept_rows - 1) * line.size() - 1, kXlsSheetTextCap);
  std::string expected = "Sheet: Rows\n";
  for (std::size_t i = 0; i < kept_rows; ++i) expected += line;
  EXPECT_EQ(read->pages[0], expected);
  EXPECT_EQ(read->notes, with_fixed_notes({"The sheet Rows is very long and was cut after 400000 characters"}));
}

TEST(LegacyXls, SheetRecordsNamingOneSheetReadItOnce) {
  const auto bof = [](std::uint16_t kind) { return biff_record(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); };
  const std::string eof = biff_record(0x000A, "");
  const auto bound = [](std::uint32_t offset, const std::string& name) {
    return biff_record(0x0085, le32(offset) + '\0' + '\0' + static_cast<char>(name.size()) + '\0' + name);
  };
  // Three sheet records at the one sheet, then a hidden one there too: the first is the sheet.
  const auto offset = static_cast<std::uint32_t>(bof(5).size() + 4 * bound(0, "Same").size() + eof.size());
  std::string stream = bof(5) + bound(offset, "Same") + bound(offset, "Same") + bound(offset, "Else");
  stream += biff_record(0x0085, le32(offset) + '\1' + '\0' + '\4' + '\0' + "Gone");
  stream += eof + bof(0x10) + biff_number(0, 0, 1) + eof;
  const auto read = read_xls(compound_of({{"Workbook", stream}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->pages, (Pages{"Sheet: Same\n1\n"}));
  EXPECT_EQ(read->notes, kFixedXlsNotes);
}

TEST(LegacyXls, ARowOfOneLongStringIsCutBetweenCellsAtTheCeiling) {
  // 256 cells, each naming one string of 65,000 characters that take two bytes each in UTF-8: the
  // row keeps the six whole cells that end within the ceiling.
  std::string records;
  for (std::uint16_t column = 0; column < 256; ++column) records += biff_label_sst(0, column, 0);
  records += biff_number(1, 0, 2);
  const auto read = read_xls(xls_of({{"Wide", 0, records}}, biff_sst({std::string(65'000, '\xE9')})));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->pages.size(), 1u);
  static_assert(6 * 130'001 <= kXlsSheetTextCeiling && 7 * 130'001 > kXlsSheetTextCeiling);
  std::string whole_cell;
  for (int i = 0; i < 65'000; ++i) whole_cell += "\u00e9";
  std::string expected = "Sheet: Wide\n";
  for (int i = 0; i < 6; ++i) expected += (i > 0 ? "," : "") + whole_cell;
  expected += "\n";
  const std::string& page = read->pages[0];
  EXPECT_EQ(page.size(), expected.size());
  EXPECT_TRUE(page == expected);
  EXPECT_EQ(read->notes, with_fixed_notes({"The sheet Wide is very long and was cut after 400000 characters"}));
}

TEST(LegacyXls, TheWorkbookKeepsTheBudget) {
  // Twelve sheets of one row of seven long strings, 455,007 bytes each with its line feed: nine
  // are whole, the tenth and eleventh share what is left of the budget, and the twelfth is not
  // read. No sheet passed its own limits: only the budget's note is due.
  std::string records;
  for (std::uint16_t column = 0; column < 7; ++column) records += biff_label_sst(0, column, 0);
  std::vector<BiffSheet> sheets;
  for (int i = 1; i <= 12; ++i) sheets.push_back({"S" + std::to_string(i), 0, records});
  const auto read = read_xls(xls_of(sheets, biff_sst({std::string(65'000, 'x')})));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->pages.size(), 11u);
  std::size_t total = 0;
  for (const auto& page : read->pages) total += page.size();
  EXPECT_EQ(total, office::kDocumentTextBudget);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(read->pages[i].size(), std::string("Sheet: S1\n").size() + 455'007) << i;
  // The tenth keeps its one whole cell that fits.
  EXPECT_EQ(read->pages[9], "Sheet: S10\n" + std::string(65'000, 'x') + "\n");
  std::vector<std::string> notes = with_fixed_notes({});
  notes.emplace_back(office::kTextCutNote);
  EXPECT_EQ(read->notes, notes);
}

TEST(LegacyXls, RefusalSentences) {
  const std::string excel95 = compound_of({{"Book", biff_record(0x0809, le16(0x0500) + le16(5))}});
  const std::string password = xls_of({{"S", 0, ""}}, biff_record(0x002F, std::string(6, '\0')));
  std::string wrong_offset = biff_workbook({{"Broken", 0, ""}});
  wrong_offset.replace(4 + 16 + 4, 4, le32(2));  // the BOUNDSHEET's offset, after the 20-byte BOF
  struct Case {
    const char* what;
    std::string bytes;
    const char* sentence;
  };
  const std::vector<Case> cases = {
      {"short", "abc",
       "this is not an Excel 97-2003 workbook. If it opens in Excel or PowerPoint, save it again as .xlsx or .pptx and "
       "add that file"},
      {"zip", zip_of({{"a", "b"}}),
       "this is not an Excel 97-2003 workbook. If it opens in Excel or PowerPoint, save it again as .xlsx or .pptx and "
       "add that file"},
      {"damaged container", std::string(compound::kSignature) + std::string(600, '\0'),
       "this is not an Excel 97-2003 workbook that NOXEL can read (its header is damaged)"},
      {"no workbook stream", compound_of({{"WordDocument", "x"}}),
       "this is not an Excel 97-2003 workbook that NOXEL can read (it has no Workbook stream)"},
      {"Excel 95", excel95,
       "this is not an Excel 97-2003 workbook that NOXEL can read (it is an Excel 5.0/95 workbook, older than Excel "
       "97)"},
      {"password", password,
       "this is not an Excel 97-2003 workbook that NOXEL can read (it is protected with a password)"},
      {"sheet offset", compound_of({{"Workbook", wrong_offset}}),
       "the sheet Broken could not be read (its records do not start where the sheet list says)"},
      {"no sheets", xls_of({}), "this workbook has no sheets"},
  };
  for (const auto& c : cases) {
    const auto read = read_xls(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.sentence) << c.what;
  }
}

// --- Old Word documents ---

Converters using_converters(std::filesystem::path antiword, std::filesystem::path unrtf = "/usr/bin/unrtf",
                            std::string antiword_home = "/usr/share/antiword") {
  Converters c;
  // The scripts run as they are: the confinement runs only the system's programs.
  c.confiner = std::filesystem::path();
  c.antiword = std::move(antiword);
  c.unrtf = std::move(unrtf);
  c.antiword_home = std::move(antiword_home);
  return c;
}

std::string word_compound() { return compound_of({{"WordDocument", std::string(600, 'w')}, {"1Table", "t"}}); }

// An executable script in the folder.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LegacyDoc, ContentThatIsNotAWordFileIsRefused) {
  const char* sentence = "this is not a Word file. If it opens in Word, save it again as .docx and add that file";
  const std::string workbook = xls_of({{"S", 0, ""}});
  for (const std::string& bytes : {std::string("abc"), std::string("{\\rt"), std::string("plain text"), workbook,
                                    std::string(compound::kSignature)}) {
    const auto read = read_doc(bytes, using_converters("/nonexistent", "/nonexistent"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), sentence);
  }
}

// A sealed file in memory is handed to the converter as it is: the converter's standard input is
// that very file (named here by the name it was made with), not a copy of its bytes.
TEST(LegacyDoc, ASealedFileIsTheOneItsConverterReads) {
  TempDir dir;
  const auto names_its_input = script(dir, "names-input", "readlink /proc/self/fd/0; cat > /dev/null\n");
  auto file = channel::memory_file("the-given-document");
  ASSERT_TRUE(file && fd::write_all(file->get(), word_compound()) && channel::seal(file->get()));
  const auto read = read_doc(file->get(), using_converters(names_its_input));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->pages.at(0).find("memfd:the-given-document"), std::string::npos) << read->pages.at(0);
  // A file that could still change is refused, as is an empty one.
  auto open = channel::memory_file("open");
  ASSERT_TRUE(open && fd::write_all(open->get(), word_compound()));
  EXPECT_FALSE(read_doc(open->get(), using_converters(names_its_input)));
}

TEST(LegacyDoc, AZipIsReadAsTheWordDocumentItIs) {
  const std::string docx = zip_of({{"word/document.xml",
                                    "<w:document><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>"}});
  const auto read = office::read("doc", docx);
  const auto direct = office::read("docx", docx);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(read->pages, direct->pages);
  EXPECT_EQ(read->notes, direct->notes);  // no conversion note
  EXPECT_NE(read->pages.at(0).find("Hello"), std::string::npos);

  for (const std::string& broken : {std::string("PK\x03\x04 not really"), zip_of({{"other.xml", "<x/>"}})}) {
    const auto refused = office::read("doc", broken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), office::read("docx", broken).error());
  }
}

TEST(LegacyDoc, OnlyTheConverterTheContentNeedsMustExist) {
  TempDir dir;
  const auto ok = script(dir, "ok", "printf 'converted'\n");
  const std::string rtf = "{\\rtf1 hello}";
  auto read = read_doc(word_compound(), using_converters(dir / "missing", ok));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "old .doc files are read with antiword, which is missing here. Save the file as .docx and add that");
  read = read_doc(rtf, using_converters(ok, dir / "missing"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "old .doc files are read with unrtf, which is missing here. Save the file as .docx and add that");
  read = read_doc(rtf, using_converters(dir / "missing", ok));
  ASSERT_TRUE(read.has_value()) << read.error();
  read = read_doc(word_compound(), using_converters(ok, dir / "missing"));
  ASSERT_TRUE(read.has_value()) << read.error();
}

TEST(LegacyDoc, AntiwordRunsWithItsArgumentsAndOnlyItsMappingFolder) {
  TempDir dir;
  // Prints its arguments and environment, then text with a carriage return, a form feed and a
  // byte that is not UTF-8; the document it was named is copied aside to compare with what was
  // handed over.
  const auto fake = script(dir, "antiword",
                           "for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'\n"
                           "/usr/bin/env\n"
                           "printf 'one\\r\\ntwo\\fthree \\377\\n'\n"
                           "/usr/bin/cat \"$3\" > " + (dir / "input").string() + "\n");
  const auto read = read_doc(word_compound(), using_converters(fake, "/usr/bin/unrtf", "/maps"));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->pages.size(), 1u);
  const std::string& page = read->pages[0];
  // The document is the converter's standard input, named by the descriptor: no copy of it is
  // made in a folder.
  EXPECT_TRUE(page.starts_with("[-m][UTF-8.txt][/proc/self/fd/0]\n")) << page;
  EXPECT_EQ(read_file(dir / "input"), word_compound());
  // The environment holds the mapping folder and nothing else (the shell may add PWD).
  EXPECT_NE(page.find("\nANTIWORDHOME=/maps\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("HOME=/"), page.find("ANTIWORDHOME=") + 8) << page;
  EXPECT_EQ(page.find("PATH="), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("one\n\ntwo\nthree \uFFFD\n")) << page;
  EXPECT_EQ(read->notes, (std::vector<std::string>{"This old Word file was converted by antiword. Tables and layout "
                                                   "are flattened, and comments, headers and footnotes may be missing"}));
}

// Each converter is run by the confining program, which is told the processor time and memory
// the document may take and then the converter with its arguments; the document is on its
// standard input.
TEST(LegacyDoc, EachConverterRunsThroughTheConfiningProgram) {
  TempDir dir;
  const auto confiner = script(dir, "confiner",
                               "printf '%s\\n' \"$@\" > " + (dir / "args").string() + "\n"
                               "shift 3\nexec \"$@\"\n");
  const auto antiword = script(dir, "antiword", "/usr/bin/cat /proc/self/fd/0 | /usr/bin/wc -c\n");
  const auto unrtf = script(dir, "unrtf", "/usr/bin/cat\n");
  Converters converters = using_converters(antiword, unrtf);
  converters.confiner = confiner;
  const auto doc = read_doc(word_compound(), converters);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->pages.at(0), fmt::format("{}\n", word_compound().size()));
  EXPECT_EQ(read_file(dir / "args"), fmt::format("--convert\n{}\n{}\n{}\n-m\nUTF-8.txt\n/proc/self/fd/0\n",
                                                 allowance::cpu(word_compound().size()).count(),
                                                 (64u << 20) + allowance::memory(word_compound().size()),
                                                 antiword.string()));
  const auto rtf = read_doc("{\\rtf1 through}", converters);
  ASSERT_TRUE(rtf.has_value()) << rtf.error();
  EXPECT_EQ(rtf->pages.at(0), "{\\rtf1 through}");
  EXPECT_EQ(read_file(dir / "args"),
            fmt::format("--convert\n{}\n{}\n{}\n--text\n", allowance::cpu(15).count(),
                        (64u << 20) + allowance::memory(15), unrtf.string()));
}

TEST(LegacyDoc, ConverterFailuresTimeoutsAndLongOutput) {
  TempDir dir;
  const Converters failing = using_converters(script(dir, "fail", "exit 1\n"), script(dir, "fail2", "exit 3\n"));
  auto read = read_doc(word_compound(), failing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "antiword could not read this as a Word file. Open it in Word and save it as .docx, then add that file");
  read = read_doc("{\\rtf1 x}", failing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "unrtf could not read this as a Word file. Open it in Word and save it as .docx, then add that file");

  Converters slow = using_converters(script(dir, "slow", "exec /bin/sleep 30\n"));
  slow.limit = std::chrono::milliseconds(200);
  read = read_doc(word_compound(), slow);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "converting the .doc file took too long and was stopped");

  const Converters empty = using_converters(script(dir, "empty", "exit 0\n"));
  read = read_doc(word_compound(), empty);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->pages, (Pages{""}));
  EXPECT_EQ(read->notes.size(), 1u);

  const Converters chatty = using_converters(script(dir, "long", "exec /usr/bin/head -c 33554440 /dev/zero\n"));
  read = read_doc(word_compound(), chatty);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The converter's output is read up to its cap, and the page keeps the document's budget.
  EXPECT_EQ(read->pages.at(0).size(), office::kDocumentTextBudget);
  EXPECT_EQ(read->notes.back(), "The text was cut because the file is very long");
}

// A converter that does not end well is told in the log as the reader is: who, the document by
// its name, its signal or exit status, and the last of its error output. What the confining
// program entered (its first line) is heard, and is not taken for the converter's text.
TEST(LegacyDoc, AConvertersEndIsToldAndWhatItEnteredIsHeard) {
  TempDir dir;
  const auto confiner = script(dir, "confiner", "echo 'confined landlock=0 view=0'\nshift 3\nexec \"$@\"\n");
  std::vector<std::string> logged, said;
  helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
  helper_entered::shared().set_log([&](std::string_view line) { said.emplace_back(line); });
  const helper_stop::Reading reading("Old minutes.doc");
  Converters converters = using_converters(script(dir, "words", "printf 'the words'\n"));
  converters.confiner = confiner;
  const auto read = read_doc(word_compound(), converters);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->pages, (Pages{"the words"}));
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(said, std::vector<std::string>{*sandbox::missing_layers(sandbox::Entered{})});

  const struct {
    const char* name;
    std::string body;
    std::string first;
  } cases[] = {
      {"crash", "ulimit -c 0\nprintf 'fell over in the piece table\\n' >&2\nkill -SEGV $$\n",
       "the converter antiword stopped on Old minutes.doc: signal 11 (SIGSEGV)"},
      {"status", "printf 'fell over in the piece table\\n' >&2\nexit 1\n",
       "the converter antiword stopped on Old minutes.doc: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    converters.antiword = script(dir, c.name, c.body);
    const auto failed = read_doc(word_compound(), converters);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "antiword could not read this as a Word file. Open it in Word and save it as .docx, then add that file");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), c.first);
    EXPECT_EQ(logged.back(), "antiword: fell over in the piece table");
  }
  helper_stop::set_log({});
  helper_entered::shared().set_log({});
  EXPECT_EQ(said.size(), 1u);
}

TEST(LegacyDoc, RichTextThroughUnrtfLosesItsHeaderBlock) {
  TempDir dir;
  const auto fake = script(dir, "unrtf",
                           "printf '###  Translation from RTF performed by UnRTF, version 0.21.10 \\n'\n"
                           "printf '### font table contains 1 fonts total\\n\\nTITLE: T\\n\\n-----------------\\n'\n"
                           "printf 'caf\\351 \\200 10\\n### kept\\n'\n");
  const auto read = read_doc("{\\rtf1 anything}", using_converters("/usr/bin/antiword", fake));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Output that is not UTF-8 is read in the Windows code page of rich text.
  EXPECT_EQ(read->pages, (Pages{"caf\u00e9 \u20ac 10\n### kept\n"}));
  EXPECT_EQ(read->notes, (std::vector<std::string>{"This old Word file was converted by unrtf. Tables and layout are "
                                                   "flattened, and comments, headers and footnotes may be missing"}));
}

// The real converters, where they are installed (the setup script installs both).
TEST(LegacyDoc, RealConverters) {
  if (!std::filesystem::exists("/usr/bin/unrtf") || !std::filesystem::exists("/usr/bin/antiword"))
    GTEST_SKIP() << "antiword or unrtf is not installed";
  const auto rtf = read_doc("{\\rtf1\\ansi{\\info{\\title Report}}First, line\\par Caf\\'e9\\par}");
  ASSERT_TRUE(rtf.has_value()) << rtf.error();
  EXPECT_EQ(rtf->pages.at(0), "First, line\nCaf\u00e9\n");
  // antiword finds its UTF-8 mapping with nothing but the mapping folder in its environment.
  const auto doc = read_doc(word97_document("Hello from Word\rSecond paragraph caf\xE9\r"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->pages.at(0), "\nHello from Word\nSecond paragraph caf\u00e9\n");
  EXPECT_EQ(doc->notes.size(), 1u);
  const auto broken = read_doc(word_compound());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "antiword could not read this as a Word file. Open it in Word and save it as .docx, then add that file");
}

TEST(LegacyDispatch, OfficeReadHandsOldExtensionsOver) {
  const auto xls = office::read("xls", xls_of({{"S", 0, biff_number(0, 0, 1)}}));
  ASSERT_TRUE(xls.has_value()) << xls.error();
  EXPECT_EQ(xls->pages, (Pages{"Sheet: S\n1\n"}));
  const auto ppt = office::read("ppt", "abc");
  ASSERT_FALSE(ppt.has_value());
  EXPECT_EQ(ppt.error(), compound::not_compound("PowerPoint 97-2003 presentation"));
  EXPECT_EQ(office::read("doc", "abc").error(),
            "this is not a Word file. If it opens in Word, save it again as .docx and add that file");
}

}  // namespace legacy_test
}  // namespace noxel_core::legacy
