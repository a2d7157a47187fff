/*
 * Builds documents, either parsed from Markdown-like text or assembled block by block, turns them
 * into Word packages and compares the XML inside with exact fragments. The helpers form one path:
 * a document goes through the writer to bytes, the bytes go back through the Office ZIP reader,
 * and a map of part names to contents comes out for string searches. Because the fragments are
 * literal, attribute order and element order are part of what is checked. Other tests cover the
 * ZIP container, unit conversion, logo decoding and run building on their own. The last two write
 * real files into a temporary directory, and one of these has LibreOffice convert the result to
 * text.
 */
#include "documents/word.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/zip_writer.hpp"
#include "sources/office_zip.hpp"
#include "store/helper.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::office_export {
namespace {

namespace fs = std::filesystem;

// A span holding `text` with no marks and no link.
Span word_span(std::string text) {
  Span s;
  s.text = std::move(text);
  return s;
}

// A block of `kind` with nothing else set.
Block word_block(std::string kind) {
  Block b;
  b.kind = std::move(kind);
  return b;
}

// Every part of the package by name, read back through the Office ZIP reader.
std::map<std::string, std::string> word_package(const Document& document) {
  // Each failure is recorded with EXPECT and then answered with an empty map, because ASSERT
  // cannot be used in a function that returns a value. The caller's own searches then fail as
  // well, instead of dereferencing a missing result.
  auto bytes = word_bytes(document);
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(bytes) << bytes.error();
  if (!bytes) return {};
  std::map<std::string, std::string> parts;
  auto zip = office::Zip::open(std::string_view(*bytes));
  EXPECT_TRUE(zip) << zip.error();
  if (!zip) return {};
  for (const std::string& name : zip->names()) {
    auto data = zip->bytes(name);
    // The result has two layers, and both must hold before the double dereference below. A part
    // that cannot be read is reported by name and left out of the map.
    EXPECT_TRUE(data && *data) << name;
    if (data && *data) parts[name] = **data;
  }
  return parts;
}

// A missing part comes back as an empty string, since operator[] inserts one. Tests that look for
// a fragment then fail, but a test that expects a fragment to be absent would pass, so those check
// the part list too.
std::string word_document_xml(const Document& document) { return word_package(document)["word/document.xml"]; }

// Parses `body` under a fixed title and subtitle, which tests further down search for by their
// words. The look is set after parsing, so it replaces whatever look the parsed document carried.
// A parse failure is recorded and an empty document takes its place.
Document word_doc(std::string_view body, Look look = Look::defaults()) {
  auto parsed = parse("Quarterly report", "For the board", body);
  EXPECT_TRUE(parsed) << parsed.error();
  Document d = parsed ? *parsed : Document{};
  d.look = std::move(look);
  return d;
}

// Counts the places where `needle` starts, overlaps included, because the search resumes one byte
// after each hit: "aa" occurs twice in "aaa". Callers put the closing bracket or a space in the
// needle so that longer tag names are not counted.
std::size_t word_count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The ZIP container the Word writer packs its parts in (the workbook writer uses its stored form).
std::vector<zip_writer::Entry> zip_writer_parts() {
  // Two thousand nearly identical paragraphs give the compressor enough repetition for the size
  // comparison to hold by a wide margin.
  std::string xml = "<?xml version=\"1.0\"?><w:document>";
  for (int i = 0; i < 2'000; ++i) xml += "<w:p><w:r><w:t>Line " + std::to_string(i) + "</w:t></w:r></w:p>";
  xml += "</w:document>";
  // The set covers a name with brackets, a large part, an empty part and binary data. The logo
  // needs its explicit length of 11, since the literal holds two zero bytes and would otherwise
  // end after the eighth byte.
  return {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}, {"empty.bin", ""},
          {"word/media/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)}};
}

// Packs one list of parts in both layouts and expects the reader to return the same names, sizes
// and bytes in the same order. The empty part must also survive, and under the deflated layout it
// still carries the deflate method.
TEST(ZipWriter, BothLayoutsReadBackPartForPart) {
  const std::vector<zip_writer::Entry> parts = zip_writer_parts();
  const std::string stored_zip = zip_writer::stored(parts);
  const std::optional<std::string> deflated_zip = zip_writer::deflated(parts);
  ASSERT_TRUE(deflated_zip);
  EXPECT_LT(deflated_zip->size() * 5, stored_zip.size());  // repetitive XML shrinks many times over

  // Iterating over pointers avoids copying the archives and lets the address tell which layout is
  // being read.
  for (const std::string* bytes : {&stored_zip, &*deflated_zip}) {
    auto zip = office::Zip::open(std::string_view(*bytes));
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_EQ(zip->entries().size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(zip->entries()[i].name, parts[i].path);
      // ZIP method 0 means stored and 8 means deflated.
      EXPECT_EQ(zip->entries()[i].method, bytes == &stored_zip ? 0 : 8);
      EXPECT_EQ(zip->entries()[i].size, parts[i].data.size());
      auto data = zip->bytes(parts[i].path);
      ASSERT_TRUE(data && *data);
      EXPECT_EQ(**data, parts[i].data) << parts[i].path;
    }
  }
  // The same parts always give the same bytes.
  EXPECT_EQ(zip_writer::deflated(parts), deflated_zip);
  // Equal output for equal input also rules out a current timestamp or other changing value in the
  // archive headers.
  EXPECT_EQ(zip_writer::stored(parts), stored_zip);
}

// Tests both sides of the limit: one entry above kMaxEntries gives no archive, and exactly
// kMaxEntries gives one. All the entries share the name "a", so the deflating writer must not
// reject duplicate names either.
TEST(ZipWriter, TooManyPartsAreRefused) {
  std::vector<zip_writer::Entry> many(zip_writer::kMaxEntries + 1, zip_writer::Entry{"a", ""});
  EXPECT_EQ(zip_writer::deflated(many), std::nullopt);
  many.pop_back();
  EXPECT_TRUE(zip_writer::deflated(many));
}

TEST(WordUnits, MillimetresTwipsAndHalfPoints) {
  // A twip is 1/1440 inch, so 20 mm is 20 × 1440 / 25.4 = 1133.86, expected as 1134. The page and
  // margin tests below use the same figures.
  struct Case {
    std::uint32_t mm, twips;
  } cases[] = {{210, 11'905}, {297, 16'838}, {20, 1'134}, {0, 0}, {216, 12'245}, {279, 15'817}, {15, 850}, {10, 567}};
  for (const auto& c : cases) EXPECT_EQ(mm_to_twips(c.mm), c.twips) << c.mm;

  // Sizes are in half-points, and halves round up: 10.25 pt is 20.5 half-points and becomes 21.
  // With no size set the body is 22, which is 11 pt. A cell is two half-points smaller than the
  // body, so 21 gives 19.
  struct Size {
    std::optional<float> pt;
    std::uint32_t body, cell;
  } sizes[] = {{std::nullopt, 22, 20}, {10.5f, 21, 19}, {11.0f, 22, 20}, {10.25f, 21, 19}, {9.75f, 20, 18}};
  for (const auto& s : sizes) {
    Look look = Look::defaults();
    look.body_pt = s.pt;
    EXPECT_EQ(body_half_points(look), s.body) << s.pt.value_or(-1);
    EXPECT_EQ(cell_half_points(look), s.cell) << s.pt.value_or(-1);
  }
}

// The decoder accepts only the one canonical spelling of each byte string. An empty input is valid
// and gives empty bytes, which differs from the nullopt that marks a refusal.
TEST(WordUnits, LogoBase64IsStrict) {
  const std::string png = "\x89PNG\r\n\x1a\n-bytes";
  EXPECT_EQ(decode_logo(hash::base64(png)), png);
  EXPECT_EQ(decode_logo(""), std::string());
  EXPECT_EQ(decode_logo("YQ=="), "a");
  EXPECT_EQ(decode_logo("YWI="), "ab");
  // These cover missing or misplaced padding, data after padding, a space, and characters outside
  // the standard alphabet. "YR==" and "YWJ=" have the right shape but leave non-zero bits behind
  // the last byte: R is 010001, and only its first two bits belong to the decoded "a".
  for (std::string_view bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "Y Q==", "YR==", "YWJ=", "YW-=", "****"})
    EXPECT_EQ(decode_logo(bad), std::nullopt) << bad;
}

// Checks the model between spans and XML, where each span gives one run. Marks carry over, the
// size given by the caller applies to every run, and a link adds the underline, the accent colour
// and its target.
TEST(WordRuns, SpansBecomeRunsInTheLookFont) {
  Look look = Look::defaults();
  look.font = "Inter";
  look.accent = "AA3300";
  std::vector<Span> spans = {word_span("plain"),
                             {"strong", true, false, false, false, std::nullopt},
                             {"x()", false, true, true, true, std::nullopt},
                             {"site", false, false, false, false, "https://example.com/a?b=1&c=2"}};
  WordParagraph p = paragraph(spans, 30, look);
  ASSERT_EQ(p.runs.size(), 4u);
  EXPECT_EQ(p.runs[0], (WordRun{"plain", "Inter", 30, false, false, false, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(p.runs[1], (WordRun{"strong", "Inter", 30, true, false, false, false, std::nullopt, std::nullopt}));
  // The code mark swaps the look's font for Menlo but keeps the size of the surrounding text and
  // the other marks.
  EXPECT_EQ(p.runs[2], (WordRun{"x()", "Menlo", 30, false, true, true, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(p.runs[3], (WordRun{"site", "Inter", 30, false, false, false, true, "AA3300", "https://example.com/a?b=1&c=2"}));
  // Spacing comes from paragraph() itself, which leaves the space before unset. Headings show a
  // value of 220 there in the block tests.
  EXPECT_EQ(p.space_after, 120u);
  EXPECT_EQ(p.line, 290u);
  EXPECT_EQ(p.space_before, std::nullopt);
  // Text given to literal() becomes a single run with no marks, in the look's font and the
  // requested size.
  EXPECT_EQ(literal("one", 22, look).runs,
            (std::vector<WordRun>{{"one", "Inter", 22, false, false, false, false, std::nullopt, std::nullopt}}));
}

// Pins the smallest package: no blocks and no logo. The five listed parts must still be there,
// while the header part appears only when there is a usable logo.
TEST(WordPackage, EmptyDocumentHasTitleSubtitleStylesAndA4) {
  Document d;
  d.look = Look::defaults();
  d.title = "Report";
  auto parts = word_package(d);
  for (std::string_view name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                                "word/styles.xml"})
    EXPECT_TRUE(parts.contains(std::string(name))) << name;
  EXPECT_FALSE(parts.contains("word/header1.xml"));
  // References into the map stay valid while later operator[] calls insert other parts, because
  // std::map does not move its elements.
  const std::string& doc = parts["word/document.xml"];
  // The two paragraphs are the title and the subtitle. The needle includes the closing bracket, so
  // `<w:pPr>` and `<w:pStyle` are not counted.
  EXPECT_EQ(word_count(doc, "<w:p>"), 2u);
  EXPECT_NE(doc.find("<w:pStyle w:val=\"Title\"/>"), std::string::npos);
  // The subtitle is written even when empty, its mark grey and spaced 240 after only.
  EXPECT_NE(doc.find("<w:p><w:pPr><w:spacing w:after=\"240\"/><w:rPr><w:color w:val=\"666666\"/></w:rPr></w:pPr>"
                     "<w:r><w:rPr><w:rFonts w:ascii=\"Helvetica Neue\" w:hAnsi=\"Helvetica Neue\"/>"
                     "<w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr><w:t/></w:r></w:p>"),
            std::string::npos)
      << doc;
  // The default page is written as 11906 twips wide, one more than the 11,905 that the unit test
  // expects for 210 mm. The two figures are therefore not interchangeable. The margins of 1134
  // match 20 mm.
  EXPECT_NE(doc.find("<w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" "
                     "w:left=\"1134\" w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/>"),
            std::string::npos);
  EXPECT_EQ(doc.find("orient"), std::string::npos);
  EXPECT_EQ(doc.find("headerReference"), std::string::npos);

  const std::string& styles = parts["word/styles.xml"];
  EXPECT_NE(styles.find("<w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Helvetica Neue\" w:hAnsi=\"Helvetica Neue\"/>"
                        "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"),
            std::string::npos);
  EXPECT_NE(styles.find("w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:rPr><w:b/><w:bCs/><w:color w:val=\"14161C\"/>"
                        "<w:sz w:val=\"44\"/>"),
            std::string::npos);
  // Heading sizes fall by two half-points per level, 36 - 2n: level 1 gets 34 and level 6 gets 24.
  // The outline level counts from zero, so it is one less than the heading number.
  for (int n = 1; n <= 6; ++n) {
    EXPECT_NE(styles.find("w:styleId=\"Heading" + std::to_string(n) + "\"><w:name w:val=\"heading " +
                          std::to_string(n) + "\"/><w:pPr><w:outlineLvl w:val=\"" + std::to_string(n - 1) +
                          "\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Helvetica Neue\" w:hAnsi=\"Helvetica Neue\"/><w:b/>"
                          "<w:bCs/><w:color w:val=\"3347E0\"/><w:sz w:val=\"" + std::to_string(36 - 2 * n) + "\"/>"),
              std::string::npos)
        << n;
  }
  // Title plus six headings. The space after the tag name keeps the enclosing `<w:styles` element
  // out of the count.
  EXPECT_EQ(word_count(styles, "<w:style "), 7u);
}

// Sets the page, margins, fonts and logo together and follows each into the part where it must
// appear. The header needs entries that agree in several parts: the reference in the document, the
// relationship, the content type, the header part and the image.
TEST(WordPackage, PageMarginsFontsAndLogoFromTheLook) {
  Look look = Look::defaults();
  look.page_mm = std::array<std::uint32_t, 2>{216, 279};
  // The order is top, right, bottom, left, and the four different values would expose any swap:
  // they become 1134, 850, 1417 and 567 twips.
  look.margins_mm = std::array<std::uint32_t, 4>{20, 15, 25, 10};
  look.heading_font = "Georgia";
  look.body_pt = 10.5f;
  const std::string png = "\x89PNG\r\n\x1a\nlogo";
  look.logo = hash::base64(png);
  look.logo_px = std::array<std::uint32_t, 2>{300, 150};
  auto parts = word_package(word_doc("# Heading", look));

  const std::string& doc = parts["word/document.xml"];
  // The header reference has to stand before the page size, as the schema orders the children of
  // the section properties. Its rId2 must match the relationship checked further down.
  EXPECT_NE(doc.find("<w:headerReference w:type=\"default\" r:id=\"rId2\"/><w:pgSz w:w=\"12245\" w:h=\"15817\"/>"
                     "<w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1417\" w:left=\"567\""),
            std::string::npos)
      << doc;
  // The title is in the heading font at 44 half-points.
  EXPECT_NE(doc.find("<w:pStyle w:val=\"Title\"/><w:spacing w:after=\"120\" w:line=\"290\"/></w:pPr><w:r><w:rPr>"
                     "<w:rFonts w:ascii=\"Georgia\" w:hAnsi=\"Georgia\"/><w:sz w:val=\"44\"/>"),
            std::string::npos);
  // The body size of 10.5 pt arrives as 21 half-points in the document defaults.
  EXPECT_NE(parts["word/styles.xml"].find("<w:sz w:val=\"21\"/><w:szCs w:val=\"21\"/></w:rPr></w:rPrDefault>"),
            std::string::npos);
  EXPECT_NE(parts["word/styles.xml"].find("<w:rFonts w:ascii=\"Georgia\" w:hAnsi=\"Georgia\"/><w:b/>"), std::string::npos);

  // One centimetre high, the aspect kept: 300 × 150 pixels give 720,000 × 360,000 EMU.
  const std::string& header = parts["word/header1.xml"];
  EXPECT_NE(header.find("<w:jc w:val=\"right\"/>"), std::string::npos);
  EXPECT_NE(header.find("<wp:extent cx=\"720000\" cy=\"360000\"/>"), std::string::npos);
  EXPECT_NE(header.find("<a:ext cx=\"720000\" cy=\"360000\"/>"), std::string::npos);
  // The image must come out byte for byte as it was before the base64 step.
  EXPECT_EQ(parts["word/media/logo.png"], png);
  EXPECT_NE(parts["word/_rels/document.xml.rels"].find("Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
                                                       "officeDocument/2006/relationships/header\" Target=\"header1.xml\""),
            std::string::npos);
  EXPECT_NE(parts["word/_rels/header1.xml.rels"].find("Target=\"media/logo.png\""), std::string::npos);
  EXPECT_NE(parts["[Content_Types].xml"].find("/word/header1.xml"), std::string::npos);

  // The height stays fixed and the width follows the aspect: 360,000 × 400 / 100 = 1,440,000 EMU.
  look.logo_px = std::array<std::uint32_t, 2>{400, 100};
  EXPECT_NE(word_package(word_doc("", look))["word/header1.xml"].find("<wp:extent cx=\"1440000\" cy=\"360000\"/>"),
            std::string::npos);
}

TEST(WordPackage, UnusableLogoMeansNoHeader) {
  // A header needs both a decodable logo and its pixel size. Each case spoils one condition: no
  // size, text that is not base64, and a size with no logo.
  struct Case {
    std::optional<std::string> logo;
    std::optional<std::array<std::uint32_t, 2>> px;
  } cases[] = {{hash::base64("png"), std::nullopt}, {"not base64!", std::array<std::uint32_t, 2>{4, 4}},
               {std::nullopt, std::array<std::uint32_t, 2>{4, 4}}};
  for (const auto& c : cases) {
    Look look = Look::defaults();
    look.logo = c.logo;
    look.logo_px = c.px;
    // An unusable logo does not fail the export; the document is written without it.
    auto parts = word_package(word_doc("Text", look));
    EXPECT_FALSE(parts.contains("word/header1.xml"));
    EXPECT_FALSE(parts.contains("word/media/logo.png"));
    EXPECT_EQ(parts["word/document.xml"].find("headerReference"), std::string::npos);
  }
}

TEST(WordBlocks, HeadingsListsCodeRulesAndLinks) {
  Look look = Look::defaults();
  look.heading_font = "Georgia";
  // One document holds many block kinds, so each fragment below also has to be right in the
  // presence of its neighbours.
  const std::string doc = word_document_xml(word_doc(
      "### Level *three*\n\n"
      "- first\n  - nested `code` item\n\n"
      "3. third\n\n"
      "See [the site](https://example.com/?a=1&b=2) and [that](https://example.com/?a=1&b=2).\n\n"
      "Line one  \nline two\n\n"
      "```\nlet x = 1;\n```\n\n"
      "***\n",
      look));

  // A level-3 heading: its style, 30 half-points in the heading font, 220 before, 120 after.
  EXPECT_NE(doc.find("<w:p><w:pPr><w:pStyle w:val=\"Heading3\"/><w:keepNext/><w:spacing w:before=\"220\" "
                     "w:after=\"120\"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii=\"Georgia\" w:hAnsi=\"Georgia\"/>"
                     "<w:sz w:val=\"30\"/><w:szCs w:val=\"30\"/></w:rPr><w:t xml:space=\"preserve\">Level </w:t></w:r>"
                     "<w:r><w:rPr><w:rFonts w:ascii=\"Georgia\" w:hAnsi=\"Georgia\"/><w:i/><w:iCs/>"),
            std::string::npos)
      << doc;
  // List items: the marker and two spaces first, 360 twips of indent per level.
  EXPECT_NE(doc.find("<w:ind w:left=\"360\" w:firstLine=\"0\"/></w:pPr><w:r><w:rPr><w:rFonts "
                     "w:ascii=\"Helvetica Neue\" w:hAnsi=\"Helvetica Neue\"/><w:sz w:val=\"22\"/><w:szCs "
                     "w:val=\"22\"/></w:rPr><w:t xml:space=\"preserve\">•  </w:t></w:r><w:r>"),
            std::string::npos);
  // The nested item is at level two, 2 × 360 twips.
  EXPECT_NE(doc.find("<w:ind w:left=\"720\" w:firstLine=\"0\"/>"), std::string::npos);
  // An ordered list keeps the number it was written with: this one starts at 3 and is not
  // renumbered from 1.
  EXPECT_NE(doc.find("<w:t xml:space=\"preserve\">3.  </w:t></w:r><w:r>"), std::string::npos);
  // Inline code in Menlo at the paragraph's size.
  EXPECT_NE(doc.find("<w:rFonts w:ascii=\"Menlo\" w:hAnsi=\"Menlo\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr>"
                     "<w:t xml:space=\"preserve\">code</w:t>"),
            std::string::npos);
  // Each link is its own external hyperlink, accent-coloured and underlined.
  EXPECT_EQ(word_count(doc, "<w:hyperlink r:id=\"rId"), 2u);
  EXPECT_NE(doc.find("<w:color w:val=\"3347E0\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:u w:val=\"single\"/>"
                     "</w:rPr><w:t xml:space=\"preserve\">the site</w:t>"),
            std::string::npos);
  // A hard break is a line break inside the run.
  EXPECT_NE(doc.find("<w:t xml:space=\"preserve\">Line one</w:t><w:br/><w:t xml:space=\"preserve\">line two</w:t>"),
            std::string::npos);
  // Code blocks at 18 half-points; the rule is eight box-drawing lines in the accent colour.
  EXPECT_NE(doc.find("<w:sz w:val=\"18\"/><w:szCs w:val=\"18\"/></w:rPr><w:t xml:space=\"preserve\">let x = 1;</w:t><w:br/>"),
            std::string::npos);
  EXPECT_NE(doc.find("<w:rPr><w:color w:val=\"3347E0\"/></w:rPr></w:pPr><w:r><w:rPr><w:rFonts w:ascii=\"Helvetica "
                     "Neue\" w:hAnsi=\"Helvetica Neue\"/><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr>"
                     "<w:t xml:space=\"preserve\">────────</w:t>"),
            std::string::npos);

  // With no logo in the look, the links take the ids from rId2 upwards, the id that the header has
  // when there is one. The ampersand in each target must be escaped, since it sits in an XML
  // attribute.
  auto parts = word_package(word_doc("[a](https://example.com/?a=1&b=2) [b](https://example.com/?a=1&b=2)", look));
  const std::string& rels = parts["word/_rels/document.xml.rels"];
  EXPECT_EQ(word_count(rels, "Target=\"https://example.com/?a=1&amp;b=2\" TargetMode=\"External\""), 2u) << rels;
  EXPECT_NE(rels.find("Id=\"rId2\""), std::string::npos);
  EXPECT_NE(rels.find("Id=\"rId3\""), std::string::npos);
}

// A heading that is also a list item keeps the Heading2 style and the heading spacing, but its
// runs drop Georgia and the level-2 size of 32 for the body font at 22. The block is built by hand
// to set the marker, level and indent directly.
TEST(WordBlocks, HeadingWithAMarkerIsInTheBodyFontAndSize) {
  Document d;
  d.look = Look::defaults();
  d.look.heading_font = "Georgia";
  d.blocks.push_back(Block{"heading", "•", {word_span("Item")}, {}, 2, 1});
  const std::string doc = word_document_xml(d);
  EXPECT_NE(doc.find("<w:pStyle w:val=\"Heading2\"/><w:keepNext/><w:spacing w:before=\"220\" w:after=\"120\"/>"
                     "<w:ind w:left=\"360\" w:firstLine=\"0\"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii=\"Helvetica Neue\" "
                     "w:hAnsi=\"Helvetica Neue\"/><w:sz w:val=\"22\"/>"),
            std::string::npos)
      << doc;
}

TEST(WordBlocks, TableGridCellsAndBoldHeader) {
  Document d;
  d.look = Look::defaults();
  d.look.body_pt = 10.5f;
  Block table = word_block("table");
  // The rows have two, three and one cells, so the widest row, not the header, must decide the
  // number of columns.
  table.rows = {{{word_span("A")}, {word_span("B")}}, {{word_span("1")}, {word_span("2")}, {word_span("3")}}, {{word_span("x")}}};
  d.blocks.push_back(table);
  const std::string doc = word_document_xml(d);
  EXPECT_NE(doc.find("<w:tbl><w:tblPr><w:tblW w:w=\"9500\" w:type=\"dxa\"/><w:tblBorders><w:top w:val=\"single\" "),
            std::string::npos);
  EXPECT_NE(doc.find("<w:tblCellMar><w:top w:w=\"90\" w:type=\"dxa\"/><w:left w:w=\"100\" w:type=\"dxa\"/>"
                     "<w:bottom w:w=\"90\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/></w:tblCellMar>"),
            std::string::npos);
  // The table width is divided in whole twips: 9500 / 3 gives 3166, and the remainder of 2 is
  // dropped.
  EXPECT_NE(doc.find("<w:tblGrid><w:gridCol w:w=\"3166\"/><w:gridCol w:w=\"3166\"/><w:gridCol w:w=\"3166\"/></w:tblGrid>"),
            std::string::npos);
  EXPECT_EQ(word_count(doc, "<w:tr>"), 3u);
  EXPECT_EQ(word_count(doc, "<w:tc>"), 6u);  // 2, 3 and 1: short rows are not padded
  EXPECT_EQ(word_count(doc, "<w:tcW w:w=\"3166\" w:type=\"dxa\"/>"), 6u);
  // Header cells bold, every cell at the body size less two.
  EXPECT_NE(doc.find("<w:b/><w:bCs/><w:sz w:val=\"19\"/><w:szCs w:val=\"19\"/></w:rPr><w:t xml:space=\"preserve\">A</w:t>"),
            std::string::npos);
  // The size follows the font directly here, with no bold element between them, so body rows are
  // plain.
  EXPECT_NE(doc.find("w:hAnsi=\"Helvetica Neue\"/><w:sz w:val=\"19\"/><w:szCs w:val=\"19\"/></w:rPr><w:t "
                     "xml:space=\"preserve\">1</w:t>"),
            std::string::npos);
  // Only the two header cells are bold. `<w:bCs/>` does not match the needle.
  EXPECT_EQ(word_count(doc, "<w:b/>"), 2u);
}

// Covers text content and an attribute value, which both need escaping. The tab in the title
// becomes its own element between two text pieces, while the control byte at the end of the font
// name disappears.
TEST(WordText, XmlIsEscapedAndControlsLeftOut) {
  Document d;
  d.look = Look::defaults();
  d.look.font = "A&B \"<Font>\"\x01";
  d.title = "Fish & <chips> \"now\"\ttab";
  const std::string doc = word_document_xml(d);
  EXPECT_NE(doc.find("<w:t xml:space=\"preserve\">Fish &amp; &lt;chips&gt; &quot;now&quot;</w:t><w:tab/>"
                     "<w:t xml:space=\"preserve\">tab</w:t>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("w:ascii=\"A&amp;B &quot;&lt;Font&gt;&quot;\""), std::string::npos);
}

// Saving must create a new file or fail. An existing file, a symbolic link and the file from the
// first save are each refused with kCannotCreate.
TEST(WordSave, NewFileOnlyNeverOverAnything) {
  testkit::TempDir dir;
  const Document d = word_doc("Body text");
  ASSERT_TRUE(word(d, dir / "report.docx"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "report.docx").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testkit::write_file(dir / "existing.docx", "keep me");
  ::symlink((dir / "target.docx").c_str(), (dir / "link.docx").c_str());
  for (std::string_view name : {"existing.docx", "link.docx", "report.docx"}) {
    auto again = word(d, dir / std::string(name));
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), kCannotCreate);
  }
  EXPECT_EQ(testkit::read_file(dir / "existing.docx"), "keep me");
  // The link points at a file that does not exist. A save that followed it would have created the
  // target, so the target's absence shows that the link was not followed.
  EXPECT_FALSE(fs::exists(dir / "target.docx"));
}

// The file opens in LibreOffice and its text reads back: headings, list items, links and cells.
TEST(WordSave, OpensInLibreOffice) {
  const fs::path soffice = "/usr/bin/soffice";
  // Machines without LibreOffice skip the test instead of failing it.
  if (!fs::exists(soffice)) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  testkit::TempDir dir;
  Look look = Look::defaults();
  look.page_mm = std::array<std::uint32_t, 2>{216, 279};
  // The logo is just the eight-byte PNG signature, not a drawable picture, and the document still
  // has to open.
  look.logo = hash::base64("\x89PNG\r\n\x1a\n");
  look.logo_px = std::array<std::uint32_t, 2>{300, 150};
  const Document d = word_doc(
      "# Summary\n\nRevenue grew **12%** in [the quarter](https://example.com/q3).\n\n"
      "- North region\n  - Harbour office\n\n| Region | Sales |\n|---|---|\n| East | 40 |\n\n***\n\nClosing line.\n",
      look);
  ASSERT_TRUE(word(d, dir / "report.docx"));

  // The profile, home and output directories all lie in the temporary directory, which keeps the
  // run apart from any LibreOffice profile of the user and lets it be cleaned up with the test.
  auto out = helper::run(soffice,
                         {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                          "txt:Text (encoded):UTF8", "--outdir", (dir / "out").string(), (dir / "report.docx").string()},
                         std::chrono::seconds(900), 1 << 20,
                         {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  // Running the helper and the exit of the converter are separate outcomes, so each is checked and
  // reports its own message.
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->success) << out->output;
  const std::string text = testkit::read_file(dir / "out" / "report.txt");
  // Each piece is searched for on its own, because the spacing between blocks is the converter's
  // choice. The revenue sentence must read as one line of text although bold and link marks split
  // it into several runs.
  for (std::string_view piece : {"Quarterly report", "For the board", "Summary", "Revenue grew 12% in the quarter.",
                                 "•  North region", "•  Harbour office", "Region", "Sales", "East", "40",
                                 "────────", "Closing line."})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

}  // namespace
}  // namespace noxel_core::office_export
