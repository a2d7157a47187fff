#include "documents/clientfiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zlib.h>

#include "documents/clientfiles_test_support.hpp"
#include "documents/keynote.hpp"
#include "documents/look.hpp"
#include "documents/office_export.hpp"
#include "testkit/markdown_answers.hpp"
#include "testkit/shipped_program.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::clientfiles::testing {
// The support header only declares the two hooks extern, so they need this one definition. They
// start empty, and an empty hook makes its seam do nothing.
std::function<void()> on_parsing;
std::function<void(const std::filesystem::path&)> on_writing;
}  // namespace noxel_core::clientfiles::testing

// C linkage keeps the name unmangled, so it links with a caller that declares it the same way. The
// check matters because calling an empty std::function throws std::bad_function_call, and most
// tests here set no hook.
extern "C" void noxel_clientfiles_parsing() {
  if (noxel_core::clientfiles::testing::on_parsing) noxel_core::clientfiles::testing::on_parsing();
}
// The C string turns into a filesystem path when it is passed to the hook.
extern "C" void noxel_clientfiles_writing(const char* destination) {
  if (noxel_core::clientfiles::testing::on_writing) noxel_core::clientfiles::testing::on_writing(destination);
}

namespace noxel_core::clientfiles {
namespace {

namespace fs = std::filesystem;

// White space around the two fence lines is forgiven, but the body is kept to the byte. Only the
// line break after the opening line and the one before the closing fence belong to the fence: in
// the third case one of the two breaks at each end goes and the other stays.
TEST(DocumentBody, TakesTheMarkdownOutOfOneOuterFence) {
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"```markdown\n# Title\n\nBody text.\n```", "# Title\n\nBody text."},
      {"  \n```md\r\n# Title\r\n  indented\n```  \n\n", "# Title\r\n  indented"},
      {"```md\n\n  keep the blank line and spaces  \n\n```", "\n  keep the blank line and spaces  \n"},
      {"```md\nline\n   ```   ", "line"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_body(c.text), c.body) << c.text;
}

// The fence comes off only when it surely wraps the whole text, so each input here must come back
// unchanged. An inner line starting with a fence is enough to leave the text alone, since the last
// fence might then close the inner block and not the outer one.
TEST(DocumentBody, LeavesEverythingElseAsGiven) {
  const std::string cases[] = {
      "# Plain Markdown\n\nNo fence at all.\n",
      "```\n# Title\n```",                                    // no language
      "```python\nprint(1)\n```",                             // another language
      "```md title\nx\n```",                                  // more on the opening line
      " ```markdown\nx\n``` and more",                        // the closing line is not a fence alone
      "```md\n```",                                           // nothing inside
      "```md\n   \n```",                                      // only white space inside
      "```md",                                                // a single line
      "Intro first\n```md\nx\n```",                           // text before the fence
      "```markdown\n# Doc\n\n```js\ncode\n```\n\nmore\n```",  // an inner code block
      "```md\ntext\n  ```inner\n```",                         // an indented inner fence line
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(document_body(text), text) << text;
}

// A run of other characters becomes one dash, and none is left at either end. In "Café & Bar" the
// é, the spaces and the ampersand collapse together, giving "caf-bar". A title without ASCII
// letters or digits gives an empty slug, which callers that build file names must expect.
TEST(ClientSlug, KeepsAsciiLettersAndDigitsBetweenSingleDashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Q3 Report: Café & Bar", "q3-report-caf-bar"},
      {"Board Pack: 2026", "board-pack-2026"},
      {"R&D", "r-d"},
      {"Élan Vital", "lan-vital"},
      {"  --Already--Slugged--  ", "already-slugged"},
      {"東京 2026", "2026"},
      {"東京の報告", ""},
      {"", ""},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(slug(title), expected) << title;
}

// A heading needs one to six hashes and then a space; a tab does not count. So "## " is a level 2
// heading with empty text, while "#" alone is none.
TEST(ClientHeadings, LevelAndTextOfHeadingLines) {
  using Heading = std::optional<std::pair<int, std::string>>;
  const std::pair<std::string, Heading> cases[] = {
      {"# Title", Heading{{1, "Title"}}},
      {"###   Title  ", Heading{{3, "Title"}}},
      {"   ## Indented", Heading{{2, "Indented"}}},
      {"###### Six", Heading{{6, "Six"}}},
      {"## ", Heading{{2, ""}}},
      {"####### Seven", std::nullopt},
      {"#", std::nullopt},
      {"#\tTitle", std::nullopt},
      {"#Title", std::nullopt},
      {"Text # not", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(heading_level(line), expected) << line;
}

// Blank lines before the heading are skipped, and the heading must be the first line with text.
// One final line break is dropped from the rest, and no more: "A  \n\n" comes back as "A  \n".
// Without a title the text is returned whole, so nothing is lost.
TEST(ClientHeadings, TakeTitleSplitsOffALeadingLevelOneHeading) {
  using Taken = std::pair<std::optional<std::string>, std::string>;
  const std::pair<std::string, Taken> cases[] = {
      {"# Plan for the Board\n\nBody\n", Taken{"Plan for the Board", "\nBody"}},
      {"\n  \r\n# Title\r\nA  \n\n", Taken{"Title", "A  \n"}},
      {"## Not level one\nBody", Taken{std::nullopt, "## Not level one\nBody"}},
      {"Intro\n# Late title", Taken{std::nullopt, "Intro\n# Late title"}},
      {"# Only", Taken{"Only", ""}},
      {"", Taken{std::nullopt, ""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(take_title(text), expected) << text;
}

// The section ends at a heading of its own level or a higher one: under a level 2 heading "###
// Sub" stays inside, while "## Next" or "# Top" ends it. A second section of the same name is not
// joined on. The result is trimmed at both ends, and an outer fence is taken off before the
// search.
TEST(ClientStillOpen, TakesTheFirstSectionUpToAHeadingOfItsLevel) {
  const std::pair<std::string, std::string> cases[] = {
      {"## Still open before sending:\n- item 1\n### Sub\n- item 2\n## Next\n- no", "- item 1\n### Sub\n- item 2"},
      {"# Doc\n### STILL OPEN BEFORE SENDING\n\n  - a\n\n#### deeper\n### After\n", "- a\n\n#### deeper"},
      {"```md\n# Doc\n## Still open before sending\n- fenced answer\n```", "- fenced answer"},
      {"## Still open before sending\n- first\n# Top\n## Still open before sending\n- second", "- first"},
      {"**Still open before sending**\n- not a heading", ""},
      {"## Still open before sending\n## Next", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(still_open(text), expected) << text;
}

// Quote and list marks are peeled off repeatedly, then the emphasis and a trailing colon. In the
// third case ">>", "*", "+", "12." and the underscores all go and "Source warning" is left. A
// number followed by a bracket is not taken as a list mark.
TEST(ClientWords, PlainWordsAndInternalPhrases) {
  const std::pair<std::string, std::string> words[] = {
      {"> - **Source warnings:**", "Source warnings"},
      {"2. _Still open before sending_:", "Still open before sending"},
      {"  >> * + 12. __Source warning__", "Source warning"},
      {"- - nested", "nested"},
      {"Tooling used: grep", "Tooling used: grep"},
      {"3) not a list", "3) not a list"},
      {"**", ""},
  };
  for (const auto& [line, expected] : words) EXPECT_EQ(plain_words(line), expected) << line;

  // The whole string must match, with only case ignored. A colon or a leading space defeats it, so
  // a line has to go through plain_words first.
  for (const char* yes : {"source warning", "Source Warnings", "STILL OPEN BEFORE SENDING"})
    EXPECT_TRUE(is_warning_words(yes)) << yes;
  for (const char* no : {"source warnings:", " source warning", "warnings", "still open", ""})
    EXPECT_FALSE(is_warning_words(no)) << no;
}

// How much goes with a label depends on its form: a heading takes its section up to the next
// heading of its level or higher, a bold label its paragraph, a list label its indented lines even
// across a blank one, and a quoted label the rest of its quote. Inside a fence nothing is touched,
// unless the fence itself lies in a removed section. The result ends in exactly one line break, so
// empty text gives "\n".
TEST(ClientStripInternal, RemovesWhatTheRolesWroteForEachOther) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
    // True only when content was taken out. Changed line ends or trimmed trailing space do not
    // count, as the case with carriage returns shows.
    bool removed;
  } cases[] = {
      {"internal section with its subsections", "Intro\n\n## Source warnings\n- a\n### Detail\nb\n## Findings\nc",
       "Intro\n\n## Findings\nc\n", true},
      {"bold label and its paragraph", "**Source warnings:**\nline one\nline two\n# Next", "# Next\n", true},
      {"list label and its indented lines", "- Source warnings\n  indented\n\n  more\nNext para", "Next para\n", true},
      {"quoted label and its quote", "> **Still open before sending**\n> a\n> b\nAfter", "After\n", true},
      {"plain quoted label", "> Source warnings\n> a\nAfter", "After\n", true},
      {"numbered label", "1. Source warning:\n   - x\nKept", "Kept\n", true},
      {"a plain paragraph line is no label", "Source warnings\nstays", "Source warnings\nstays\n", false},
      {"comment within a line", "Done <!-- check --> here", "Done  here\n", true},
      // An empty line inside an open comment is left as an empty line.
      {"comment over lines", "a\n<!-- start\nhidden\n\nend -->\nb", "a\n\nb\n", true},
      {"comment opening mid-line", "keep <!-- open\nhidden -->tail", "keep \ntail\n", true},
      {"tooling line", "Text\n- **Tooling used:** web search\nMore", "Text\nMore\n", true},
      {"fenced lines stay as they are",
       "```\n## Source warnings\n<!-- c -->\n~~~\n```\n~~~md\n**Source warnings**\n~~~\n",
       "```\n## Source warnings\n<!-- c -->\n~~~\n```\n~~~md\n**Source warnings**\n~~~\n", false},
      {"fences inside a removed section are dropped", "## Still open before sending:\n```\ncode\n```\n## Next\nx",
       "## Next\nx\n", true},
      {"trailing colons on the heading", "# Doc\n## Source Warnings::\nx\n# Doc 2", "# Doc\n# Doc 2\n", true},
      {"a deeper internal heading ends at its own level", "## A\n#### Still open before sending\nx\n### B\ny",
       "## A\n### B\ny\n", true},
      {"outer fence taken off first", "```markdown\n# T\n## Source warnings\n- w\n```", "# T\n", true},
      {"carriage returns and trailing space", "a\r\nb  \r\n\r\n", "a\nb\n", false},
      {"empty text", "", "\n", false},
  };
  for (const auto& c : cases) {
    const Stripped got = strip_internal(c.text);
    EXPECT_EQ(got.text, c.kept) << c.name;
    EXPECT_EQ(got.removed, c.removed) << c.name;
  }
}

// ---- The maker ----

// Fake Typst programs: each writes what `typst::render` expects (or fails) and keeps the source.
class ClientMake : public ::testing::Test {
 protected:
  // Neither project nor exports exists when a test starts, so the maker has to create the parents
  // too, and a test can tell from exports whether anything was made at all.
  fs::path destination() const { return dir_ / "project" / "exports" / "client-1"; }

  // Writes the body as a shell script and marks it executable, as it is started like a program.
  // The number in the name keeps a second script in the same test from replacing the first.
  fs::path typst(const std::string& body) {
    const fs::path path = dir_ / ("typst-" + std::to_string(++programs_));
    testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A Typst that keeps the source as source.typ in the test folder and writes a small PDF.
  fs::path good_typst() {
    return typst("/bin/cp \"$4\" '" + (dir_ / "source.typ").string() + "'\nprintf '%%PDF-1.7 fake' > \"$5\"");
  }
  // Has something to read only after good_typst has run. The name is fixed, so a later run
  // replaces the source of an earlier one.
  std::string kept_source() const { return testkit::read_file(dir_ / "source.typ"); }

  // Keeps the order of the made files, so comparing the result also checks the order in which they
  // are reported.
  static std::vector<std::string> kinds(const Files& files) {
    std::vector<std::string> out;
    for (const auto& made : files.made) out.push_back(made.kind);
    return out;
  }

  // The deck writer is not this test's subject: it either made the deck or said why not.
  static void expect_deck_made_or_noted(const Files& files, const fs::path& destination, const std::string& stem) {
    const bool made = std::find(files.made.begin(), files.made.end(),
                                Made{destination / (stem + "-deck.pptx"), "deck"}) != files.made.end();
    const bool noted = std::any_of(files.notes.begin(), files.notes.end(),
                                   [](const std::string& n) { return n.starts_with("The deck was not made: "); });
    // On two bools this is an exclusive or: it fails when the deck is both listed and excused, and
    // also when it is neither.
    EXPECT_NE(made, noted);
  }

  testkit::TempDir dir_;
  int programs_ = 0;
};

TEST_F(ClientMake, DocumentWithoutTablesGivesWordAndPdfAndNoWorkFolder) {
  const Tools tools{good_typst(), false};
  auto files = make(tools, destination(), "Q3 Report: Café", "For the board",
                    std::string("# Plan for the Board\n\nIntro text.\n\n## Findings\n\n- one\n- two\n"), std::nullopt);
  ASSERT_TRUE(files) << files.error();
  // The slug of "Q3 Report: Café" is "q3-report-caf": the é at the end goes and leaves no dash
  // behind. The kind of file is then added to it.
  EXPECT_EQ(files->made, (std::vector<Made>{{destination() / "q3-report-caf-document.docx", "word"},
                                            {destination() / "q3-report-caf-document.pdf", "pdf"}}));
  EXPECT_EQ(files->notes, std::vector<std::string>{});
  EXPECT_TRUE(testkit::read_file(destination() / "q3-report-caf-document.pdf").starts_with("%PDF"));
  // The spreadsheet is made from the document's tables, and this document has none. That is not
  // worth a note either.
  EXPECT_FALSE(fs::exists(destination() / "q3-report-caf-data.xlsx"));
  EXPECT_FALSE(fs::exists(destination() / ".work"));
  // The document's own heading is its title; the project's name names the files only.
  const std::string source = kept_source();
  EXPECT_NE(source.find("Plan for the Board"), std::string::npos);
  EXPECT_EQ(source.find("Q3 Report"), std::string::npos);
  EXPECT_NE(source.find("For the board"), std::string::npos);
}

TEST_F(ClientMake, TablesNotesAndTheProjectNameAsTitle) {
  const Tools tools{good_typst(), false};
  // The document starts without a level 1 heading, so the project name has to serve as the title
  // in the Typst source.
  auto files = make(tools, destination(), "Northwind Review", "",
                    std::string("Intro.\n\n## Costs\n\n| Item | Cost |\n|---|---|\n| Rent | 10 |\n\n"
                                "## Source warnings\n\n- the 2019 figures are estimates\n"),
                    std::nullopt);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(kinds(*files), (std::vector<std::string>{"word", "sheet", "pdf"}));
  EXPECT_EQ(files->notes, std::vector<std::string>{std::string(kDocumentNotesLeftOut)});
  const std::string source = kept_source();
  EXPECT_NE(source.find("Northwind Review"), std::string::npos);
  // The warning is looked for in the source handed to Typst, which shows that the section was
  // removed before rendering. The note checked above is what tells the user.
  EXPECT_EQ(source.find("2019 figures"), std::string::npos);
}

TEST_F(ClientMake, PdfFailuresAreNotesAndLeaveNoWorkFolder) {
  const std::string document = "# Doc\n\nText.\n";
  // A failing Typst does not fail the call: the Word file stays and the reason becomes a note.
  // What the script prints to standard error, "error: boom", ends up in that note.
  auto failing =
      make(Tools{typst("echo 'error: boom' >&2\nexit 1"), false}, destination(), "Doc", "", document, std::nullopt);
  ASSERT_TRUE(failing) << failing.error();
  EXPECT_EQ(kinds(*failing), std::vector<std::string>{"word"});
  EXPECT_EQ(failing->notes, std::vector<std::string>{"The PDF was not made: typst failed: error: boom"});
  EXPECT_FALSE(fs::exists(destination() / ".work"));
  EXPECT_FALSE(fs::exists(destination() / "doc-document.pdf"));

  // Tools{} has no Typst at all, which gives a fixed note instead of an error. A new destination
  // is needed, as the first one now exists.
  auto missing = make(Tools{}, dir_ / "second", "Doc", "", document, std::nullopt);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(kinds(*missing), std::vector<std::string>{"word"});
  EXPECT_EQ(missing->notes, std::vector<std::string>{std::string(kNoTypst)});
  EXPECT_FALSE(fs::exists(dir_ / "second" / ".work"));

  // A PDF whose source would grow past what its text allows (a long link over many runs, which
  // Typst's PDF repeats for each) costs the PDF alone; Typst is never started.
  auto past = make(Tools{typst("echo started > '" + (dir_ / "started").string() + "'; exit 1"), false}, dir_ / "third",
                   "Doc", "", testkit::link_over_many_runs(25'600, 5'120), std::nullopt);
  ASSERT_TRUE(past) << past.error();
  EXPECT_EQ(kinds(*past), std::vector<std::string>{"word"});
  EXPECT_EQ(past->notes, std::vector<std::string>{"The PDF was not made: " +
                                                  std::string(office_export::kLinkPastText)});
  // Creating this file is the first thing the script does, so its absence shows that the size was
  // refused before the program was started.
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_FALSE(fs::exists(dir_ / "third" / ".work"));
}

TEST_F(ClientMake, RefusalsComeBeforeTheFolderExists) {
  const std::string key = std::string("sk-") + "ant-" + "g1i3k5m7o9q1s3u5w7y9b1d3f5h7j9l1n3p5r7t9";
  const std::string good = "# Doc\n\nText.\n";
  std::string columns = "|";
  std::string rule = "|";
  // This gives 33 columns, one past the limit of 32 that the expected error names.
  for (int i = 0; i < 33; ++i) {
    columns += " c |";
    rule += "---|";
  }
  const std::string too_wide = "# Deck\n\n" + columns + "\n" + rule + "\n";
  // Text whose parse would cost the square of its size: one table line of 129 cells, and many image
  // openers followed by many links.
  std::string wide_row = "# Doc\n\na|b\n-|-\n", openers = "# Doc\n\n";
  // 128 bars separate 129 cells, the last one empty. The header above has just two columns, so the
  // limit has to hold for the body lines as well as for the header.
  for (int i = 0; i < 128; ++i) wide_row += "x|";
  for (int i = 0; i < 2000; ++i) openers += "![a";
  for (int i = 0; i < 2000; ++i) openers += "[]()";
  struct Case {
    const char* name;
    std::string title;
    // No value means there is no such text, which is fine. A text that is present but blank is an
    // error, as the step that should have written it gave nothing.
    std::optional<std::string> document;
    std::optional<std::string> deck;
    std::string error;
  } cases[] = {
      {"key in the deck", "Doc", good, "# Deck\n\nUse " + key + " here\n", std::string(kSecretBlocked)},
      {"key in the title", "Doc " + key, std::nullopt, std::nullopt, std::string(kSecretBlocked)},
      {"blank document with a deck", "Doc", std::string(" \n\t\n"), good,
       "The document step's result is empty, so no files were made. Run that step again"},
      {"blank deck", "Doc", good, std::string(""),
       "The deck step's result is empty, so no files were made. Run that step again"},
      {"deck that does not parse", "Doc", good, too_wide, "Office tables support at most 32 columns"},
      {"document with a table line of 129 cells", "Doc", wide_row, std::nullopt,
       "Office tables support at most 32 columns"},
      {"document of image openers and links", "Doc", openers, std::nullopt,
       "Office document is too complex; split it into smaller documents"},
  };
  // The cases share one destination, which works only because each refusal leaves nothing on disk;
  // a folder left by one case would change the error of the next.
  for (const auto& c : cases) {
    auto files = make(Tools{}, destination(), c.title, "", c.document, c.deck);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error(), c.error) << c.name;
    // Looks at the parent, since a refusal must not even create the exports folder.
    EXPECT_FALSE(fs::exists(destination().parent_path())) << c.name;
  }

  // Personal data is no secret.
  auto email = make(Tools{}, destination(), "Report for ada@example.org", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(email) << email.error();
  EXPECT_EQ(*email, Files{});
  EXPECT_TRUE(fs::is_directory(destination()));
}

// One parse of each text serves every file made of it: the Word file, the spreadsheet, the PDF,
// the deck.
TEST_F(ClientMake, EachTextIsParsedOnceForAllItsFiles) {
  // Inside this namespace "testing" means the hooks' namespace, which is why GoogleTest's own is
  // written with leading colons. The hook below refers to a local counter, so it must not outlive
  // the test; the guard clears it even when an ASSERT returns early.
  testing::Hooks hooks;
  int parses = 0;
  testing::on_parsing = [&] { ++parses; };
  auto files = make(Tools{good_typst(), false}, destination(), "Board", "",
                    std::string("# Report\n\nIntro.\n\n| Item | Cost |\n|---|---|\n| Rent | 10 |\n"),
                    std::string("# Deck\n\n## One\n\nText\n"));
  ASSERT_TRUE(files) << files.error();
  const std::vector<std::string> made = kinds(*files);
  // Only the first three kinds are fixed. A deck entry may follow, depending on whether the deck
  // writer succeeded, and the next check covers that.
  EXPECT_EQ(std::vector<std::string>(made.begin(), made.begin() + 3), (std::vector<std::string>{"word", "sheet", "pdf"}));
  expect_deck_made_or_noted(*files, destination(), "board");
  // Two texts, two parses, although the document alone feeds three files.
  EXPECT_EQ(parses, 2);
}

// A call that stops once its folder exists (here the PDF's logo cannot be written, as something
// stands where the working folder goes) takes the folder with it, the Word file made before too.
TEST_F(ClientMake, AStopAfterTheFolderIsMadeLeavesNothingBehind) {
  testing::Hooks hooks;
  // The hook runs once the folder exists and before the first writer. A plain file with the
  // working folder's name then keeps a directory from being created there.
  testing::on_writing = [](const fs::path& made) { testkit::write_file(made / std::string(kWorkFolder), "in the way"); };
  office_export::Look look = office_export::Look::defaults();
  look.logo = hash::base64("logo bytes");
  // prepare and write are called separately because write takes the look as an argument, which is
  // how the logo gets in without a saved project.
  auto prepared = prepare("Doc", "", std::string("# Doc\n\nText.\n"), std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  auto files = write(Tools{good_typst(), false}, destination(), *prepared, look);
  ASSERT_FALSE(files);
  EXPECT_FALSE(fs::exists(destination()));
  // The parent stays, but it must be empty, so no half-made folder under another name may remain
  // beside the destination.
  EXPECT_TRUE(fs::is_empty(destination().parent_path()));
}

TEST_F(ClientMake, NeverWritesIntoSomethingThatExists) {
  testkit::write_file(dir_ / "taken", "mine");
  // Even an empty folder counts as taken, so callers must pass a path that does not exist yet.
  fs::create_directory(dir_ / "folder");
  for (const fs::path& taken : {dir_ / "taken", dir_ / "folder"}) {
    auto files = make(Tools{}, taken, "Doc", "", std::string("# Doc\n\nText\n"), std::nullopt);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), taken.string() + " already exists. Nothing was overwritten");
  }
  EXPECT_EQ(testkit::read_file(dir_ / "taken"), "mine");
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(ClientMake, NeverWritesThroughALinkedParentFolder) {
  fs::create_directories(dir_ / "outside");
  // Creates project only. The exports folder must still be missing, as the link in the next line
  // takes its place.
  fs::create_directories(destination().parent_path().parent_path());
  fs::create_directory_symlink(dir_ / "outside", destination().parent_path());
  auto files = make(Tools{good_typst(), false}, destination(), "Doc", "", std::string("# Doc\n\nText\n"), std::nullopt);
  ASSERT_FALSE(files);
  // The error names the linked parent and not the destination. The check below that the link's
  // target is empty shows that the refusal came before anything was created through it.
  EXPECT_EQ(files.error(), destination().parent_path().string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// Having neither text is a success, unlike a blank text: the folder is made and stays empty, and
// no note is given.
TEST_F(ClientMake, NothingGivenMakesAnEmptyFolder) {
  auto files = make(Tools{good_typst(), false}, destination(), "Doc", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, Files{});
  EXPECT_TRUE(fs::is_empty(destination()));
}

// A missing Typst matters only to a document's PDF, so with a deck alone the note about it would
// mislead.
TEST_F(ClientMake, DeckAloneMakesNoDocumentFilesAndNoTypstNote) {
  auto files = make(Tools{}, destination(), "Deck Only", "", std::nullopt, std::string("# Deck\n\n## One\n\nText\n"));
  ASSERT_TRUE(files) << files.error();
  for (const auto& made : files->made) EXPECT_EQ(made.kind, "deck");
  EXPECT_EQ(std::count(files->notes.begin(), files->notes.end(), std::string(kNoTypst)), 0);
  expect_deck_made_or_noted(*files, destination(), "deck-only");
  EXPECT_FALSE(fs::exists(destination() / ".work"));
}

// A Keynote stand-in: the builder saves a file at the deck path; the reader answers `answer`, or
// the slides the builder was given.
class FakeKeynote final : public keynote::Runner {
 public:
  // The second argument tells which script is asked for: the builder, or otherwise the reader. For
  // the builder, place 2 holds the deck's path, and from place 14 on each slide takes three
  // arguments.
  Result<keynote::Ran> run(const std::vector<std::string>& arguments) const override {
    if (arguments.at(1) == keynote::kBuilder) {
      // Kept before the failure below, so a test can look at the arguments of a refused build as
      // well.
      built = arguments;
      if (!build_error.empty()) return keynote::Ran{false, "", build_error};
      testkit::write_file(arguments.at(2), "key");
      return keynote::Ran{true, "saved", ""};
    }
    if (answer) return keynote::Ran{true, *answer, ""};
    std::string sent;
    // Joins each group of three into one slide record. Three slides fill places 14 to 22, so the
    // loop runs at 14, 17 and 20; an incomplete group at the end would be skipped.
    for (std::size_t i = 14; i + 2 < built.size(); i += 3)
      sent += built[i] + keynote::kFieldSeparator + built[i + 1] + keynote::kFieldSeparator + built[i + 2] +
              keynote::kSlideSeparator;
    return keynote::Ran{true, sent + "\n", ""};
  }

  // When not empty, the build fails with this text as its error output and no deck file is
  // written.
  std::string build_error;
  // Without a value the reader echoes the slides that were sent, so the comparison finds no
  // difference.
  std::optional<std::string> answer;
  // Mutable because run is const in the interface. The reader's echo draws on it, so the builder
  // has to run first.
  mutable std::vector<std::string> built;
};

// Two level 2 headings plus the title slide make three slides. In the differing case the reader
// answers with two: the first matches, the second has "Other" for "First" and lacks "Point one",
// and the missing third shows only in the count. A difference is noted but the deck is still
// listed; only a failed build leaves it out.
TEST_F(ClientMake, KeynoteDeckIsBuiltReadBackAndCompared) {
  const std::string document = "# Board Plan\n\nText.\n";
  const std::string deck = "## First\n\nPoint one\n\n## Second\n\nPoint two\n";
  struct Case {
    const char* name;
    std::string build_error;
    std::optional<std::string> answer;
    std::vector<std::string> kinds;
    std::string note;
  } cases[] = {
      {"read back matches", "", std::nullopt, {"keynote"}, "The Keynote deck was read back: all 3 slides match"},
      {"read back differs",
       "",
       std::string("Board Plan\x1f\x1f\x1eOther\x1f\x1f\x1e"),
       {"keynote"},
       "The Keynote deck differs from the slides: The deck has 2 of the 3 slides sent; Slide 2: the title is not what "
       "was sent; Slide 2: the text is not what was sent"},
      {"permission refused",
       "execution error: Not authorized to send Apple events to Keynote. (-1743)",
       std::nullopt,
       {},
       "The Keynote deck was not made: " + std::string(keynote::kNotAllowed)},
  };
  int run = 0;
  for (const auto& c : cases) {
    FakeKeynote runner;
    runner.build_error = c.build_error;
    runner.answer = c.answer;
    // Each case gets its own folder, because make refuses one that exists.
    const fs::path to = dir_ / ("keynote-" + std::to_string(++run));
    auto files = make(Tools{std::nullopt, true}, to, "Board", "", document, deck, runner);
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> made_kinds;
    for (const auto& made : files->made)
      if (made.kind == "keynote") made_kinds.push_back(made.kind);
    EXPECT_EQ(made_kinds, c.kinds) << c.name;
    // The Keynote note comes last. Others can stand before it, such as the one about the missing
    // Typst, so only the final note is compared.
    EXPECT_EQ(files->notes.back(), c.note) << c.name;
    // The deck has no heading of its own: it takes the document's.
    ASSERT_GT(runner.built.size(), 14U) << c.name;
    EXPECT_EQ(runner.built[14], "Board Plan") << c.name;
    EXPECT_EQ(runner.built[2], (to / "board-deck.key").string()) << c.name;
    EXPECT_FALSE(fs::exists(to / ".work")) << c.name;
  }

  // Without the flag Keynote is never asked and nothing is said about it.
  FakeKeynote unused;
  auto files = make(Tools{}, dir_ / "no-keynote", "Board", "", document, deck, unused);
  ASSERT_TRUE(files) << files.error();
  // An empty list means the builder was never called, as run stores its arguments first of all.
  EXPECT_TRUE(unused.built.empty());
  for (const auto& note : files->notes) EXPECT_EQ(note.find("Keynote"), std::string::npos) << note;
}

// A real 2×1 RGB picture: signature, IHDR, one zlib-compressed IDAT and IEND, each with its CRC.
std::string two_pixel_png() {
  // A PNG chunk is the length of its data, a four-letter type, the data and a checksum. Both
  // numbers are written as four bytes with the highest first: a length of 13 becomes 0, 0, 0, 13.
  const auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((data.size() >> shift) & 0xFF);
    std::string body = std::string(type) + data;
    // The checksum covers type and data but not the length, which is why the length is not part of
    // body.
    const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    out += body;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xFF);
    return out;
  };
  // The length is given because the text starts with zero bytes, and a string built from the
  // pointer alone would end at the first one. Width and height take four bytes each and five
  // single bytes follow, 13 in all.
  const std::string header("\0\0\0\x02\0\0\0\x01\x08\x02\0\0\0", 13);
  // One row: a filter byte, then two pixels of three bytes each, 1 + 2 × 3 = 7.
  const std::string pixels("\0\xff\0\0\0\0\xff", 7);
  // compressBound gives the most the packed data can take. compress then replaces size with the
  // length it really used.
  uLongf size = compressBound(static_cast<uLong>(pixels.size()));
  std::string packed(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(pixels.data()),
             static_cast<uLong>(pixels.size()));
  // Cuts off the unused end of the buffer, which would otherwise go into the chunk as extra zero
  // bytes and be counted in its length.
  packed.resize(size);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

TEST_F(ClientMake, RealTypstMakesThePdfInTheProjectsLookWithItsLogo) {
  const auto program = testkit::shipped_program("typst");
  if (!program) GTEST_SKIP() << "Typst is not installed in the build's shell/binaries (run scripts/setup)";
  const fs::path project = dir_ / "project";
  fs::create_directories(project);
  testkit::write_file(project / "project.json", "{}");
  look::Saved saved{"House style", "starter", "House", office_export::Look::defaults(), false, {}, ""};
  saved.look->font = "DejaVu Sans";
  saved.look->margins_mm = std::array<std::uint32_t, 4>{20, 20, 20, 20};
  // make is given no look below, so it has to find this one through the project folder that holds
  // the destination.
  ASSERT_TRUE(look::save(project, saved, two_pixel_png()));

  auto files = make(Tools{*program, false}, destination(), "Board Pack", "Quarter three",
                    std::string("# Board Pack\n\nIntro.\n\n| A | B |\n|---|---|\n| 1 | 2 |\n"), std::nullopt);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(kinds(*files), (std::vector<std::string>{"word", "sheet", "pdf"}));
  EXPECT_EQ(files->notes, std::vector<std::string>{});
  // The document has no picture of its own, so an image in the PDF can only be the logo. The
  // search works on the raw bytes because a PDF keeps the dictionary of an image stream
  // uncompressed.
  const std::string pdf = testkit::read_file(destination() / "board-pack-document.pdf");
  EXPECT_TRUE(pdf.starts_with("%PDF"));
  EXPECT_NE(pdf.find("/Subtype /Image"), std::string::npos);  // the logo in the header
  EXPECT_FALSE(fs::exists(destination() / ".work"));
}

TEST(ClientTools, DetectTakesATypstThatAnswersAndLeavesKeynoteOff) {
  // Earlier places in the search order would win over the home folder's.
  for (const char* earlier : {"/opt/homebrew/bin/typst", "/usr/local/bin/typst"})
    if (fs::exists(earlier)) GTEST_SKIP() << earlier << " is installed on this computer";
  struct Case {
    const char* name;
    std::string script;
    bool taken;
  } cases[] = {
      {"answers its version check", "#!/bin/sh\necho 'typst 0.10.0'\n", true},
      {"fails its version check", "#!/bin/sh\nexit 3\n", false},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the program of the first cannot be found in the second.
    testkit::TempDir home;
    const fs::path program = home / ".cargo" / "bin" / "typst";
    fs::create_directories(program.parent_path());
    testkit::write_file(program, c.script);
    ::chmod(program.c_str(), 0755);
    // Both scripts exist and are executable, so a search for the file alone would take either.
    // detect has to run the program and drop one that exits with an error.
    const Tools tools = Tools::detect(home.path());
    EXPECT_FALSE(tools.keynote) << c.name;
    EXPECT_EQ(tools.typst, c.taken ? std::optional<fs::path>(program) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace noxel_core::clientfiles
