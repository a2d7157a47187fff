/*
 * Exercises the Word reader at two levels. The markup tests hand a body straight to the walk and
 * look at its text and its hidden and white counts. The archive tests zip whole parts and go
 * through read, where the joining of footnotes, the notes, the budget and the missing document
 * part come into play. Small builders nest runs in paragraphs and paragraphs in a body, so each
 * case spells out only the property under test.
 */
#include "sources/office_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/office.hpp"
#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

std::string body_of(const std::string& inner) {
  return "<w:document xmlns:w=\"w\"><w:body>" + inner + "</w:body></w:document>";
}

// A paragraph of one plain run.
std::string para(const std::string& text, const std::string& paragraph_properties = "") {
  return "<w:p>" + paragraph_properties + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// The style comes ahead of the run, as the walk needs it: a run takes its hidden state from the
// paragraph when it opens.
std::string styled(const std::string& style, const std::string& text) {
  return para(text, "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>");
}

// A run with the given run properties.
std::string run(const std::string& properties, const std::string& text) {
  return "<w:r><w:rPr>" + properties + "</w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

struct WordRead {
  std::string text;
  std::uint64_t hidden = 0;
  std::uint64_t white = 0;
};

// word_text adds to its counters and does not reset them, so each call starts from a fresh
// WordRead and the counts cover this markup alone.
WordRead word_of(const std::string& inner, const HiddenStyles& styles = {}) {
  WordRead r;
  r.text = word_text(body_of(inner), r.hidden, r.white, styles);
  return r;
}

Result<DocText> docx(const std::vector<std::pair<std::string, std::string>>& parts) {
  return read("docx", testkit::zip_of(parts));
}

TEST(OfficeWord, HeadingLevelsFromParagraphStyles) {
  // Level 9 is held to six marks. "Heading" has no number and "Heading1Char" has letters after it,
  // so both give plain lines, while letter case and the space at the end of "HEADING 1 " make no
  // difference.
  const struct {
    std::string style;
    std::string line;
  } cases[] = {
      {"Heading2", "## Text\n"},   {"Heading 9", "###### Text\n"}, {"heading 3", "### Text\n"},
      {"Title", "# Text\n"},       {"Heading", "Text\n"},          {"Heading1Char", "Text\n"},
      {"Normal", "Text\n"},        {"HEADING 1 ", "# Text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(word_of(styled(c.style, "Text")).text, c.line) << c.style;
  // The level belongs to one paragraph only.
  EXPECT_EQ(word_of(styled("Heading1", "A") + para("B")).text, "# A\nB\n");
}

TEST(OfficeWord, WhiteTextIsKeptAndCountedPerRun) {
  // The mixed case is deliberate input: six letters F count as white in either case.
  const std::string white = "<w:color w:val=\"FFffFF\"/>";
  // The plain run between them separates two white runs, which count as two although they end up
  // on one line.
  auto two_runs = word_of("<w:p>" + run(white, "one") + run("", " plain ") + run(white, "two") + "</w:p>");
  EXPECT_EQ(two_runs.text, "one plain two\n");
  EXPECT_EQ(two_runs.white, 2u);
  // The counterpart: one run with three text elements counts once.
  auto three_elements = word_of("<w:p><w:r><w:rPr>" + white + "</w:rPr><w:t>a</w:t><w:t>b</w:t><w:t>c</w:t></w:r></w:p>");
  EXPECT_EQ(three_elements.text, "abc\n");
  EXPECT_EQ(three_elements.white, 1u);
  // Only runs with visible characters count; near-white does not.
  EXPECT_EQ(word_of("<w:p>" + run(white, "  ") + run("<w:color w:val=\"FFFFFE\"/>", "x") + "</w:p>").white, 0u);
}

TEST(OfficeWord, HiddenRunsAreDroppedAndCounted) {
  // Sizes are in half points, so 3 is the smallest whole value that stays visible. 4294967296 is
  // one more than 32 bits can hold and "2pt" is no number; neither can be read as a size, so both
  // runs are shown.
  const struct {
    const char* what;
    std::string properties;
    bool hidden;
  } cases[] = {
      {"vanish", "<w:vanish/>", true},
      {"vanish true", "<w:vanish w:val=\"true\"/>", true},
      {"vanish off", "<w:vanish w:val=\"off\"/>", false},
      {"vanish 0", "<w:vanish w:val=\"0\"/>", false},
      {"size 2", "<w:sz w:val=\"2\"/>", true},
      {"size +0", "<w:sz w:val=\"+0\"/>", true},
      {"size 3", "<w:sz w:val=\"3\"/>", false},
      {"size unreadable", "<w:sz w:val=\"2pt\"/>", false},
      {"size past 32 bits", "<w:sz w:val=\"4294967296\"/>", false},
      {"hidden character style", "<w:rStyle w:val=\"Secret\"/>", true},
  };
  // Lower case, as hidden_styles would give it; the run's "Secret" is lowered before the lookup.
  const HiddenStyles styles = {"secret"};
  for (const auto& c : cases) {
    // The second run has no properties, so its text shows that hiding ends with the run. Its
    // leading space survives at the start of the line.
    auto r = word_of("<w:p>" + run(c.properties, "words") + run("", " seen") + "</w:p>", styles);
    EXPECT_EQ(r.text, c.hidden ? " seen\n" : "words seen\n") << c.what;
    EXPECT_EQ(r.hidden, c.hidden ? 1u : 0u) << c.what;
  }
  // A hidden run counts once, however many text elements it has; white space alone is not counted.
  auto r = word_of("<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>a</w:t><w:t>b</w:t></w:r>" + run("<w:vanish/>", " ") +
                   "</w:p>");
  EXPECT_EQ(r.hidden, 1u);
}

TEST(OfficeWord, HiddenParagraphStylesFromTheStylesPart) {
  // The second style switches vanish off. The last w:vanish follows a style that is self-closing
  // and has no id, so it must not be credited to "Shown" or to any other style.
  const HiddenStyles styles = hidden_styles(
      "<w:styles><w:style w:styleId=\"Hidden\"><w:rPr><w:vanish/></w:rPr></w:style>"
      "<w:style w:styleId=\"Shown\"><w:rPr><w:vanish w:val=\"false\"/></w:rPr></w:style>"
      "<w:style/><w:rPr><w:vanish/></w:rPr></w:styles>");
  EXPECT_EQ(styles, (HiddenStyles{"hidden"}));
  // "hidden" finds the style defined as "Hidden", since both sides are lowered. The dropped
  // paragraph leaves no empty line behind.
  auto r = word_of(styled("hidden", "gone") + styled("Shown", "kept") + para("after"), styles);
  EXPECT_EQ(r.text, "kept\nafter\n");
  EXPECT_EQ(r.hidden, 1u);
}

TEST(OfficeWord, BreaksTabsAndEmptyParagraphs) {
  // The break between b and c stays inside the line, the two at the end are trimmed.
  EXPECT_EQ(word_of("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:br/><w:br/></w:r></w:p>").text,
            "a\tb\nc\n");
  // A paragraph that holds only a break is empty once trimmed and writes no line.
  EXPECT_EQ(word_of("<w:p><w:r><w:br/></w:r></w:p>" + para("x")).text, "x\n");
  // A paragraph still open at the end of the part is dropped.
  EXPECT_EQ(word_of(para("kept") + "<w:p><w:r><w:t>open").text, "kept\n");
}

TEST(OfficeWord, TablesAndFallbacks) {
  // The middle cell has a paragraph without text, and the second row has two paragraphs in one
  // cell.
  const std::string row = "<w:tbl><w:tr><w:tc>" + para("a") + "</w:tc><w:tc><w:p/></w:tc><w:tc>" + para("c") +
                          "</w:tc></w:tr><w:tr><w:tc>" + para("p1") + para("p2") + "</w:tc></w:tr></w:tbl>";
  // The empty middle cell keeps its column, which is why two spaces stand between the bars.
  EXPECT_EQ(word_of(para("before") + row + para("after")).text, "before\na |  | c\np1 p2\nafter\n");
  // Rows of empty cells: one empty cell gives no line, two give their separator.
  EXPECT_EQ(word_of("<w:tbl><w:tr><w:tc></w:tc></w:tr><w:tr><w:tc></w:tc><w:tc></w:tc></w:tr></w:tbl>").text,
            " | \n");
  // The fallback's tab is a probe: if it got through, it would follow the choice's break, stop
  // that break from being trimmed, and give "choice\n\t\n".
  const std::string alternate =
      "<w:p><mc:AlternateContent><mc:Choice><w:r><w:t>choice</w:t><w:br/></w:r></mc:Choice>"
      "<mc:Fallback><w:r><w:t>fallback</w:t><w:tab/></w:r><w:p/></mc:Fallback></mc:AlternateContent></w:p>";
  EXPECT_EQ(word_of(alternate).text, "choice\n");
}

TEST(OfficeWord, DocumentWithFootnotesAndNotes) {
  // A separator footnote holds a drawn line and no text, so it must add nothing to the page.
  const std::string separator = "<w:footnote w:type=\"separator\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>";
  const std::string footnotes =
      "<w:footnotes>" + separator + "<w:footnote>" + para("A footnote.") + "</w:footnote></w:footnotes>";
  const std::string white = "<w:color w:val=\"FFFFFF\"/>";
  auto read = docx({{"word/document.xml", body_of(para("Body.") + "<w:p>" + run(white, "w1") + run(white, "w2") +
                                                  run("<w:vanish/>", "h") + "</w:p>")},
                    {"word/footnotes.xml", footnotes},
                    {"word/endnotes.xml", "<w:endnotes>" + para("An endnote.") + "</w:endnotes>"},
                    {"word/comments.xml", "<w:comments/>"}});
  ASSERT_TRUE(read) << read.error();
  // The blank line before "Footnotes" comes from the heading's own leading line break. The endnote
  // follows under the same heading, and "h" is missing from the body but counted in the notes.
  EXPECT_EQ(read->pages, std::vector<std::string>{"Body.\nw1w2\n\nFootnotes\nA footnote.\nAn endnote.\n"});
  EXPECT_EQ(read->notes,
            (std::vector<std::string>{"1 hidden piece of text in the document was left out",
                                      "2 pieces of white text were kept. It may be hidden on a white page",
                                      "The document has comments that were not read"}));

  // Separator footnotes alone add nothing; no styles part is needed.
  auto plain = docx({{"word/document.xml", body_of(para("Only."))}, {"word/footnotes.xml", "<w:footnotes>" + separator + "</w:footnotes>"}});
  ASSERT_TRUE(plain) << plain.error();
  // The footnotes part exists but yields no text, so its heading is not written either.
  EXPECT_EQ(plain->pages, std::vector<std::string>{"Only.\n"});
  EXPECT_TRUE(plain->notes.empty());
}

TEST(OfficeWord, APartStopsPastItsLimit) {
  const std::string table = "<w:tbl><w:tr><w:tc>" + para("cell one") + "</w:tc><w:tc>" + para("cell two") +
                            "</w:tc><w:tc>" + para("cell three") + "</w:tc></w:tr></w:tbl>";
  const struct {
    const char* what;
    std::string inner;
    // Passing the limit means exceeding it: "one\ntwo\n" is exactly 8 bytes and is not cut at 8.
    // In the table row, "cell one" and a separator make 11 of 12 bytes; the text "cell two" brings
    // 19, so the walk stops there and the third cell is never read.
    std::size_t limit;
    std::string text;
    bool cut;
  } cases[] = {
      {"within the limit", para("one") + para("two"), 8, "one\ntwo\n", false},
      // What is pending when the limit is passed is written as it stands.
      {"inside a paragraph", para("one") + para("twotwotwo") + para("three"), 8, "one\ntwotwotwo\n", true},
      {"inside a heading", styled("Heading1", "a long heading") + para("after"), 5, "# a long heading\n", true},
      {"inside a table row", table + para("after"), 12, "cell one | cell two\n", true},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    std::uint64_t white = 0;
    bool cut = false;
    EXPECT_EQ(word_text_within(body_of(c.inner), hidden, white, {}, c.limit, cut), c.text) << c.what;
    EXPECT_EQ(cut, c.cut) << c.what;
  }
}

TEST(OfficeWord, TheDocumentKeepsTheBudget) {
  // The body fills the budget but for a few bytes: the footnotes are cut there.
  const std::string long_line(kDocumentTextBudget - 3, 'x');
  // The first line and its break take all but 2 bytes of the budget, so two of the ten y's fit.
  // The second paragraph is never closed: it is written because the walk stops inside it, unlike
  // one left open at the end of a part.
  auto read = docx({{"word/document.xml", body_of(para(long_line) + "<w:p><w:r><w:t>" + std::string(10, 'y') +
                                                  "</w:t></w:r>")},
                    {"word/footnotes.xml", "<w:footnotes><w:footnote>" + para("note") + "</w:footnote></w:footnotes>"},
                    {"word/comments.xml", "<w:comments/>"}});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->pages.size(), 1u);
  EXPECT_EQ(read->pages[0].size(), kDocumentTextBudget);
  EXPECT_TRUE(read->pages[0].ends_with("x\nyy"));
  // The note about cut text comes last, after the one about comments.
  EXPECT_EQ(read->notes, (std::vector<std::string>{"The document has comments that were not read",
                                                   std::string(kTextCutNote)}));
}

TEST(OfficeWord, NoDocumentPart) {
  // The archive opens and has a Word part, so the refusal is about word/document.xml alone.
  EXPECT_EQ(docx({{"word/styles.xml", "<w:styles/>"}}).error(),
            "this is not a Word document (it has no word/document.xml)");
}

}  // namespace
}  // namespace noxel_core::office
