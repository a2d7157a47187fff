// The deck's layout script, run for real in the bounded engine: slides, titles, wrapping, tables,
// notes, the look, the limits, and the file that reaches the disk.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "documents/deck.hpp"
#include "process/helper.hpp"
#include "sources/office_zip.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::office_export {
namespace {

namespace fs = std::filesystem;

// Every document made here carries the same title and subtitle, so tests count on "Quarterly
// report" and "For the board" heading the first slide, ahead of whatever the body adds.
Document layout_doc(std::string_view body, Look look = Look::defaults()) {
  auto parsed = parse("Quarterly report", "For the board", body);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used in a
  // function that returns a Document. A parse failure is recorded here and the test goes on with
  // an empty Document.
  EXPECT_TRUE(parsed) << parsed.error();
  Document d = parsed ? *parsed : Document{};
  d.look = std::move(look);
  return d;
}

// A clock that never moves: the layout tests check what the script lays out, not how fast this
// machine runs it, so the run's time limit never cuts them short (the limit has tests of its own).
EngineClock layout_frozen_clock() {
  const auto start = std::chrono::steady_clock::now();
  // render_deck takes its deadline from this same clock, so its test `clock() > deadline` compares
  // the start with the start plus the limit and never holds.
  return [start] { return start; };
}

// Every part of the deck by name, or the failure's sentence.
Result<std::map<std::string, std::string>> layout_parts(const Document& document) {
  DeckRun run;
  run.layout_script = deck_layout_script();
  run.clock = layout_frozen_clock();
  // Goes through render_deck rather than deck, so nothing is written to disk and the archive is
  // examined straight from memory.
  auto bytes = render_deck(document_json(document), run);
  if (!bytes) return std::unexpected(bytes.error());
  // The archive is opened over a view of `bytes`, which stays in scope until the parts have been
  // copied into the map.
  auto zip = office::Zip::open(std::string_view(*bytes));
  if (!zip) return std::unexpected(zip.error());
  std::map<std::string, std::string> parts;
  for (const std::string& name : zip->names()) {
    auto data = zip->bytes(name);
    // Two layers are tested: the Result for an error and the optional inside it for missing data.
    // Either one ends the reading, so a map that comes back holds all the names the archive
    // listed.
    if (!data || !*data) return fail("unreadable part " + name);
    parts[name] = **data;
  }
  return parts;
}

// Turns the five predefined XML entities back into characters in a single pass. Output is not
// scanned again, so "&amp;lt;" gives "&lt;" and not "<".
std::string layout_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (auto [entity, ch] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out.push_back(ch);
        // The loop's own ++i supplies the last step: for "&lt;" this adds 3 and the loop adds 1,
        // which lands just behind the semicolon.
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    // An ampersand that starts none of the five, such as that of a numeric reference, is kept as
    // it stands, and the characters after it follow unchanged.
    if (!known) out.push_back('&');
  }
  return out;
}

// The value of attribute `name` in the first element `tag` inside `xml`; empty when absent.
std::string layout_attribute(std::string_view xml, std::string_view tag, std::string_view name) {
  // The space after the tag keeps "a:ext" from matching a longer tag such as "a:extLst". It also
  // means that an element without attributes is passed over.
  const std::size_t at = xml.find("<" + std::string(tag) + " ");
  if (at == std::string_view::npos) return "";
  const std::string_view element = xml.substr(at, xml.find('>', at) - at);
  // The leading space makes the name match whole: asking for "x" must not find the end of "cx".
  const std::size_t key = element.find(" " + std::string(name) + "=\"");
  if (key == std::string_view::npos) return "";
  // The 3 covers the space, the equals sign and the opening quote. For "cx" the value starts 5
  // characters after `key`. The value is returned still escaped.
  const std::size_t begin = key + name.size() + 3;
  return std::string(element.substr(begin, element.find('"', begin) - begin));
}

// The text of a piece of DrawingML: its paragraphs joined by line feeds.
std::string layout_text(std::string_view xml) {
  std::string out;
  // A flag rather than a test for empty `out`: when the first paragraph is empty, the second must
  // still be preceded by its line feed, or the empty line would vanish.
  bool first = true;
  for (std::size_t p = xml.find("<a:p>"); p != std::string_view::npos; p = xml.find("<a:p>", p + 1)) {
    const std::size_t end = xml.find("</a:p>", p);
    const std::string_view paragraph = xml.substr(p, end - p);
    if (!first) out.push_back('\n');
    first = false;
    for (std::size_t t = paragraph.find("<a:t>"); t != std::string_view::npos; t = paragraph.find("<a:t>", t + 1)) {
      const std::size_t close = paragraph.find("</a:t>", t);
      // 5 is the length of "<a:t>". In "<a:t>ab</a:t>" the closing tag is at 7, so the piece is 7
      // - 0 - 5 = 2 characters long. Runs of one paragraph are joined with nothing between them.
      out += layout_unescape(paragraph.substr(t + 5, close - t - 5));
    }
  }
  return out;
}

// One drawn object cut out of a slide's XML. It owns a copy of its piece, so it can outlive the
// slide text, and its accessors search that piece anew on each call.
struct LayoutShape {
  std::string kind;  // "sp", "graphicFrame" or "pic"
  std::string name;
  std::string xml;
  std::string text() const { return layout_text(xml); }
  // Positions and sizes are in EMU, taken from the first a:off or a:ext in the piece. std::stoll
  // throws on the empty text that layout_attribute gives for an absent attribute, so ask only
  // shapes that carry their own position.
  std::int64_t x() const { return std::stoll(layout_attribute(xml, "a:off", "x")); }
  std::int64_t y() const { return std::stoll(layout_attribute(xml, "a:off", "y")); }
  std::int64_t w() const { return std::stoll(layout_attribute(xml, "a:ext", "cx")); }
  std::int64_t h() const { return std::stoll(layout_attribute(xml, "a:ext", "cy")); }
  // A table's cells, row by row.
  std::vector<std::vector<std::string>> cells() const {
    std::vector<std::vector<std::string>> rows;
    // Rows are matched with a trailing space because they carry attributes, while cells are
    // matched as the bare "<a:tc>", which also keeps "<a:tcPr" out. A cell tag with attributes
    // would not be counted.
    for (std::size_t r = xml.find("<a:tr "); r != std::string::npos; r = xml.find("<a:tr ", r + 1)) {
      const std::string_view row = std::string_view(xml).substr(r, xml.find("</a:tr>", r) - r);
      rows.emplace_back();
      for (std::size_t c = row.find("<a:tc>"); c != std::string_view::npos; c = row.find("<a:tc>", c + 1))
        rows.back().push_back(layout_text(row.substr(c, row.find("</a:tc>", c) - c)));
    }
    return rows;
  }
};

// The shapes of one slide (or layout) in drawing order.
std::vector<LayoutShape> layout_shapes(std::string_view xml) {
  std::vector<LayoutShape> shapes;
  std::size_t at = 0;
  for (;;) {
    // npos is the largest value of its type, so a kind that isn't found never wins the comparison
    // below, and `best` is still npos once no shape of the three kinds is left.
    std::size_t best = std::string_view::npos;
    std::string kind;
    for (std::string_view k : {"sp", "graphicFrame", "pic"}) {
      // The closing bracket is part of the search: "<p:sp>" must not match "<p:spPr>" or
      // "<p:spTree>".
      const std::size_t found = xml.find("<p:" + std::string(k) + ">", at);
      if (found < best) {
        best = found;
        kind = k;
      }
    }
    if (best == std::string_view::npos) break;
    const std::string close = "</p:" + kind + ">";
    const std::size_t end = xml.find(close, best) + close.size();
    LayoutShape shape{kind, layout_attribute(xml.substr(best, end - best), "p:cNvPr", "name"),
                      std::string(xml.substr(best, end - best))};
    // Names are escaped in the XML. They are unescaped here once, so the lookups by name can
    // compare plain text.
    shape.name = layout_unescape(shape.name);
    shapes.push_back(std::move(shape));
    // Continuing behind the closing tag keeps the shapes in document order and keeps the search
    // from entering a piece already taken.
    at = end;
  }
  return shapes;
}

// The slides in their order in the deck.
std::vector<std::string> layout_slides(const std::map<std::string, std::string>& parts) {
  std::vector<std::string> slides;
  // Counts up instead of walking the map, whose keys are sorted as text and would put slide10
  // before slide2. The count ends at the first number that is missing.
  for (int n = 1; parts.contains("ppt/slides/slide" + std::to_string(n) + ".xml"); ++n)
    slides.push_back(parts.at("ppt/slides/slide" + std::to_string(n) + ".xml"));
  return slides;
}

// Gives the first shape of that name, or null. The pointer leads into the caller's vector, so that
// vector must be a named variable that outlives it, not a temporary.
const LayoutShape* layout_named(const std::vector<LayoutShape>& shapes, std::string_view name) {
  for (const auto& s : shapes)
    if (s.name == name) return &s;
  return nullptr;
}

std::string layout_title(std::string_view slide) {
  const auto shapes = layout_shapes(slide);
  const LayoutShape* title = layout_named(shapes, "Slide title");
  return title ? title->text() : "<no title>";
}

// The content shapes of a slide: everything but its title and page number.
std::vector<LayoutShape> layout_content(std::string_view slide) {
  // The subtitle isn't filtered out, so on the first slide index 0 is "For the board" and the body
  // text starts at index 1.
  std::vector<LayoutShape> out;
  for (auto& s : layout_shapes(slide))
    if (s.name != "Slide title" && s.name != "Page number") out.push_back(std::move(s));
  return out;
}

std::size_t layout_count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

constexpr std::int64_t kEmuPerInch = 914'400;

// Adding a half before the cut rounds to the nearest unit, since a product such as 7.1 * 914400
// may come out a hair below the whole number 6492240. This works for lengths that are not
// negative, which is all the tests use.
std::int64_t layout_emu(double inches) { return static_cast<std::int64_t>(inches * kEmuPerInch + 0.5); }

// Repeats a whole piece, where std::string(n, c) could repeat only one byte: "中" is three bytes in
// UTF-8.
std::string layout_repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DeckLayout, EmptyDocumentIsOneTitleSlideWithItsNumber) {
  testkit::TempDir dir;
  ASSERT_TRUE(deck(layout_doc(""), dir / "deck.pptx"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "deck.pptx").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The bytes are read before the second attempt, so the later comparison shows that the failed
  // deck left the file untouched.
  const std::string bytes = testkit::read_file(dir / "deck.pptx");
  // Never over anything: a second deck at the same path fails and leaves the first one whole.
  auto again = deck(layout_doc("Other words."), dir / "deck.pptx");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kCannotCreate);
  EXPECT_EQ(testkit::read_file(dir / "deck.pptx"), bytes);
  auto zip = office::Zip::open(std::string_view(bytes));
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_TRUE(zip->has("ppt/slides/slide1.xml"));
  EXPECT_FALSE(zip->has("ppt/slides/slide2.xml"));
  for (const auto& entry : zip->entries()) {  // every part DEFLATE-compressed (folders have no data)
    if (!entry.name.ends_with("/")) {
      EXPECT_EQ(entry.method, 8) << entry.name;
    }
  }
  const std::string slide = **zip->text("ppt/slides/slide1.xml");
  const auto shapes = layout_shapes(slide);
  // ASSERT rather than EXPECT, because the checks below index the first three shapes.
  ASSERT_EQ(shapes.size(), 3u) << slide;
  EXPECT_EQ(shapes[0].name, "Slide title");
  EXPECT_EQ(shapes[0].text(), "Quarterly report");
  EXPECT_NE(shapes[0].xml.find("<p:ph"), std::string::npos);  // it is the master's title placeholder
  EXPECT_EQ(shapes[1].text(), "For the board");
  EXPECT_EQ(shapes[1].y(), layout_emu(2.25));
  EXPECT_EQ(shapes[2].name, "Page number");
  EXPECT_EQ(shapes[2].text(), "1");
  EXPECT_EQ(shapes[2].x(), layout_emu(12));
  EXPECT_EQ(shapes[2].y(), layout_emu(7.1));
  // Font sizes in DrawingML are hundredths of a point, so 1000 is 10 pt.
  EXPECT_NE(shapes[2].xml.find("sz=\"1000\""), std::string::npos);
  EXPECT_NE(shapes[2].xml.find("666666"), std::string::npos);

  const std::string presentation = **zip->text("ppt/presentation.xml");
  // In inches this is 12192000 / 914400 = 13.33 wide and 6858000 / 914400 = 7.5 high, so a page
  // number at 7.1 lies near the bottom edge.
  EXPECT_NE(presentation.find("cx=\"12192000\" cy=\"6858000\""), std::string::npos);  // the wide layout
  const std::string core = **zip->text("docProps/core.xml");
  for (std::string_view piece : {"Quarterly report", "For the board", "Fernhive"})
    EXPECT_NE(core.find(piece), std::string::npos) << piece;
}

TEST(DeckLayout, HeadingsOpenSlidesAndTextContinuesUnderTheSectionTitle) {
  std::string body = "Opening words.\n\n## Findings\n\n### Detail\n\n";
  for (int i = 0; i < 24; ++i) body += "Finding number " + std::to_string(i) + ".\n\n";
  body += "# Next steps\n\n";
  // Twelve steps would end at 1.5 + 12 * 0.49 - 0.13 = 7.25 inches, past 6.8, so the last of them
  // must move to a continued slide.
  for (int i = 0; i < 12; ++i) body += "Step " + std::to_string(i) + ".\n\n";
  auto parts = layout_parts(layout_doc(body));
  ASSERT_TRUE(parts) << parts.error();
  const auto slides = layout_slides(*parts);
  std::vector<std::string> titles;
  for (const auto& s : slides) titles.push_back(layout_title(s));
  // Both "#" and "##" open a slide, while "###" does not: "Detail" is missing from the titles. The
  // first continuation is numbered 2, as the section's second slide.
  EXPECT_EQ(titles, (std::vector<std::string>{"Quarterly report", "Findings", "Findings (continued 2)",
                                              "Findings (continued 3)", "Next steps", "Next steps (continued 2)"}));

  // Text before the first section heading sits on the first slide, below the subtitle.
  const auto first = layout_content(slides[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].text(), "Opening words.");
  EXPECT_EQ(first[1].y(), layout_emu(3.6));
  EXPECT_EQ(first[1].x(), layout_emu(0.7));
  EXPECT_NE(first[1].xml.find("sz=\"1900\""), std::string::npos);

  // A deeper heading is a bold 21 pt line; lines follow each other at their height plus the gap.
  const auto second = layout_content(slides[1]);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[0].text(), "Detail");
  EXPECT_EQ(second[0].y(), layout_emu(1.5));
  EXPECT_EQ(second[0].h(), layout_emu(0.42));
  EXPECT_NE(second[0].xml.find("sz=\"2100\" b=\"1\""), std::string::npos);
  // This gives 2.05 inches for the first line under the heading. The next one adds a text line of
  // 0.36 and the gap again, which gives 2.54.
  EXPECT_EQ(second[1].y(), layout_emu(1.5 + 0.42 + 0.13));
  EXPECT_EQ(second[2].y(), layout_emu(1.5 + 0.42 + 0.13 + 0.36 + 0.13));
  for (const auto& shape : second) EXPECT_LE(shape.y() + shape.h(), layout_emu(6.8)) << shape.text();

  // Every slide carries its own position.
  for (std::size_t i = 0; i < slides.size(); ++i) {
    // Kept in a variable because `number` points into it.
    const auto shapes = layout_shapes(slides[i]);
    const LayoutShape* number = layout_named(shapes, "Page number");
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->text(), std::to_string(i + 1));
  }
}

// Each case is the body of one section and the lines it must be cut into. Ordinary letters fill a
// line at 72, CJK characters count double (36 to a line), and code lines hold 85.
TEST(DeckLayout, LinesWrapByTheirWidthWithoutLosingText) {
  struct WrapCase {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  };
  const WrapCase cases[] = {
      {"a word that does not fit moves down", std::string(60, 'a') + " " + std::string(30, 'b'),
       {std::string(60, 'a') + " ", std::string(30, 'b')}},
      {"a word longer than a line is cut", std::string(150, 'c'),
       {std::string(72, 'c'), std::string(72, 'c'), std::string(6, 'c')}},
      {"wide letters", std::string(43, 'M'), {std::string(42, 'M'), "M"}},
      {"CJK counts two", layout_repeat("中", 37), {layout_repeat("中", 36), "中"}},
      {"hard break", "one  \ntwo", {"one", "two"}},
      {"list marker", "- item", {"•  item"}},
      {"code keeps empty lines and is wider", "```\nx\n\n" + std::string(86, 'd') + "\n```",
       {"x", "", std::string(85, 'd'), "d"}},
      {"marks are kept across a cut", "**" + std::string(80, 'e') + "**", {std::string(72, 'e'), std::string(8, 'e')}},
  };
  for (const auto& c : cases) {
    auto parts = layout_parts(layout_doc("## Wrap\n\n" + c.body));
    ASSERT_TRUE(parts) << c.name << ": " << parts.error();
    // Index 1 is the second slide, the one "## Wrap" opens, as index 0 is the title slide. at()
    // throws if that slide was not made.
    const auto content = layout_content(layout_slides(*parts).at(1));
    std::vector<std::string> lines;
    // A wrapped line is a shape of its own, so the list of shape texts is the list of lines.
    for (const auto& shape : content) lines.push_back(shape.text());
    EXPECT_EQ(lines, c.lines) << c.name;
  }

  // One body with four lines to look at: the two halves of the bold word (72 and 8 letters), the
  // code line, and the list item inside a quote.
  auto parts = layout_parts(layout_doc("## Wrap\n\n**" + std::string(80, 'e') + "**\n\n```\ncode\n```\n\n"
                                       "> - [quoted](https://example.com/q)"));
  ASSERT_TRUE(parts) << parts.error();
  const std::string slide = layout_slides(*parts).at(1);
  const auto content = layout_content(slide);
  ASSERT_EQ(content.size(), 4u);
  // Exactly one bold mark in each half shows that the cut closed the style on the first line and
  // took it up again on the second.
  for (int i : {0, 1}) EXPECT_EQ(layout_count(content[i].xml, " b=\"1\""), 1u) << i;
  EXPECT_NE(content[2].xml.find("typeface=\"Menlo\""), std::string::npos);
  EXPECT_NE(content[2].xml.find("sz=\"1400\""), std::string::npos);
  EXPECT_EQ(content[2].h(), layout_emu(0.3));
  // An indented item with a link: moved right by its depth, the link in the accent colour, underlined.
  EXPECT_EQ(content[3].text(), "•  quoted");
  // The quote and the list make a depth of 2, so the item starts at 0.7 + 0.34 = 1.04 inches. Its
  // width shrinks by the same 0.34, which leaves the right edge at 12.5.
  EXPECT_EQ(content[3].x(), layout_emu(0.7 + 2 * 0.17));
  EXPECT_EQ(content[3].w(), layout_emu(11.8 - 2 * 0.17));
  EXPECT_NE(content[3].xml.find("u=\"sng\""), std::string::npos);
  EXPECT_NE(content[3].xml.find("<a:srgbClr val=\"3347E0\"/>"), std::string::npos);
  EXPECT_NE(content[3].xml.find("<a:hlinkClick r:id="), std::string::npos);
  // The shape holds only a relationship id. The address itself is in the slide's .rels part, so
  // the link is whole only when both are there.
  EXPECT_NE(parts->at("ppt/slides/_rels/slide2.xml.rels").find("Target=\"https://example.com/q\""), std::string::npos);
}

TEST(DeckLayout, WideTablesSplitByColumnsAndRepeatTheirHeader) {
  // Eight columns are two more than one table takes: the split is six columns on one slide and the
  // remaining two on a continued one.
  std::string table = "| H1 | H2 | H3 | H4 | H5 | H6 | H7 | H8 |\n|---|---|---|---|---|---|---|---|\n";
  table += "| a1 | a2 | a3 | a4 | a5 | a6 | a7 | [a8](https://example.com/8) |\n";
  table += "| b1 | b2 | b3 | b4 | b5 | b6 | b7 | b8 |\n";
  auto parts = layout_parts(layout_doc("## Figures\n\n" + table + "\n## Header only\n\n| Lonely |\n|---|\n"));
  ASSERT_TRUE(parts) << parts.error();
  const auto slides = layout_slides(*parts);
  ASSERT_EQ(slides.size(), 4u);
  EXPECT_EQ(layout_title(slides[1]), "Figures");
  EXPECT_EQ(layout_title(slides[2]), "Figures (continued 2)");
  EXPECT_EQ(layout_title(slides[3]), "Header only");

  using Rows = std::vector<std::vector<std::string>>;
  // Returns the tables by value, moved out of the temporary list, so `first` and `second` stay
  // valid on their own.
  auto tables_of = [](const std::string& slide) {
    std::vector<LayoutShape> out;
    for (auto& s : layout_shapes(slide))
      if (s.kind == "graphicFrame") out.push_back(std::move(s));
    return out;
  };
  const auto first = tables_of(slides[1]);
  ASSERT_EQ(first.size(), 2u);  // one table per body row, each under its own copy of the header
  EXPECT_EQ(first[0].cells(), (Rows{{"H1", "H2", "H3", "H4", "H5", "H6"}, {"a1", "a2", "a3", "a4", "a5", "a6"}}));
  EXPECT_EQ(first[1].cells(), (Rows{{"H1", "H2", "H3", "H4", "H5", "H6"}, {"b1", "b2", "b3", "b4", "b5", "b6"}}));
  EXPECT_EQ(first[0].x(), layout_emu(0.75));
  EXPECT_EQ(first[0].y(), layout_emu(1.5));
  EXPECT_EQ(first[0].w(), layout_emu(11.7));
  EXPECT_EQ(first[0].h(), layout_emu(0.9));
  // The second table starts where the first one ends plus a gap of 0.15 inch: 1.5 + 0.9 + 0.15 =
  // 2.55.
  EXPECT_EQ(first[1].y(), layout_emu(1.5 + 0.9 + 0.15));
  // The full width is shared equally: 11.7 / 6 = 1.95 inches, or 1783080 EMU for each column.
  EXPECT_EQ(layout_count(first[0].xml, "<a:gridCol w=\"" + std::to_string(layout_emu(11.7 / 6)) + "\"/>"), 6u);
  const auto second = tables_of(slides[2]);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].cells(), (Rows{{"H7", "H8"}, {"a7", "a8"}}));
  EXPECT_EQ(second[1].cells(), (Rows{{"H7", "H8"}, {"b7", "b8"}}));
  // Column 8 is drawn on the third slide, so its link must be registered in that slide's
  // relationships and not in those of the slide where the table began.
  EXPECT_NE(parts->at("ppt/slides/_rels/slide3.xml.rels").find("https://example.com/8"), std::string::npos);
  const auto lonely = tables_of(slides[3]);
  ASSERT_EQ(lonely.size(), 1u);
  // A table with no body rows is still drawn, with one empty body row under its header.
  EXPECT_EQ(lonely[0].cells(), (Rows{{"Lonely"}, {""}}));

  // Header cells are bold on the header fill, body cells plain on white, all with the thin border.
  const std::string& xml = first[0].xml;
  // The search starts one past the first row's tag and so finds the second row. Everything before
  // it, the table's properties included, counts as the header part, and the rest is the body row.
  const std::size_t body_row = xml.find("<a:tr ", xml.find("<a:tr ") + 1);
  const std::string header_xml = xml.substr(0, body_row), body_xml = xml.substr(body_row);
  EXPECT_EQ(layout_count(header_xml, "<a:srgbClr val=\"E7EBFF\"/>"), 6u);
  EXPECT_EQ(layout_count(header_xml, " b=\"1\""), 6u);
  EXPECT_EQ(layout_count(body_xml, "<a:srgbClr val=\"FFFFFF\"/>"), 6u);
  EXPECT_EQ(layout_count(body_xml, " b=\"1\""), 0u);
  // 7620 EMU is 0.6 pt, at 12700 to the point. The margin checked below, 54864, is 0.06 inch.
  EXPECT_NE(xml.find("<a:lnL w=\"7620\""), std::string::npos);
  EXPECT_NE(xml.find("C8CED8"), std::string::npos);
  EXPECT_NE(xml.find("marL=\"54864\""), std::string::npos);

  // Every table on every slide marks its first row as the header row.
  std::size_t tables = 0;
  // The counts are compared slide by slide, so a table without the mark can't be hidden by another
  // slide. The total of 2 + 2 + 1 = 5 keeps the loop from passing on slides that hold no table at
  // all.
  for (const auto& slide : slides) {
    tables += layout_count(slide, "<a:tbl>");
    EXPECT_EQ(layout_count(slide, "<a:tbl>"), layout_count(slide, "<a:tblPr firstRow=\"1\"/>"));
    EXPECT_EQ(layout_count(slide, "<a:tblPr/>"), 0u);
  }
  EXPECT_EQ(tables, 5u);
}

TEST(DeckLayout, LongCellsAreDrawnInPiecesOfSevenLines) {
  // A cell of nine lines, set through the model (Markdown cells hold no line breaks).
  Document d = layout_doc("## Tall\n\n| Head | Other |\n|---|---|\n| x | y |\n");
  // The heading is block 0 and the table block 1, and the line that sets the cell depends on this
  // order. Row 0 of the table is its header, so the cell being set is the "x".
  ASSERT_EQ(d.blocks.size(), 2u);
  Span cell;
  for (int i = 1; i <= 9; ++i) cell.text += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  d.blocks[1].rows[1][0] = {cell};
  auto parts = layout_parts(d);
  ASSERT_TRUE(parts) << parts.error();
  std::vector<LayoutShape> tables;
  for (auto& s : layout_shapes(layout_slides(*parts).at(1)))
    if (s.kind == "graphicFrame") tables.push_back(std::move(s));
  ASSERT_EQ(tables.size(), 2u);
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(tables[0].cells(), (Rows{{"Head", "Other"}, {"line1\nline2\nline3\nline4\nline5\nline6\nline7", "y"}}));
  // The nine lines split into 7 and 2. The short neighbour "y" appears only in the first piece and
  // leaves an empty cell in the second.
  EXPECT_EQ(tables[1].cells(), (Rows{{"Head", "Other"}, {"line8\nline9", ""}}));
  // A table's height is 0.3 inch for each line of its header and of its tallest body cell, plus
  // 0.3: here 2.7 inches, and 1.2 for the second piece.
  EXPECT_EQ(tables[0].h(), layout_emu((1 + 7) * 0.3 + 0.3));
  EXPECT_EQ(tables[1].h(), layout_emu((1 + 2) * 0.3 + 0.3));
}

TEST(DeckLayout, LimitsFailTheDeckAndLeaveNoFile) {
  std::string headings;
  // 249 headings plus the title slide make exactly 250 slides, the last count that is allowed.
  for (int i = 0; i < 249; ++i) headings += "## Part " + std::to_string(i) + "\n\n";
  struct LimitCase {
    const char* name;
    Document document;
    // Without a value the deck must succeed; otherwise this is the exact sentence it must fail
    // with.
    std::optional<std::string_view> error;
  };
  // The line breaks are set through the model. This document has no heading, so the table is block
  // 0.
  auto header_lines = [](int n) {
    Document d = layout_doc("| H |\n|---|\n| x |\n");
    Span header;
    for (int i = 0; i < n; ++i) header.text += (i ? "\n" : "") + std::string("h");
    d.blocks[0].rows[0][0] = {header};
    return d;
  };
  const LimitCase cases[] = {
      {"250 slides", layout_doc(headings), std::nullopt},
      // Each limit says which it is, so the person knows what to change.
      {"251 slides", layout_doc(headings + "## One too many\n"), kDeckTooManySlides},
      {"8-line header", header_lines(8), std::nullopt},
      {"9-line header", header_lines(9), kDeckHeadersTooLong},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    // Each case gets its own file name, because saving over an existing file fails and would look
    // like a failure of the limit.
    const fs::path path = dir / (std::string(c.name) + ".pptx");
    auto made = deck(c.document, path, RuntimeLimits{}, layout_frozen_clock());
    if (!c.error) {
      EXPECT_TRUE(made) << c.name << ": " << made.error();
      EXPECT_TRUE(fs::exists(path)) << c.name;
    } else {
      ASSERT_FALSE(made) << c.name;
      // render_deck passes a refusal on only if the script's message equals one of its constants
      // to the letter, and reports anything else as kDeckLayoutFailed. A changed wording in the
      // layout script therefore fails here.
      EXPECT_EQ(made.error(), *c.error) << c.name;
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
  }
  // The loop shows only that this deck is accepted. Rendering it once more and counting shows that
  // no slide was dropped to stay within the limit.
  auto full = layout_parts(layout_doc(headings));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(layout_slides(*full).size(), 250u);
}

TEST(DeckLayout, RenderingPastTheDeadlineLeavesNoFile) {
  // Count the clock readings of one whole deck, then replay it with the clock jumping past the
  // deadline early (while the scripts are evaluated) and late (while the jobs run).
  const Document d = layout_doc("## Numbers\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\nClosing words.\n");
  testkit::TempDir dir;
  // The counter is shared because the clock is copied on its way into the engine: render_deck
  // makes its own copy. A counter held by value would count in a copy the test can't see.
  auto readings = std::make_shared<long>(0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(deck(d, dir / "counted.pptx", RuntimeLimits{}, [readings, start] {
    ++*readings;
    return start;
  }));
  // Makes sure that the late jump, five readings before the end, falls well after the early one at
  // the third reading.
  ASSERT_GT(*readings, 20);
  struct JumpCase {
    long at;
    std::string_view error;
  };
  // The two jumps fail on different paths. In the early case a script evaluation is stopped and
  // render_deck gives up before its loop; in the late case the loop itself sees the deadline
  // passed or the engine interrupted.
  for (const JumpCase c : {JumpCase{3, kDeckScriptFailed}, JumpCase{*readings - 5, kDeckTimedOut}}) {
    auto seen = std::make_shared<long>(0);
    const fs::path path = dir / ("late-" + std::to_string(c.at) + ".pptx");
    auto made = deck(d, path, RuntimeLimits{}, [seen, start, at = c.at] {
      // The comparison is >= so that the clock stays late once it has jumped. 31 seconds is just
      // over the 30 that the timeout message names.
      return ++*seen >= at ? start + std::chrono::seconds(31) : start;
    });
    ASSERT_FALSE(made) << c.at;
    EXPECT_EQ(made.error(), c.error) << c.at;
    EXPECT_FALSE(fs::exists(path)) << c.at;
  }
}

TEST(DeckLayout, TheLookGivesFontsAccentAndLogo) {
  struct LogoCase {
    const char* name;
    std::optional<std::array<std::uint32_t, 2>> px;
    std::optional<std::array<double, 2>> x_and_w;  // in inches; none: no logo
  };
  // The logo is 0.4 inch high with its right edge at 12.98. 400 x 100 pixels give a width of 0.4 *
  // 4 = 1.6 and x = 11.38. 4000 x 100 would give 16, which is capped at 2.5. Without a size, or
  // with a height of zero, there is no ratio to use and no logo is drawn.
  const LogoCase cases[] = {
      {"no size", std::nullopt, std::nullopt},
      {"zero height", std::array<std::uint32_t, 2>{400, 0}, std::nullopt},
      {"wide", std::array<std::uint32_t, 2>{400, 100}, std::array<double, 2>{11.38, 1.6}},
      {"capped", std::array<std::uint32_t, 2>{4000, 100}, std::array<double, 2>{12.98 - 2.5, 2.5}},
  };
  for (const auto& c : cases) {
    Look look = Look::defaults();
    // Only the PNG signature followed by filler, not a picture that could be decoded: the
    // proportions come from logo_px alone.
    look.logo = hash::base64("\x89PNG\r\n\x1a\nfake");
    look.logo_px = c.px;
    auto parts = layout_parts(layout_doc("", look));
    ASSERT_TRUE(parts) << c.name << ": " << parts.error();
    // The logo is looked for in the slide layouts, which slides share, and not on the slides.
    // Pictures are gathered over all layouts, so a second copy on another one would break the
    // count of 1.
    std::vector<LayoutShape> pictures;
    for (const auto& [name, xml] : *parts)
      if (name.starts_with("ppt/slideLayouts/slideLayout") && name.ends_with(".xml"))
        for (auto& s : layout_shapes(xml))
          if (s.kind == "pic") pictures.push_back(std::move(s));
    if (!c.x_and_w) {
      EXPECT_TRUE(pictures.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(pictures.size(), 1u) << c.name;
    EXPECT_EQ(pictures[0].x(), layout_emu((*c.x_and_w)[0])) << c.name;
    EXPECT_EQ(pictures[0].w(), layout_emu((*c.x_and_w)[1])) << c.name;
    EXPECT_EQ(pictures[0].y(), layout_emu(0.15)) << c.name;
    EXPECT_EQ(pictures[0].h(), layout_emu(0.4)) << c.name;
  }

  struct FontCase {
    const char* name;
    Look look;
    std::string title_font, body_font, accent;
  };
  // A default-constructed Look, with nothing set by the test, must still lead to a usable font and
  // accent.
  Look empty;
  Look custom = Look::defaults();
  custom.font = "Georgia";
  custom.heading_font = "Futura";
  custom.accent = "AA2200";
  Look body_only = custom;
  // Without a heading font the titles fall back to the body font, here Georgia.
  body_only.heading_font = std::nullopt;
  Look odd_names = custom;
  // Characters that have a meaning in XML. Left unescaped, they would end the attribute early or
  // break the part, in the slides and in the theme alike.
  odd_names.font = "Gill & \"Sons\"";
  odd_names.heading_font = "<Futura>";
  const FontCase fonts[] = {
      {"empty texts", empty, "Helvetica Neue", "Helvetica Neue", "3347E0"},
      {"custom", custom, "Futura", "Georgia", "AA2200"},
      {"no heading font", body_only, "Georgia", "Georgia", "AA2200"},
      {"names kept as text in the XML", odd_names, "&lt;Futura&gt;", "Gill &amp; &quot;Sons&quot;", "AA2200"},
  };
  for (const auto& c : fonts) {
    auto parts = layout_parts(layout_doc("Body words.", c.look));
    ASSERT_TRUE(parts) << c.name << ": " << parts.error();
    const auto shapes = layout_shapes(layout_slides(*parts).at(0));
    // Title, subtitle, the body line and the page number, in this order, so index 2 below is the
    // body text.
    ASSERT_EQ(shapes.size(), 4u) << c.name;
    EXPECT_NE(shapes[0].xml.find("<a:latin typeface=\"" + c.title_font + "\""), std::string::npos) << c.name;
    EXPECT_NE(shapes[0].xml.find("<a:srgbClr val=\"" + c.accent + "\"/>"), std::string::npos) << c.name;
    EXPECT_NE(shapes[2].xml.find("<a:latin typeface=\"" + c.body_font + "\""), std::string::npos) << c.name;
    const std::string& theme = parts->at("ppt/theme/theme1.xml");
    EXPECT_NE(theme.find("<a:majorFont><a:latin typeface=\"" + c.title_font + "\""), std::string::npos) << c.name;
    EXPECT_NE(theme.find("<a:minorFont><a:latin typeface=\"" + c.body_font + "\""), std::string::npos) << c.name;
  }
}

TEST(DeckLayout, NotesGoToTheSlideThatIsCurrent) {
  // The first note stands before any section heading and so belongs to the title slide. The other
  // two both follow "## Numbers" and share the second slide.
  const std::string body =
      "::: notes\nWelcome everyone\n:::\n\n## Numbers\n\nText.\n\n::: notes\nPoint at the chart\n:::\n\n"
      "::: notes\nThen pause\n:::\n";
  auto parts = layout_parts(layout_doc(body));
  ASSERT_TRUE(parts) << parts.error();
  auto notes_of = [&](int slide) {
    const std::string rels = parts->at("ppt/slides/_rels/slide" + std::to_string(slide) + ".xml.rels");
    const std::size_t at = rels.find("../notesSlides/");
    // The target is relative to the slides folder. Skipping 3 characters drops "../", and the rest
    // up to the closing quote is the path under "ppt/".
    const std::string name = rels.substr(at + 3, rels.find('"', at) - at - 3);
    const auto shapes = layout_shapes(parts->at("ppt/" + name));
    const LayoutShape* body_shape = layout_named(shapes, "Notes Placeholder 2");
    return body_shape ? body_shape->text() : "<none>";
  };
  EXPECT_EQ(notes_of(1), "Welcome everyone");
  // Two notes on one slide stay apart.
  const std::string second = notes_of(2);
  // The break between the two notes may or may not come with a carriage return; either form keeps
  // them apart.
  EXPECT_TRUE(second == "Point at the chart\r\nThen pause" || second == "Point at the chart\nThen pause") << second;
  // Notes are for the speaker: their text must not turn up in the slides' own XML.
  for (const auto& slide : layout_slides(*parts)) EXPECT_EQ(slide.find("Welcome"), std::string::npos);
}

// The deck opens in LibreOffice Impress and its slide texts read back, slide by slide.
TEST(DeckLayout, OpensInLibreOffice) {
  const fs::path soffice = "/usr/bin/soffice";
  if (!fs::exists(soffice))
    GTEST_SKIP() << "LibreOffice (soffice) is not installed (apt-get install libreoffice-impress-nogui)";
  testkit::TempDir dir;
  const Document d = layout_doc(
      "Opening words.\n\n## Results\n\nRevenue grew **12%** in [the quarter](https://example.com/q3).\n\n"
      "- North region\n\n| Region | Sales |\n|---|---|\n| East | 40 |\n\n## Next\n\n```\nrun()\n```\n");
  ASSERT_TRUE(deck(d, dir / "deck.pptx"));
  // The profile and HOME lie in the temporary folder, so the run neither reads nor changes the
  // settings of whoever runs the tests. "fodp" is the flat form of a presentation, a single XML
  // file that can be searched without unpacking.
  auto out = helper::run(soffice,
                         {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                          "fodp", "--outdir", (dir / "out").string(), (dir / "deck.pptx").string()},
                         std::chrono::seconds(900), 1 << 20,
                         {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->success) << out->output;
  const std::string flat = testkit::read_file(dir / "out" / "deck.fodp");
  // The text of each page, its tags dropped.
  std::vector<std::string> pages;
  for (std::size_t at = flat.find("<draw:page "); at != std::string::npos; at = flat.find("<draw:page ", at + 1)) {
    const std::string_view page = std::string_view(flat).substr(at, flat.find("</draw:page>", at) - at);
    std::string text;
    // Copies only what lies outside tags and puts one space where a tag ends, so "East" and "40"
    // from neighbouring cells don't run together. A sentence with bold or linked words is broken
    // up the same way, which is why the expected texts are short pieces.
    bool in_tag = false;
    for (char ch : page) {
      if (ch == '<') in_tag = true;
      if (!in_tag) text.push_back(ch);
      if (ch == '>') {
        if (!text.empty() && text.back() != ' ') text.push_back(' ');
        in_tag = false;
      }
    }
    pages.push_back(layout_unescape(text));
  }
  // Stops here on a wrong count, as the loop below uses the page index to look into `expected`,
  // which has three entries.
  ASSERT_EQ(pages.size(), 3u) << flat.substr(0, 2000);
  const std::vector<std::vector<std::string_view>> expected = {
      {"Quarterly report", "For the board", "Opening words.", "1"},
      {"Results", "Revenue grew", "12%", "the quarter", "•", "North region", "Region", "Sales", "East", "40", "2"},
      {"Next", "run()", "3"},
  };
  for (std::size_t i = 0; i < pages.size(); ++i)
    for (std::string_view piece : expected[i])
      EXPECT_NE(pages[i].find(piece), std::string::npos) << "page " << i + 1 << ": " << piece << "\n" << pages[i];
}

}  // namespace
}  // namespace noxel_core::office_export
