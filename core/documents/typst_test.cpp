#include "documents/typst.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "documents/office_export.hpp"
#include "documents/pdf_source.hpp"
#include "sources/pdf.hpp"
#include "testkit/shipped_program.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::typst {
namespace {

using namespace std::chrono_literals;

TEST(TypstInline, EscapesMarkupCharactersAndSlashes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a // b", "a \\/\\/ b"},
      {"ftp://x", "ftp:\\/\\/x"},
      {"/* never closed", "\\/\\* never closed"},
      {"-1 degrees", "\\-1 degrees"},
      {"= not a heading", "\\= not a heading"},
      {"+ not an item", "\\+ not an item"},
      {"a **bold** word", "a bold word"},
      {"__under__ and `code`", "under and code"},
      // Runs of markers go in pairs from the left; an odd one left over is escaped.
      {"*****x___``", "\\*x\\_"},
      {"[link](https://x.io)", "\\[link\\](https:\\/\\/x.io)"},
      {"#tag $5 <a> @me ~ _x_ * \\", "\\#tag \\$5 \\<a\\> \\@me \\~ \\_x\\_ \\* \\\\"},
      {"plain, text. (kept)", "plain, text. (kept)"},
      {"", ""},
      // Where Typst would end the line, a line break keeps what follows on it as text.
      {"next\v- item", "next\\ - item"},
      {"page\f= heading", "page\\ = heading"},
      {"a\u0085+ b\u2028- c\u2029= d", "a\\ + b\\ - c\\ = d"},
      {"cr\r= x\r\n- y\nz", "cr\\ = x\\ - y\\ z"},
      // Removed markers can bare blanks and then what starts markup at the start of a line, or a
      // number and its dot: the first character after the blanks is escaped, or the dot.
      {"**1. Introduction**", "1\\. Introduction"},
      {"2.", "2\\."},
      {"`42.` and more", "42\\. and more"},
      {"** - not a list item", " \\- not a list item"},
      {"__\t\t- x", "\t\t\\- x"},
      {"`  = not a heading", "  \\= not a heading"},
      {"** + not an item", " \\+ not an item"},
      {"\u00a0\u3000\u2003- wide blanks", "\u00a0\u3000\u2003\\- wide blanks"},
      {"3.5 degrees", "3\\.5 degrees"},
      // Neither a number without its dot nor a character that is not white space is escaped.
      {"12) kept", "12) kept"},
      {"1x. kept", "1x. kept"},
      {"\u200b- after a zero-width space", "\u200b- after a zero-width space"},
      {"x - 1. y", "x - 1. y"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_text(c.in), c.out) << c.in;
}

TEST(TypstMarkdown, LineByLine) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"# Title", "= Title\n"},
      {"###### Six", "====== Six\n"},
      {"####### Seven", "\\#\\#\\#\\#\\#\\#\\# Seven\n"},
      {"#nospace", "\\#nospace\n"},
      {"##   padded  ", "== padded\n"},
      {"1. First", "+ First\n"},
      {"10x. y", "10x. y\n"},
      {"* a *b*", "- a \\*b\\*\n"},
      {"  - indented item", "- indented item\n"},
      {"-1 degrees", "\\-1 degrees\n"},
      {"a **bold** word", "a bold word\n"},
      {"one\n\ntwo\n", "one\n\ntwo\n"},
      {"crlf\r\nline", "crlf\nline\n"},
      // A carriage return ends a line as in Markdown; the other line ends of Typst stay inside it.
      {"text\r= heading", "text\n\\= heading\n"},
      {"one\r\rtwo\r", "one\n\ntwo\n"},
      {"next\v- item", "next\\ - item\n"},
      {"# Title\u2028= more", "= Title\\ = more\n"},
      {"```\ncode\r  mo\vre\n```", "#raw(block: true, \"code\\n  mo\vre\\n\")\n"},
      {"```js\nlet s = \"a\\b\";  \n  indented\n```\nafter",
       "#raw(block: true, \"let s = \\\"a\\\\b\\\";\\n  indented\\n\")\nafter\n"},
      {"```\nnever closed", "#raw(block: true, \"never closed\\n\")\n"},
      {"**1. Introduction**", "1\\. Introduction\n"},
      {"-  - nested", "-  \\- nested\n"},
      {"- ** + item", "-  \\+ item\n"},
      {"1. 2. x", "+ 2\\. x\n"},
      {"# 3. Results", "= 3\\. Results\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_typst(c.in), c.out) << c.in;
}

TEST(TypstMarkdown, ALongCodeBlockIsSetInPiecesOneBelowTheOther) {
  std::string markdown = "```json\n";
  for (std::size_t i = 0; i < 2 * kRawPieceLines + 1; ++i) markdown += std::to_string(i) + "\n";
  markdown += "```\nafter";
  const std::string out = markdown_to_typst(markdown);
  ASSERT_TRUE(out.starts_with("#[#set block(spacing: 0.5em)\n#raw(block: true, \"0\\n1\\n")) << out.substr(0, 80);
  EXPECT_TRUE(out.ends_with("\")\n]\nafter\n"));
  std::size_t pieces = 0;
  for (std::size_t at = out.find("#raw("); at != std::string::npos; at = out.find("#raw(", at + 1)) ++pieces;
  EXPECT_EQ(pieces, 3u);
  const std::string seam = std::to_string(kRawPieceLines - 1) + "\\n\")\n#raw(block: true, \"" +
                           std::to_string(kRawPieceLines) + "\\n";
  EXPECT_NE(out.find(seam), std::string::npos) << "every line once, in order";
}

TEST(TypstCandidates, ShippedProgramFirstWhenPresent) {
  testkit::TempDir dir;
  const fs::path home = "/home/you";
  const std::vector<fs::path> rest = {"/opt/homebrew/bin/typst", "/usr/local/bin/typst", "/home/you/.cargo/bin/typst"};
  EXPECT_EQ(candidate_paths(home, std::nullopt), rest);
  EXPECT_EQ(candidate_paths(home, dir.path()), rest);  // no typst there yet
  testkit::write_file(dir / "typst", "");
  auto with_shipped = rest;
  with_shipped.insert(with_shipped.begin(), dir / "typst");
  EXPECT_EQ(candidate_paths(home, dir.path()), with_shipped);
}

// A stand-in for Typst: a shell script that gets the same command line.
class TypstFake : public ::testing::Test {
 protected:
  fs::path fake(const std::string& body) {
    const fs::path path = dir_ / "fake-typst";
    testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path work() const { return dir_ / "work" / "pdf"; }
  fs::path output() const { return dir_ / "client-document.pdf"; }

  testkit::TempDir dir_;
};

TEST_F(TypstFake, CommandLineEnvironmentAndMove) {
  // $3 is the work folder and $5 the PDF inside it; the script records how it was called.
  const fs::path program = fake(
      "printf '%s|' \"$@\" > \"$3/args\"; env | sort > \"$3/env\"; pwd -P > \"$3/pwd\"\n"
      "cat \"$4\" > \"$3/seen\"; printf '%%PDF-1.7 made' > \"$5\"");
  ASSERT_TRUE(render(program, "= Hello", work(), output()));
  EXPECT_EQ(testkit::read_file(output()), "%PDF-1.7 made");
  EXPECT_FALSE(fs::exists(work() / "doc.pdf"));
  EXPECT_EQ(testkit::read_file(work() / "doc.typ"), "= Hello");
  EXPECT_EQ(testkit::read_file(work() / "seen"), "= Hello");
  const std::string w = work().string();
  EXPECT_EQ(testkit::read_file(work() / "args"), "compile|--root|" + w + "|" + w + "/doc.typ|" + w + "/doc.pdf|");
  EXPECT_EQ(testkit::read_file(work() / "env"),
            "PATH=/usr/bin:/bin\nPWD=" + fs::canonical(work()).string() + "\nTMPDIR=" + w + "\n");
  EXPECT_EQ(testkit::read_file(work() / "pwd"), fs::canonical(work()).string() + "\n");
}

TEST_F(TypstFake, FailuresAndTheirSentences) {
  struct Case {
    std::string script;
    std::string sentence;
  } cases[] = {
      {"echo 'error: unknown variable: foo' >&2; echo 'second line' >&2; exit 1",
       "typst failed: error: unknown variable: foo"},
      {"printf 'error: crlf\\r\\nmore' >&2; exit 2", "typst failed: error: crlf"},
      {"exit 1", "typst failed: no message"},
      {"printf '\\377\\376 not text' >&2; exit 1", "typst failed: no message"},
      {"kill -9 $$", "typst failed: no message"},
      {"exit 0", "typst wrote no file: No such file or directory (os error 2)"},
      {"printf 'junk, not a PDF' > \"$5\"", "typst's output is not a PDF"},
      {"printf '%%PD' > \"$5\"", "typst's output is not a PDF"},
  };
  for (const auto& c : cases) {
    auto rendered = render(fake(c.script), "source", work(), output(), 10s);
    ASSERT_FALSE(rendered) << c.script;
    EXPECT_EQ(rendered.error(), c.sentence) << c.script;
    // A failed rendering never leaves anything at the output path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(output()))) << c.script;
  }
}

TEST_F(TypstFake, EarlierPdfInTheWorkFolderDoesNotCount) {
  ASSERT_TRUE(render(fake("printf '%%PDF-1' > \"$5\""), "one", work(), dir_ / "first.pdf"));
  testkit::write_file(work() / "doc.pdf", "%PDF-left over");
  auto second = render(fake("exit 0"), "two", work(), output());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "typst wrote no file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(TypstFake, ExistingOutputIsNeverTouched) {
  testkit::write_file(output(), "the client's own file");
  auto rendered = render(fake("printf '%%PDF-1.7' > \"$5\""), "source", work(), output());
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), "cannot create " + output().string() + ": File exists (os error 17)");
  EXPECT_EQ(testkit::read_file(output()), "the client's own file");

  // Nor is what a symbolic link there points to.
  ::symlink((dir_ / "elsewhere.pdf").c_str(), (dir_ / "link.pdf").c_str());
  auto through_link = render(fake("printf '%%PDF-1.7' > \"$5\""), "source", work(), dir_ / "link.pdf");
  ASSERT_FALSE(through_link);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.pdf"));
}

TEST_F(TypstFake, TimeLimitAndLongStandardError) {
  auto slow = render(fake("exec sleep 30"), "source", work(), output(), 1200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "typst took longer than 1.2 seconds");
  EXPECT_FALSE(fs::exists(output()));

  // A megabyte of standard error is read while the program runs, so the program ends by itself
  // and its failure is reported, not a time-out.
  auto chatty = render(fake("head -c 1048576 /dev/zero | tr '\\0' e >&2; exit 1"), "source", work(), output(), 30s);
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error(), "typst failed: " + std::string(64 * 1024, 'e'));
}

// Typst runs under ceilings of its own: the memory its source's length allows and the size of
// the largest client file. The stand-in reads them from the kernel, and each end past a ceiling
// says which.
TEST_F(TypstFake, RunsUnderTheCeilingsOfItsSource) {
  const std::string source(100'000, 's');
  auto limits = render(fake("cat /proc/$$/limits > \"$3/limits\"; exit 1"), source, work(), output(), 10s);
  ASSERT_FALSE(limits);
  const std::string seen = testkit::read_file(work() / "limits");
  // The soft and hard values of one line of /proc/PID/limits.
  auto values = [&](std::string_view name) {
    const std::size_t at = seen.find(name);
    EXPECT_NE(at, std::string::npos) << seen;
    std::istringstream line(seen.substr(at + name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    return std::make_pair(soft, hard);
  };
  // Lowered to ours where ours is lower.
  auto expected = [](int resource, std::uint64_t wanted) {
    struct rlimit ours{};
    ::getrlimit(resource, &ours);
    const std::uint64_t hard = ours.rlim_max == RLIM_INFINITY ? wanted : std::min<std::uint64_t>(wanted, ours.rlim_max);
    return std::to_string(hard);
  };
  const std::string data = expected(RLIMIT_DATA, most_data(source.size()));
  const std::string file = expected(RLIMIT_FSIZE, office_export::kMaxOfficeBytes);
  EXPECT_EQ(values("Max data size"), std::make_pair(data, data));
  EXPECT_EQ(values("Max file size"), std::make_pair(file, file));
  EXPECT_EQ(most_data(source.size()), (256u << 20) + 256u * 100'000);

  struct Case {
    std::string script;
    std::string_view sentence;
  } cases[] = {
      // Past the file ceiling the kernel ends the writer.
      {"exec head -c 40000000 /dev/zero > \"$5\"", kPastSize},
      // An allocation past the memory ceiling: Typst says so and aborts.
      {"echo 'memory allocation of 4096 bytes failed' >&2; kill -ABRT $$", kPastMemory},
  };
  for (const auto& c : cases) {
    auto rendered = render(fake(c.script), "source", work(), output(), 30s);
    ASSERT_FALSE(rendered) << c.script;
    EXPECT_EQ(rendered.error(), c.sentence) << c.script;
    EXPECT_FALSE(fs::exists(fs::symlink_status(output()))) << c.script;
  }
}

TEST_F(TypstFake, UnusableProgramOrWorkFolder) {
  auto missing = render(dir_ / "no-such-typst", "source", work(), output());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start typst: No such file or directory (os error 2)");

  testkit::write_file(dir_ / "plain-file", "");
  auto blocked = render(fake("exit 0"), "source", dir_ / "plain-file" / "work", output());
  ASSERT_FALSE(blocked);
  // The work folder is the program's own: the failure names the file being made.
  EXPECT_EQ(blocked.error(), "cannot create " + output().string() +
                                 ": Not a directory (os error 20). A part of that path is a file, not a folder.");
}

TEST(TypstReal, ClientPdfHoldsEveryParagraphAndTable) {
  auto program = testkit::shipped_program("typst");
  if (!program) GTEST_SKIP() << "Typst is not installed in the build's shell/binaries (run scripts/setup)";
  testkit::TempDir dir;
  office_export::Look look = office_export::Look::defaults();
  look.page_mm = std::array<std::uint32_t, 2>{210, 297};
  look.margins_mm = std::array<std::uint32_t, 4>{20, 15, 20, 15};
  look.heading_font = "DejaVu Sans";
  look.body_pt = 11.0f;
  const std::string body =
      "## Findings\n\n"
      "The opening paragraph mentions ftp://data and a \"quote\".\n\n"
      "The second paragraph has **bold**, *italic* and `code`.\n\n"
      "- A bullet item\n\n"
      "| Region | Sales |\n|---|---|\n| East | 40 |\n| West | 55 |\n\n"
      "::: notes\nSpeaker note text\n:::\n\n"
      "Closing paragraph /* not a comment.\n";
  auto source = clientfiles::pdf_source(look, "a // b", "Prepared /* for #team", body, dir / "work");
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(render(*program, *source, dir / "work", dir / "client-document.pdf", 60s));

  const std::string pdf = testkit::read_file(dir / "client-document.pdf");
  ASSERT_TRUE(pdf.starts_with("%PDF"));
  auto pages = sources::pdf_page_texts(pdf);
  ASSERT_TRUE(pages);
  std::string text;
  for (const std::string& page : *pages) text += page + "\n";
  for (std::string_view piece :
       {"a // b", "Prepared /* for #team", "Findings", "The opening paragraph mentions ftp://data and a \"quote\".",
        "The second paragraph has bold, italic and code.", "A bullet item", "Region", "Sales", "East", "40", "West",
        "55", "Notes: Speaker note text", "Closing paragraph /* not a comment."})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

// Typst 0.10 writes a link's target into its PDF again for every piece of text inside the link:
// given a source that does so (written here by hand, past what the client files' source allows),
// the real Typst ends at the memory its source's length allows, not at the machine's.
TEST(TypstReal, WhatTypstMultipliesEndsAtItsCeiling) {
  auto program = testkit::shipped_program("typst");
  if (!program) GTEST_SKIP() << "Typst is not installed in the build's shell/binaries (run scripts/setup)";
  testkit::TempDir dir;
  std::string source = "#link(\"https://e.example/" + std::string(25'600, 'u') + "\")[";
  for (int i = 0; i < 8'000; ++i) source += "#text(\"a\")#emph[#text(\"b\")]";
  source += "]\n";
  auto rendered = render(*program, source, dir / "work", dir / "linked.pdf", 120s);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), kPastMemory);
  EXPECT_FALSE(fs::exists(dir / "linked.pdf"));
}

TEST(TypstReal, LineEndsOfEveryKindKeepTheTextAsText) {
  auto program = testkit::shipped_program("typst");
  if (!program) GTEST_SKIP() << "Typst is not installed in the build's shell/binaries (run scripts/setup)";
  testkit::TempDir dir;
  // Each line end Typst knows, followed by what would start a heading, a list item or a numbered
  // item at the start of a line.
  const std::string markdown =
      "text\r= heading\n\nnext\v- item\n\npage\f= form feed\n\nline\u0085+ next line\n\n"
      "sep\u2028- line separator\n\npara\u2029= paragraph separator\n\n# A real heading\u2028= kept in it\n";
  ASSERT_TRUE(render(*program, markdown_to_typst(markdown), dir / "work", dir / "lines.pdf", 60s));
  auto pages = sources::pdf_page_texts(testkit::read_file(dir / "lines.pdf"));
  ASSERT_TRUE(pages);
  std::string text;
  for (const std::string& page : *pages) text += page + "\n";
  for (std::string_view piece : {"= heading", "- item", "= form feed", "+ next line", "- line separator",
                                 "= paragraph separator", "A real heading", "= kept in it"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  // No list marker was drawn.
  EXPECT_EQ(text.find("\u2022"), std::string::npos) << text;
}

// Lines that begin markup in Typst only once their emphasis markers are gone, compiled by the
// real program and read back from its PDF. The test's own preamble makes every list item, numbered
// item and heading show a word of its own, so the PDF tells text from markup.
TEST(TypstReal, LinesBaredByRemovedMarkersStayText) {
  auto program = testkit::shipped_program("typst");
  if (!program) GTEST_SKIP() << "Typst is not installed in the build's shell/binaries (run scripts/setup)";
  const struct {
    std::string_view markdown, text;
  } cases[] = {
      {"**1. Introduction**", "1. Introduction"},
      {"2.", "2."},
      {"**7.** Seventh", "7. Seventh"},
      {"** - not a list item", "- not a list item"},
      {"__\t\t- after tabs", "- after tabs"},
      {"`  = not a heading", "= not a heading"},
      {"** + not an item", "+ not an item"},
      {"**\u00a0- after a no-break space", "- after a no-break space"},
      {"- ** - item text", "- item text"},
      {"1. ** 3. numbered text", "3. numbered text"},
      {"# 4. Heading text", "4. Heading text"},
  };
  std::string markdown;
  for (const auto& c : cases) markdown += std::string(c.markdown) + "\n\n";
  const std::string source =
      "#set list(marker: [LISTED])\n#set enum(numbering: n => [NUMBERED])\n"
      "#show heading: it => block[HEADED #it.body]\n" +
      markdown_to_typst(markdown);
  testkit::TempDir dir;
  ASSERT_TRUE(render(*program, source, dir / "work", dir / "bared.pdf", 60s));
  auto pages = sources::pdf_page_texts(testkit::read_file(dir / "bared.pdf"));
  ASSERT_TRUE(pages);
  std::string text;
  for (const std::string& page : *pages) text += page + "\n";
  for (const auto& c : cases) EXPECT_NE(text.find(c.text), std::string::npos) << c.markdown << "\n" << text;
  // Only the real items and the real heading of the Markdown are markup.
  const auto count = [&](std::string_view word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("LISTED"), 1u) << text;
  EXPECT_EQ(count("NUMBERED"), 1u) << text;
  EXPECT_EQ(count("HEADED"), 1u) << text;
}

}  // namespace
}  // namespace noxel_core::typst
