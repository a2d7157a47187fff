/*
 * Checks the path from Markdown text to a document, its JSON forms and the saving of finished
 * bytes. Most parse cases turn the blocks into short lines of text and compare those, so one table
 * can cover kinds, indents, marks, links and warnings. Other cases replace or kill the separate
 * reader process that does the parsing; the reader program is a setting shared by later parses, so
 * it is put back at once. The save tests work in temporary directories, and one changes a limit
 * and a signal handler of the whole process, which it restores before checking its results.
 */
#include "documents/office_export.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/word.hpp"
#include "sources/reader.hpp"
#include "sources/reader_protocol.hpp"
#include "testkit/reader_ending.hpp"
#include "testkit/tempdir.hpp"
#include "util/json.hpp"

namespace noxel_core::office_export {
namespace {

// A block in one line: kind (with "#level" for headings), indent, marker, then each run as
// [marks|text] with marks from b, i, c, s and "->target" for a link. Table cells are runs in
// braces, rows separated by " / ".
std::string office_runs(const std::vector<Span>& runs) {
  std::string out;
  for (const auto& r : runs) {
    out += "[";
    // The marks come out in this fixed order however they nest in the text, so ***x*** reads
    // "[bi|x]".
    if (r.bold) out += "b";
    if (r.italic) out += "i";
    if (r.code) out += "c";
    if (r.strike) out += "s";
    out += "|" + r.text;
    if (r.link) out += "->" + *r.link;
    out += "]";
  }
  return out;
}

// One line per block. An empty marker still leaves the space before the colon, so a plain
// paragraph starts "paragraph 0 :" and a bullet item "paragraph 1 •:".
std::string office_summary(const Document& doc) {
  std::string out;
  for (const auto& b : doc.blocks) {
    if (!out.empty()) out += "\n";
    out += b.kind;
    // Level 0 is left out, so only blocks with a level, such as "heading#2", show one.
    if (b.level) out += "#" + std::to_string(b.level);
    out += " " + std::to_string(b.indent) + " " + b.marker + ":" + office_runs(b.runs);
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
      out += r ? " / " : "";
      for (const auto& cell : b.rows[r]) out += "{" + office_runs(cell) + "}";
    }
  }
  return out;
}

// Header cells are h0, h1 and so on, and each body cell holds its own column number, so a lost or
// shifted column shows. body_rows leaves out the header: 1,999 of them parse to 2,000 rows. With 0
// the caller can add body rows of its own.
std::string office_table(std::size_t columns, std::size_t body_rows) {
  std::string header = "|", rule = "|", row = "|";
  for (std::size_t c = 0; c < columns; ++c) {
    header += " h" + std::to_string(c) + " |";
    rule += "---|";
    row += " " + std::to_string(c) + " |";
  }
  std::string out = header + "\n" + rule + "\n";
  for (std::size_t r = 0; r < body_rows; ++r) out += row + "\n";
  return out;
}

// Each '>' opens one more quote level, even with no space between them, so n is the depth.
std::string office_nested_quotes(std::size_t n) { return std::string(n, '>') + " deep\n"; }

// The blank line after each text keeps the paragraphs apart, so n paragraphs make n blocks;
// without it they would join into one.
std::string office_paragraphs(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "p" + std::to_string(i) + "\n\n";
  return out;
}

TEST(OfficeParse, EdgeCases) {
  const std::string link_warning(kUnsafeLinkWarning), image_warning(kImageWarning);
  struct Case {
    std::string name;
    std::string body;
    std::string blocks;  // office_summary, or the failure sentence
    // A case that leaves this out expects no warnings at all, not merely unchecked ones.
    std::vector<std::string> warnings = {};
    bool fails = false;
  } cases[] = {
      {"empty", "", ""},
      {"emphasis splits runs", "a *b* c", "paragraph 0 :[|a ][i|b][| c]"},
      {"equal neighbours merge, others not", "**a** **b**", "paragraph 0 :[b|a][| ][b|b]"},
      {"marks nest and close", "***x*** ~~s~~ `c`", "paragraph 0 :[bi|x][| ][s|s][| ][c|c]"},
      {"soft break is one space", "one\ntwo", "paragraph 0 :[|one two]"},
      {"hard break is a line feed", "one  \ntwo", "paragraph 0 :[|one\ntwo]"},
      {"task item", "- [x] done\n- [ ] open", "paragraph 1 •:[|[x] done]\nparagraph 1 •:[|[ ] open]"},
      {"ordered list from 3 with a nested item", "3. a\n4. b\n   - c",
       "paragraph 1 3.:[|a]\nparagraph 1 4.:[|b]\nparagraph 2 •:[|c]"},
      {"loose item's second paragraph has no marker", "- a\n\n  more",
       "paragraph 1 •:[|a]\nparagraph 1 :[|more]"},
      {"block quote indents", "> quoted", "paragraph 1 :[|quoted]"},
      {"heading keeps level and marks", "## H *x*\n\nSetext\n===", "heading#2 0 :[|H ][i|x]\nheading#1 0 :[|Setext]"},
      {"heading in a list item keeps the marker", "- # T", "heading#1 1 •:[|T]"},
      {"fenced code is one code run", "```rust\nfn a() {}\n\nb\n```", "code 0 :[c|fn a() {}\n\nb\n]"},
      {"rule", "a\n\n***\n\nb", "paragraph 0 :[|a]\nrule 0 :\nparagraph 0 :[|b]"},
      {"raw HTML is text", "<div>x</div>\n\nan <b>y</b>",
       "paragraph 0 :[|<div>x</div>\n]\nparagraph 0 :[|an <b>y</b>]"},
      {"safe link keeps its target, others become text", "[x](ftp://h) [y](page.html) [z](https://e.com/a)",
       "paragraph 0 :[|x y ][|z->https://e.com/a]", {link_warning}},
      {"image is a text reference", "![Chart](chart.png)", "paragraph 0 :[|[Image: chart.png — Chart]]",
       {image_warning}},
      {"each warning once, in byte order", "![a](a.png) [b](HTTPS://x) ![c](c.png) [d](#top)",
       "paragraph 0 :[|[Image: a.png — a] b [Image: c.png — c] d]", {link_warning, image_warning}},
      {"notes between paragraphs", "First\n\n::: notes\nSay hello\n  and wave \n:::\n\nSecond",
       "paragraph 0 :[|First]\nnotes 0 :[|Say hello\n  and wave]\nparagraph 0 :[|Second]"},
      {"notes are literal and close with the paragraph before", "a *b*\n::: notes\n**x**\n:::\nc",
       "paragraph 0 :[|a ][i|b]\nnotes 0 :[|**x**]\nparagraph 0 :[|c]"},
      {"notes inside fenced code stay code", "```\n::: notes\nx\n:::\n```", "code 0 :[c|::: notes\nx\n:::\n]"},
      {"notes inside a tilde fence with backticks", "~~~\n```\n::: notes\nx\n:::\n~~~",
       "code 0 :[c|```\n::: notes\nx\n:::\n]"},
      {"note lines trimmed of Unicode white space", "a\n\n\xC2\xA0::: notes\xE3\x80\x80\n\xE2\x80\x83x\xC2\x85\n\t:::\n\nb",
       "paragraph 0 :[|a]\nnotes 0 :[|x]\nparagraph 0 :[|b]"},
      {"unclosed notes stay text", "::: notes\nunclosed", "paragraph 0 :[|::: notes unclosed]"},
      {"only the exact opener counts", "::: Notes\nx\n:::", "paragraph 0 :[|::: Notes x :::]"},
      {"notes at the end follow the last block", "text\n\n::: notes\nlast\n:::\n",
       "paragraph 0 :[|text]\nnotes 0 :[|last]"},
      {"notes inside an indented code block split it", "    one\n    ::: notes\n    x\n    :::\n    two",
       // The blanked lines and the rest come after the note, outside the closed code block.
       "code 0 :[c|one\n]\nnotes 0 :[|x]\nparagraph 0 :[|         \n \n   \ntwo\n]"},
      {"table with header, marks and cells", "| a | **b** |\n|---|---|\n| 1 | x `y` |",
       "table 0 :{[|a]}{[b|b]} / {[|1]}{[|x ][c|y]}"},
      {"33 columns refused", office_table(33, 1), std::string(kTooManyColumns), {}, true},
      {"header plus 1,999 body rows", office_table(2, 1999), "", {}, false},
      {"header plus 2,000 body rows refused", office_table(2, 2000), std::string(kTooManyRows), {}, true},
      {"16 nested quotes", office_nested_quotes(16), "paragraph 16 :[|deep]"},
      {"17 nested quotes refused", office_nested_quotes(17), std::string(kTooComplex), {}, true},
      {"2,001 blocks refused while parsing", office_paragraphs(2001), std::string(kTooComplex), {}, true},
      {"a note after 2,000 blocks refused at the end", office_paragraphs(2000) + "::: notes\nn\n:::\n",
       std::string(kTooManyBlocks), {}, true},
      {"more than 1,000,000 bytes refused", std::string(kMaxTextBytes + 1, 'a'), std::string(kTextTooLong), {}, true},
      {"footnotes and smart quotes stay off", "\"q\" -- 'a' x[^1]", "paragraph 0 :[|\"q\" -- 'a' x[^1]]"},
  };
  for (const auto& c : cases) {
    auto doc = parse("", "", c.body);
    if (c.fails) {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error(), c.blocks) << c.name;
      continue;
    }
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    // Empty blocks for a body that is not empty mean that only success, warnings and look are
    // checked, as for the table of 2,000 rows. The empty body is let through, since there the
    // empty summary is the real expectation.
    if (!c.blocks.empty() || c.body.empty()) {
      EXPECT_EQ(office_summary(*doc), c.blocks) << c.name;
    }
    EXPECT_EQ(doc->warnings, c.warnings) << c.name;
    // parse takes no look, so each document must come back with the default one.
    EXPECT_EQ(doc->look, Look::defaults()) << c.name;
  }
}

TEST(OfficeParse, TablesKeepEveryRowAndColumnUpToTheLimits) {
  auto wide = parse("", "", office_table(32, 2));
  ASSERT_TRUE(wide) << wide.error();
  ASSERT_EQ(wide->blocks.size(), 1u);
  // Three rows: the header and the two body rows asked for.
  ASSERT_EQ(wide->blocks[0].rows.size(), 3u);
  EXPECT_EQ(wide->blocks[0].rows[0].size(), 32u);
  // Index 31 is the last of the 32 columns allowed; its header holds h31 and its body cell 31.
  EXPECT_EQ(office_runs(wide->blocks[0].rows[0][31]), "[|h31]");
  EXPECT_EQ(office_runs(wide->blocks[0].rows[2][31]), "[|31]");

  auto tall = parse("", "", office_table(2, 1999));
  ASSERT_TRUE(tall) << tall.error();
  EXPECT_EQ(tall->blocks.at(0).rows.size(), 2000u);
}

// What would make the Markdown library's work grow faster than the text is refused before the
// library sees it; honest text of the same size parses.
TEST(OfficeParse, RefusesConstructionsThatGrowFasterThanTheText) {
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // 32 columns over 1,999 one-character rows, three times: each row is padded to 32 cells. The
  // second table goes past the text's allowance (half a cell per byte and 65,536 more) at its 248th
  // short row.
  const std::string short_rows = office_table(32, 0) + repeat("x\n", 1'999) + "\n";
  // In the first case the refusal names 32 columns and 249 rows: the 248 short rows of the second
  // table and its header. The large definition shows growth by use: 18,000 uses of a 54 KB target
  // would come to about 972 MB if each were written out, from a text of about 108 KB. Cases that
  // parse are near neighbours of the refused ones, so a limit drawn too tightly fails here as
  // well.
  struct Case {
    std::string name;
    std::string body;
    std::string refusal;  // empty when the body parses
  } cases[] = {
      {"tables padded past the text's length", repeat(short_rows, 3),
       fmt::format(fmt::runtime(kTooManyCells), 32, 249)},
      {"three tables of 32 columns, every row written", repeat(office_table(32, 60) + "\n", 3), ""},
      {"a table of K columns over K one-character rows", office_table(1'000, 0) + repeat("x\n", 1'000),
       std::string(kTooManyColumns)},
      {"a table row split into 129 cells", "a|b\n-|-\n" + repeat("x|", 128) + "\n", std::string(kTooManyColumns)},
      {"a table row of 100 cells, the extra ones dropped", "a|b\n-|-\n" + repeat("x|", 99) + "\n", ""},
      {"image openers, then links that walk over them", repeat("![a", 2'000) + repeat("[]()", 2'000),
       std::string(kTooComplex)},
      {"2,000 closed images and links", repeat("![a](https://e.com/a.png) [b](https://e.com) ", 2'000), ""},
      {"10,000 nested quotes", std::string(10'000, '>') + " a\n", std::string(kTooComplex)},
      {"one definition of 54 KB used 18,000 times", "[x]: /" + std::string(54'000, 'u') + "\n\n" + repeat("[x]", 18'000),
       std::string(kTooComplex)},
      {"fifty definitions with titles, each used often",
       [&] {
         std::string out;
         // Each pass uses its definition 40 times, 20 in the full form and 20 in the short form,
         // so the 50 definitions are used 2,000 times in all.
         for (int i = 0; i < 50; ++i) out += repeat(fmt::format("See [part {0}][{0}] and [{0}]. ", i), 20) + "\n";
         out += "\n";
         // The definitions come after their uses, which Markdown allows, so references can only be
         // resolved once the whole text has been read.
         for (int i = 0; i < 50; ++i) out += fmt::format("[{0}]: https://e.com/reports/{0}.html \"Part {0}'s page\"\n", i);
         return out;
       }(),
       ""},
      {"10,000 unclosed processing instructions", repeat("a <?", 10'000), std::string(kTooComplex)},
      {"10,000 unclosed character data openers", repeat("a <![CDATA[", 10'000), std::string(kTooComplex)},
      {"10,000 unclosed declarations", repeat("a <!A ", 10'000), std::string(kTooComplex)},
      {"10,000 closed pieces of raw HTML", repeat("a <?x?> <!-- c --> <![CDATA[d]]> <!DOCTYPE e> ", 10'000), ""},
  };
  for (const auto& c : cases) {
    auto doc = parse("", "", c.body);
    // For a body that parses only success is checked, not the blocks it gives.
    if (c.refusal.empty()) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error();
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error(), c.refusal) << c.name;
    }
  }
}

// A stand-in reader program in `dir` that reads the request's first byte, then runs `body` (shell).
std::filesystem::path office_standin(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.path() / name;
  // Waiting for a byte makes the program end while a text is under way, not before one is sent.
  // The core limit of 0 keeps the cases that end by a signal from leaving core files. The stream
  // is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(path) << "#!/bin/sh\nulimit -c 0\nhead -c 1 >/dev/null\n" << body << "\n";
  // A file made by a stream has no execute permission, and without it the script could not be
  // started.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The shell's printf format of one answer record.
std::string office_record(reader_protocol::Tag tag, std::string_view payload) {
  std::string format;
  // Every byte becomes a backslash and three octal digits, 1 being \001, so no quote, percent sign
  // or NUL reaches the shell as itself, and a digit that follows cannot be read into the escape.
  // The cast keeps bytes above 127 from being formatted as negative numbers.
  for (const char c : reader_protocol::record(tag, payload)) format += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
  return format;
}

// The library runs in the reader process: a text that ends it (a limit of processor time or
// memory, the library's abort when an allocation fails, a crash, read once more by a new reader) or
// that it answers wrongly is refused with a sentence that names what ended it, and this program
// goes on to read the next text.
TEST(OfficeParse, WhatEndsTheReaderRefusesThatTextAlone) {
  testkit::TempDir dir;
  const struct {
    const char* name;
    std::string body;
    std::string refusal;
  } cases[] = {
      {"processor time", "kill -XCPU $$", fmt::format(fmt::runtime(kTooMuchWorkFor), "processor time")},
      {"memory", "echo '[cmark] calloc returned null pointer, aborting' >&2; kill -ABRT $$",
       fmt::format(fmt::runtime(kTooMuchWorkFor), "memory")},
      {"crash", "kill -SEGV $$", fmt::format(fmt::runtime(kReaderStopped), SIGSEGV)},
      {"a tree it never writes",
       "printf '" + office_record(reader_protocol::kTree, "\x01") + office_record(reader_protocol::kDone, "") + "'",
       std::string(kBadTree)},
  };
  // Kept so that each case can return to the real reader.
  const auto before = reader::program();
  for (const auto& c : cases) {
    reader::set_program(office_standin(dir, c.name, c.body));
    auto refused = parse("", "", "# A report\n\nIts text.\n");
    reader::set_program(before);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.refusal) << c.name;
    auto next = parse("", "", "# A report\n\nIts text.\n");
    ASSERT_TRUE(next) << c.name << ": " << next.error();
    EXPECT_EQ(next->blocks.size(), 2u);
  }
}

// A reader that another hand ends, while it waits for the text or while it builds its tree, is
// replaced and the text parsed; one ended twice refuses the text, naming the signal.
TEST(OfficeParse, AReaderEndedFromOutsideIsReplacedOnce) {
  const std::string body = "# A report\n\nIts *text*, with [a link](https://example.com).\n";
  ASSERT_TRUE(parse("", "", body));  // a reader waits for the next text
  // Four combinations: the reader is ended once or twice, either before the text is sent or after
  // it.
  for (const bool sent : {false, true}) {
    for (const int times : {1, 2}) {
      SCOPED_TRACE(fmt::format("{} time(s) {}", times, sent ? "after the text was sent" : "before"));
      int ended = 0;
      // Starts as a failure because the result is filled inside the inner scope but checked
      // outside it.
      Result<Document> doc = fail("not parsed");
      {
        // Lives only for this one parse, so no later parse can have its reader ended. The count is
        // copied out because the object is gone when it is checked.
        testkit::ReaderEnding ending(sent, times);
        doc = parse("", "", body);
        ended = ending.ended;
      }
      // Without this check, a run in which no reader was ended would still pass the case that
      // expects a good parse.
      EXPECT_EQ(ended, times);
      if (times == 1) {
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->blocks.size(), 2u);
      } else {
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), fmt::format(fmt::runtime(kReaderStopped), SIGKILL));
      }
    }
  }
}

// One long paragraph of ordinary formatted prose (bold, italics, code and a link in every
// sentence, no blank line) is parsed whole up to the 1 MB an export takes, within the reader's
// share for its length, and made into a Word file.
TEST(OfficeParse, ALongParagraphOfFormattedProseReachesTheWordWriter) {
  const std::string sentence =
      "The **plan** holds for the *quarter*, see `budget.xlsx` and [the note](https://example.com/n). ";
  for (const std::size_t size : {std::size_t{250'000}, kMaxTextBytes}) {
    SCOPED_TRACE(size);
    // Rounds down to whole sentences of 95 bytes: 2,631 for 250,000 bytes and 10,526 for
    // 1,000,000. The larger body is 999,970 bytes, which leaves room for the 4 bytes of the title,
    // as these count towards the same limit.
    const std::size_t count = size / sentence.size();
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body += sentence;
    auto doc = parse("Plan", "", body);
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->blocks.size(), 1u);
    const Block& paragraph = doc->blocks[0];
    EXPECT_EQ(paragraph.kind, "paragraph");
    // Each sentence gives a bold, an italic, a code and a linked run between plain ones; the plain
    // end of one sentence and the start of the next make one run.
    ASSERT_EQ(paragraph.runs.size(), 8 * count + 1);
    // The ninth run, ". The ", is where the first sentence meets the second, so it shows the merge
    // directly.
    EXPECT_EQ(office_runs({paragraph.runs.begin(), paragraph.runs.begin() + 9}),
              "[|The ][b|plan][| holds for the ][i|quarter][|, see ][c|budget.xlsx][| and ]"
              "[|the note->https://example.com/n][|. The ]");
    std::size_t text = 0;
    for (const Span& run : paragraph.runs) text += run.text.size();
    // A sentence has 62 characters once its markup is gone. One is taken off at the end because
    // the space that closes the paragraph is dropped: 2,631 sentences give 163,121.
    EXPECT_EQ(text, count * std::string_view("The plan holds for the quarter, see budget.xlsx and the note. ").size() - 1);
    auto word = word_bytes(*doc);
    ASSERT_TRUE(word) << word.error();
    // A Word file is a ZIP archive, and those begin with the letters PK. The contents are not
    // looked at here.
    EXPECT_TRUE(word->starts_with("PK"));
  }
}

TEST(OfficeParse, TextLimitCountsTitleSubtitleAndBody) {
  const std::string body(kMaxTextBytes, 'a');
  // The body alone fills the limit exactly and must still pass.
  auto at_limit = parse("", "", body);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->blocks.size(), 1u);
  // One byte more in either the title or the subtitle is enough to go over, so both are shown to
  // count.
  for (auto [title, subtitle] : {std::pair{"T", ""}, std::pair{"", "S"}}) {
    auto over = parse(title, subtitle, body);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kTextTooLong);
  }
}

TEST(OfficeParse, CleansTitleSubtitleAndRuns) {
  // The literal is split after \x07 because a hex escape takes in as many hex digits as follow,
  // and B is one. \x0B is a vertical tab and EF BF BE is U+FFFE; each is expected to become
  // U+FFFD, which is EF BF BD, while the tab in the title stays.
  auto doc = parse("A\x07" "B\tC", "s\x01", "x\x0Bz \xEF\xBF\xBE");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->title, "A\xEF\xBF\xBD" "B\tC");
  EXPECT_EQ(doc->subtitle, "s\xEF\xBF\xBD");
  ASSERT_EQ(doc->blocks.size(), 1u);
  EXPECT_EQ(doc->blocks[0].runs.at(0).text, "x\xEF\xBF\xBDz \xEF\xBF\xBD");
}

TEST(OfficeText, CleanReplacesOnlyForbiddenCharacters) {
  // The NUL case gives the length 4, as a string built from the literal alone would stop before
  // the NUL. DEL and U+0085 are kept, and a byte that is not valid UTF-8 is replaced like a
  // forbidden character.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \t\n\r kept", "plain \t\n\r kept"},
      {std::string("nul\0", 4) + "\x1F", "nul\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"del \x7F and C1 \xC2\x85 stay", "del \x7F and C1 \xC2\x85 stay"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"  no trim  ", "  no trim  "},
      {"é ✓ 😀", "é ✓ 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(OfficeText, SafeLinkNeedsAKnownSchemeAndNoControls) {
  struct Case {
    std::string target;
    bool safe;
  } cases[] = {
      {"https://example.com/a?b=c", true}, {"http://x", true},           {"mailto:a@b.c", true},
      {"HTTPS://example.com", false},      {"ftp://x", false},           {"page.html", false},
      {"#top", false},                     {" https://x", false},        {"https://x\ty", false},
      {"https://x\x7Fy", false},           {"https://x\xC2\x90y", false}, {"https://é.fr", true},
      {"javascript:alert(1)", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_link(c.target), c.safe) << c.target;
}

TEST(OfficeText, PushTextMergesOnlyIdenticalMarksAndLinks) {
  Block block;
  // These serve as styles: push_text takes marks and link from them, and the text from its last
  // argument.
  Span plain, bold, linked, other_link;
  bold.bold = true;
  linked.link = "https://a";
  other_link.link = "https://b";
  push_text(block, plain, "a");
  push_text(block, plain, "b\x01");
  push_text(block, bold, "");  // an empty run is still a run
  push_text(block, bold, "c");
  push_text(block, linked, "d");
  push_text(block, other_link, "e");
  push_text(block, other_link, "f");
  // Seven pushes give four runs: a with b, the empty run with c, d alone, and e with f. The
  // control character is replaced on the way in.
  EXPECT_EQ(office_runs(block.runs), "[|ab\xEF\xBF\xBD][b|c][|d->https://a][|ef->https://b]");
  Span styled_text;
  // A style's own text must not get into the run, which stays empty even though it is the first in
  // its block.
  styled_text.text = "ignored";
  Block fresh;
  push_text(fresh, styled_text, "");
  ASSERT_EQ(fresh.runs.size(), 1u);
  EXPECT_EQ(fresh.runs[0].text, "");
}

TEST(OfficeJson, SpanBlockAndDocumentForms) {
  Span span;
  span.text = "Read the ";
  std::string out;
  // Used for all the spans below, so the numbering goes on when out is cleared. The first span has
  // no link and takes no number, which leaves 0 for the next.
  JsonLinks links;
  write_span(out, span, links);
  EXPECT_EQ(out, R"({"text":"Read the ","bold":false,"italic":false,"code":false,"strike":false,"link":null})");

  Span escaped;
  escaped.text = std::string("q\"\\\b\t\n\f\r\x01\x1f é");
  escaped.bold = escaped.strike = true;
  escaped.link = "https://x";
  out.clear();
  write_span(out, escaped, links);
  EXPECT_EQ(out, "{\"text\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f é\",\"bold\":true,\"italic\":false,"
                 "\"code\":false,\"strike\":true,\"link\":0}");
  // A link is the number of its target: the same held target keeps its number, another target
  // (even of the same text, held apart) gets the next one.
  Span shared = escaped, apart = escaped;
  apart.link = "https://x";
  out.clear();
  write_span(out, shared, links);
  write_span(out, apart, links);
  EXPECT_NE(out.find(R"("link":0})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("link":1})"), std::string::npos) << out;
  ASSERT_EQ(links.targets().size(), 2u);
  EXPECT_EQ(*links.targets()[0], "https://x");

  // One text with five blocks: heading, list item, table, rule and paragraph. The ftp target is
  // not kept, so its run has a null link, the links array is empty and a warning appears.
  auto doc = parse("T", "", "# H\n\n- x\n\n| a |\n|---|\n| 1 |\n\n---\n\n[l](ftp://x)");
  ASSERT_TRUE(doc) << doc.error();
  // The end of each run object, the same for all of them because no run in this text has a mark or
  // a link.
  const std::string run = R"("bold":false,"italic":false,"code":false,"strike":false,"link":null})";
  EXPECT_EQ(document_json(*doc),
            R"({"title":"T","subtitle":"","blocks":[)"
            R"({"kind":"heading","level":1,"indent":0,"marker":"","runs":[{"text":"H",)" + run + R"(],"rows":[]},)"
            R"({"kind":"paragraph","level":0,"indent":1,"marker":"•","runs":[{"text":"x",)" + run + R"(],"rows":[]},)"
            R"({"kind":"table","level":0,"indent":0,"marker":"","runs":[],"rows":[[[{"text":"a",)" + run +
                R"(]],[[{"text":"1",)" + run + R"(]]]},)"
            R"({"kind":"rule","level":0,"indent":0,"marker":"","runs":[],"rows":[]},)"
            R"({"kind":"paragraph","level":0,"indent":0,"marker":"","runs":[{"text":"l",)" + run + R"(],"rows":[]}],)"
            R"("links":[],"warnings":["An unsafe or relative link was left as plain text"],)"
            R"("look":{"font":"Helvetica Neue","accent":"3347E0","heading_font":null,"body_pt":null,)"
            R"("margins_mm":null,"page_mm":null}})");
}

// Sets each optional field, so the logo keys are written too. The size is left to the caller,
// since it is the one value that can change on its way through text.
Look office_full_look(float body_pt) {
  Look look = Look::defaults();
  look.heading_font = "Georgia";
  look.body_pt = body_pt;
  look.margins_mm = {{20, 15, 20, 15}};
  look.page_mm = {{210, 297}};
  look.logo = "iVBORw0KGgo=";
  look.logo_px = {{400, 100}};
  return look;
}

TEST(OfficeJson, LookForms) {
  EXPECT_EQ(look_json(Look::defaults()),
            R"({"font":"Helvetica Neue","accent":"3347E0","heading_font":null,"body_pt":null,"margins_mm":null,"page_mm":null})");
  // 11.1f and 0.1f have no exact binary form and would show extra digits if the widened value were
  // written. 11.0f shows that a whole number keeps its ".0".
  struct Case {
    float pt;
    std::string text;
  } sizes[] = {{11.0f, "11.0"}, {10.5f, "10.5"}, {11.1f, "11.1"}, {0.1f, "0.1"}};
  for (const auto& c : sizes)
    EXPECT_EQ(look_json(office_full_look(c.pt)),
              R"({"font":"Helvetica Neue","accent":"3347E0","heading_font":"Georgia","body_pt":)" + c.text +
                  R"(,"margins_mm":[20,15,20,15],"page_mm":[210,297],"logo":"iVBORw0KGgo=","logo_px":[400,100]})");
  EXPECT_EQ(look_json_pretty(Look::defaults()),
            "{\n  \"font\": \"Helvetica Neue\",\n  \"accent\": \"3347E0\",\n  \"heading_font\": null,\n"
            "  \"body_pt\": null,\n  \"margins_mm\": null,\n  \"page_mm\": null\n}");
  auto value = look_value(office_full_look(11.1f));
  EXPECT_EQ(json::compact(value["margins_mm"]), "[20,15,20,15]");
  EXPECT_EQ(json::compact(value["body_pt"]), "11.1");
  // An unset logo has no key at all, while an unset body_pt is there as null.
  EXPECT_FALSE(look_value(Look::defaults()).contains("logo"));
  EXPECT_TRUE(look_value(Look::defaults())["body_pt"].is_null());
  // Every form reads back as the same look.
  for (const Look& look : {Look::defaults(), office_full_look(11.1f)}) {
    // The default look writes null for its unset fields, so this also shows that null reads back
    // as unset.
    EXPECT_EQ(read_look_text(look_json(look)), look);
    EXPECT_EQ(read_look_text(look_json_pretty(look)), look);
    EXPECT_EQ(read_look(look_value(look)), look);
  }
}

TEST(OfficeJson, ReadsStoredLooksStrictly) {
  Look georgia = Look::defaults();
  georgia.font = "Georgia";
  georgia.accent = "000000";
  Look sized = georgia;
  sized.body_pt = 12.0f;
  sized.page_mm = {{100, 200}};
  // An unknown key may repeat, as extra does. The array form goes by position and may stop early,
  // but not before accent, which is required. 4294967296 is 2 to the power 32, one more than the
  // largest u32.
  struct Case {
    std::string text;
    Result<Look> expected;
  } cases[] = {
      {R"({"font":"Georgia","accent":"000000"})", georgia},
      {R"({"accent":"000000","extra":[1,{"x":2}],"extra":3,"font":"Georgia","logo":null})", georgia},
      {R"({"font":"Georgia","accent":"000000","body_pt":12,"page_mm":[100,200]})", sized},
      {R"(["Georgia","000000",null,12.0,null,[100,200]])", sized},
      {R"({"accent":"x"})", fail("missing field `font`")},
      {R"({})", fail("missing field `font`")},
      {R"({"font":"x"})", fail("missing field `accent`")},
      {R"(["Georgia"])", fail("invalid length 1, expected struct Look with 8 elements")},
      {R"({"font":"a","accent":"b","margins_mm":[1,2,3]})", fail("invalid length 3, expected an array of length 4")},
      {R"({"font":"a","accent":"b","page_mm":[1,-2]})", fail("invalid value: integer `-2`, expected u32")},
      {R"({"font":"a","accent":"b","logo_px":[1,4294967296]})",
       fail("invalid value: integer `4294967296`, expected u32")},
      {R"({"font":5,"accent":"b"})", fail("invalid type: integer `5`, expected a string")},
      {R"({"font":"a","accent":"b","body_pt":"12"})", fail("invalid type: string \"12\", expected f64")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_look_text(c.text), c.expected) << c.text;

  // Kept out of the table because only the start of this message is compared.
  auto twice = read_look_text(R"({"font":"a","accent":"b","font":"c"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `font`")) << twice.error();
}

TEST(OfficeSave, CreatesANewPrivateFileOnly) {
  testkit::TempDir dir;
  const auto path = dir / "a.docx";
  ASSERT_TRUE(save("bytes", path));
  EXPECT_EQ(testkit::read_file(path), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Anything at the path is left as it was: a file, a link to a file, a dangling link.
  auto again = save("other", path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kCannotCreate);
  EXPECT_EQ(testkit::read_file(path), "bytes");

  const auto link = dir / "link.docx";
  std::filesystem::create_symlink(path, link);
  EXPECT_EQ(save("via link", link), fail(std::string(kCannotCreate)));
  EXPECT_EQ(testkit::read_file(path), "bytes");

  const auto dangling = dir / "dangling.docx";
  std::filesystem::create_symlink(dir / "target.docx", dangling);
  EXPECT_EQ(save("via link", dangling), fail(std::string(kCannotCreate)));
  // Opening a dangling link with O_CREAT alone would create its target, so the refusal is not
  // enough: the target must not have appeared.
  EXPECT_FALSE(std::filesystem::exists(dir / "target.docx"));

  // A directory that does not exist is not created, and the failure has the same sentence as a
  // path already taken.
  EXPECT_EQ(save("x", dir / "missing" / "a.docx"), fail(std::string(kCannotCreate)));
}

TEST(OfficeSave, CapsTheSizeAtThirtyTwoMebibytes) {
  testkit::TempDir dir;
  // Exactly the limit, which passes because save refuses only sizes above it; the byte pushed
  // below goes over.
  std::string bytes(kMaxOfficeBytes, 'x');
  ASSERT_TRUE(save(bytes, dir / "at.xlsx"));
  EXPECT_EQ(std::filesystem::file_size(dir / "at.xlsx"), kMaxOfficeBytes);
  bytes.push_back('x');
  EXPECT_EQ(save(bytes, dir / "over.xlsx"), fail(std::string(kOutputTooLarge)));
  // The size is checked before the file is opened, so a refusal leaves nothing to remove.
  EXPECT_FALSE(std::filesystem::exists(dir / "over.xlsx"));
}

TEST(OfficeSave, RemovesAFileItCouldNotFinish) {
  testkit::TempDir dir;
  // A file size limit makes the write fail part-way (EFBIG once the signal is ignored).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process; once it is ignored, the write returns an error that
  // save can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Starting from the old limits keeps the hard limit, so the soft one can be raised again without
  // privileges.
  struct rlimit small = old;
  // The text has 20 bytes, so the file is already created and may hold the first 4 when writing
  // fails.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save("more than four bytes", dir / "cut.docx");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit is back, since a failure report written to a file would be cut by
  // it too.
  EXPECT_EQ(result, fail(std::string(kCannotFinish)));
  // The failed save must take away the file it had created, or a later save to the same path would
  // be refused.
  EXPECT_FALSE(std::filesystem::exists(dir / "cut.docx"));
}

}  // namespace
}  // namespace noxel_core::office_export
