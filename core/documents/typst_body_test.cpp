/*
 * Compares generated Typst source with exact expected strings, without running Typst. The first
 * group feeds hand-built spans and blocks, or parsed Markdown, to the block writer. The second
 * group calls `pdf_source`, which puts page, font and title settings in front of that markup and
 * may write a logo into a work folder. Since whole strings are compared, a change to spacing or to
 * the order of settings fails here even if the PDF would look the same.
 */
#include "documents/typst_body.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/pdf_source.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::office_export {
namespace {

namespace fs = std::filesystem;

// A span holding `text` with no marks and no link.
Span typst_span(std::string text) {
  Span s;
  s.text = std::move(text);
  return s;
}

// A block of `kind` with nothing else set.
Block typst_block(std::string kind) {
  Block b;
  b.kind = std::move(kind);
  return b;
}

// Runs Markdown through the parser and the block writer with the default budget. A failure at
// either step is recorded and gives an empty string, so the calling test goes on to its next case
// instead of reading a missing value.
std::string typst_of(std::string_view markdown) {
  auto parsed = parse("", "", markdown);
  EXPECT_TRUE(parsed) << parsed.error();
  if (!parsed) return std::string();
  auto markup = typst_body(*parsed);
  EXPECT_TRUE(markup) << markup.error();
  return markup.value_or(std::string());
}

TEST(TypstBody, QuotedAndRuns) {
  EXPECT_EQ(typst_body::quoted("say \"hi\" \\ there\nnext\r\ttab"), "\"say \\\"hi\\\" \\\\ there\\nnext\\r\\ttab\"");
  // Characters outside ASCII, and those that are markup elsewhere in Typst, stay as they are
  // inside a string literal.
  EXPECT_EQ(typst_body::quoted("é — ✓ #[x]"), "\"é — ✓ #[x]\"");
  EXPECT_EQ(typst_body::quoted("\x1b"), "\"\\u{1b}\"");

  // The span's values stand in the order text, bold, italic, code, strike, link, so this one is
  // bold code.
  Span code_in_bold{"x", true, false, true, false, std::nullopt};
  EXPECT_EQ(typst_body::inline_markup({code_in_bold}), "#strong[#raw(\"x\")]");
  // All three marks at once fix the nesting: link outermost, then strike, emph and strong around
  // the literal. The quotation marks in the target must be escaped as well.
  Span everything{"t", true, true, false, true, "https://example.com/\"q\""};
  EXPECT_EQ(typst_body::inline_markup({typst_span("a "), everything}),
            "#text(\"a \")#link(\"https://example.com/\\\"q\\\"\")[#strike[#emph[#strong[#text(\"t\")]]]]");
}

// Each list level adds 12pt, so the nested item sits at 24pt. In the code case the two backslashes
// of the Markdown become four in the Typst literal, the last line feed is kept and the language
// name is dropped.
TEST(TypstBody, BlocksFromMarkdown) {
  struct Case {
    std::string_view markdown, typst;
  } cases[] = {
      {"Hello", "#block(inset: (left: 0pt))[#text(\"Hello\")]\n\n"},
      {"- a\n  - b", "#block(inset: (left: 12pt))[#text(\"•  \")#text(\"a\")]\n\n"
                     "#block(inset: (left: 24pt))[#text(\"•  \")#text(\"b\")]\n\n"},
      {"7. seven", "#block(inset: (left: 12pt))[#text(\"7.  \")#text(\"seven\")]\n\n"},
      {"## Two *it*", "#heading(level: 2)[#text(\"Two \")#emph[#text(\"it\")]]\n\n"},
      {"```c\nint x = \"\\\\\";\n```", "#raw(\"int x = \\\"\\\\\\\\\\\";\\n\", block: true)\n\n"},
      {"***", "#line(length: 100%, stroke: 0.5pt + gray)\n\n"},
      {"::: notes\nSay hello\n:::", "#block(inset: 6pt, fill: rgb(\"f7f3ec\"))[#strong[Notes: ]#text(\"Say hello\")]\n\n"},
      {"a // b /* c", "#block(inset: (left: 0pt))[#text(\"a // b /* c\")]\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(typst_of(c.markdown), c.typst) << c.markdown;
}

TEST(TypstBody, TableHeaderIsAPlainStrongFirstRow) {
  Document d;
  Block table = typst_block("table");
  // The second row has one cell fewer than the first, so the expected markup ends that row with an
  // empty `[]`.
  table.rows = {{{typst_span("A")}, {typst_span("B")}}, {{typst_span("1")}}};
  d.blocks.push_back(table);
  EXPECT_EQ(typst_body(d),
            "#table(columns: (1fr,1fr,), inset: 6pt, stroke: 0.5pt + rgb(\"c8ced8\"),\n"
            "[#strong[#text(\"A\")]],[#strong[#text(\"B\")]],\n"
            "[#text(\"1\")],[],\n"
            ")\n\n");
  EXPECT_EQ(typst_body(d)->find("table.header"), std::string::npos);

  // The same layout reached through the parser: a bold body cell gets `#strong` from its run, just
  // as header cells get it from the table writer.
  EXPECT_EQ(typst_of("| x | y |\n|---|---|\n| 1 | **2** |"),
            "#table(columns: (1fr,1fr,), inset: 6pt, stroke: 0.5pt + rgb(\"c8ced8\"),\n"
            "[#strong[#text(\"x\")]],[#strong[#text(\"y\")]],\n"
            "[#text(\"1\")],[#strong[#text(\"2\")]],\n"
            ")\n\n");
}

TEST(PdfSource, PreambleFromTheLook) {
  testkit::TempDir dir;
  Look look = Look::defaults();
  // The title's "# " becomes a Typst heading, while the asterisks in the subtitle are escaped and
  // stay visible as text.
  auto plain = clientfiles::pdf_source(look, "# Report", "For *you*", "Hello", dir / "work");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain,
            "#set page(margin: 2.4cm, numbering: \"1\")\n"
            "#set text(font: \"Helvetica Neue\", size: 10.5pt)\n"
            "#set par(justify: false, leading: 0.7em)\n"
            "#align(left)[#text(22pt, weight: \"bold\")[= Report] \\\n"
            "#text(12pt, fill: gray)[For \\*you\\*]]\n"
            "#v(1em)\n"
            "#block(inset: (left: 0pt))[#text(\"Hello\")]\n\n");
  // Without a logo there is nothing to store, so the work folder is not even created.
  EXPECT_FALSE(fs::exists(dir / "work"));

  look.page_mm = std::array<std::uint32_t, 2>{210, 297};
  look.margins_mm = std::array<std::uint32_t, 4>{20, 15, 20, 15};
  look.heading_font = "Georgia \"Pro\"";
  look.body_pt = 11.0f;
  // These bytes are no real image; the test needs only that the decoded bytes reach logo.png
  // unchanged.
  look.logo = hash::base64("\x89PNG logo");
  auto full = clientfiles::pdf_source(look, "a // b", "", "", dir / "work");
  ASSERT_TRUE(full) << full.error();
  // The heading font adds a rule of its own, with its quotation marks escaped. An empty subtitle
  // still leaves its empty `#text` in place, and an empty body adds nothing after the gap.
  EXPECT_EQ(*full,
            "#set page(width: 210mm, height: 297mm, header: align(right, image(\"logo.png\", height: 1cm)), "
            "margin: (top: 20mm, right: 15mm, bottom: 20mm, left: 15mm), numbering: \"1\")\n"
            "#set text(font: \"Helvetica Neue\", size: 11pt)\n"
            "#show heading: set text(font: \"Georgia \\\"Pro\\\"\")\n"
            "#set par(justify: false, leading: 0.7em)\n"
            "#align(left)[#text(22pt, weight: \"bold\")[a \\/\\/ b] \\\n"
            "#text(12pt, fill: gray)[]]\n"
            "#v(1em)\n");
  EXPECT_EQ(testkit::read_file(dir / "work" / "logo.png"), "\x89PNG logo");

  // 10.25 has an exact binary form, so the size is expected with both decimals, whereas 11.0 above
  // prints as 11pt.
  look.body_pt = 10.25f;
  // A logo that cannot be decoded is left out without an error: the source is still made, has no
  // header and creates no folder.
  look.logo = "not base64";
  auto no_logo = clientfiles::pdf_source(look, "", "", "", dir / "other");
  ASSERT_TRUE(no_logo);
  EXPECT_EQ(no_logo->find("header:"), std::string::npos);
  EXPECT_NE(no_logo->find("size: 10.25pt)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(PdfSource, Failures) {
  testkit::TempDir dir;
  // One byte past a million is refused with the shared message for text that is too long.
  auto too_long = clientfiles::pdf_source(Look::defaults(), "", "", std::string(1'000'001, 'a'), dir / "w");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), kTextTooLong);

  Look look = Look::defaults();
  look.logo = hash::base64("png");
  // A plain file stands where a parent folder is needed, so the work folder cannot be made. The
  // look needs a logo that decodes, as nothing would be written otherwise.
  testkit::write_file(dir / "file", "");
  auto unwritable = clientfiles::pdf_source(look, "", "", "", dir / "file" / "work");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with((dir / "file" / "work").string() + ": ")) << unwritable.error();
}

}  // namespace
}  // namespace noxel_core::office_export
