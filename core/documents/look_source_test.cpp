/*
 * Checks how a template is made from Office parts, whole Office archives and plain text. Small
 * builders return XML as strings and are nested, runs into paragraphs and paragraphs and sections
 * into a document. The result goes either straight to the parsing functions or, zipped in memory,
 * through from_file with a made-up snapshot, which also covers the reader and the logo. The tests
 * share only constant strings, so they can run in any order.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "documents/look.hpp"
#include "sources/office_template.hpp"
#include "sources/sources.hpp"
#include "testkit/tempdir.hpp"
#include "testkit/png_fixture.hpp"
#include "testkit/zip_writer.hpp"

namespace noxel_core::look {
namespace {

using Mm2 = std::array<std::uint32_t, 2>;
using Mm4 = std::array<std::uint32_t, 4>;

// The major font stands before the minor one and a second colour follows accent1, so a lookup that
// ignored its marker would return the wrong value. `accent1` is the whole child element, which
// lets a test pass one without an RGB colour.
std::string theme_xml(const std::string& minor, const std::string& major, const std::string& accent1) {
  return "<a:theme><a:themeElements><a:clrScheme name=\"Office\"><a:dk1><a:sysClr val=\"windowText\"/></a:dk1>"
         "<a:accent1>" +
         accent1 +
         "</a:accent1><a:accent2><a:srgbClr val=\"ED7D31\"/></a:accent2></a:clrScheme>"
         "<a:fontScheme name=\"Office\"><a:majorFont><a:latin typeface=\"" +
         major +
         "\" panose=\"020F0302\"/>"
         "</a:majorFont><a:minorFont><a:latin typeface=\"" +
         minor +
         "\"/></a:minorFont></a:fontScheme>"
         "</a:themeElements></a:theme>";
}

std::string rgb(const std::string& hex) { return "<a:srgbClr val=\"" + hex + "\"/>"; }

// The w:szCs of 40 is a decoy placed first. It would be 20 pt, a size look_of accepts, so a search
// that mistook it for w:sz would show up as a wrong body size.
std::string styles_xml(const std::string& size) {
  return "<w:styles><w:docDefaults><w:rPrDefault><w:rPr><w:szCs w:val=\"40\"/><w:sz w:val=\"" + size +
         "\"/></w:rPr></w:rPrDefault></w:docDefaults></w:styles>";
}

// Both arguments are raw attribute text, so a case can leave out a side or give it an odd value.
std::string section(const std::string& page, const std::string& margins) {
  return "<w:sectPr><w:pgSz " + page + "/><w:pgMar " + margins + " w:header=\"708\"/></w:sectPr>";
}

// US Letter in twentieths of a point, which comes out as 216 by 279 mm.
const std::string kLetter = "w:w=\"12240\" w:h=\"15840\"";
// An inch is 1440, or 25.4 mm, and is read as 25.
const std::string kInchMargins = "w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"";

// An empty style leaves out the paragraph properties altogether, as for ordinary body text.
std::string paragraph(const std::string& style, const std::string& runs) {
  const std::string properties = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + properties + runs + "</w:p>";
}

// The text goes in without escaping, so callers write entities such as &amp; themselves.
std::string run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

std::string document_xml(const std::string& body) { return "<w:document><w:body>" + body + "</w:body></w:document>"; }

// An empty string for styles or document gives a part that is there but holds nothing to find,
// which must leave the extras unset and not fail the look.
OfficeParts word_parts(const std::string& theme, const std::string& styles, const std::string& document) {
  return {{"word/theme/theme1.xml", theme}, {"word/styles.xml", styles}, {"word/document.xml", document}};
}

sources::Snapshot snapshot_of(const std::string& name, const std::string& ext, std::vector<std::string> pages) {
  sources::Snapshot s;
  // Fixed so that a test can check that it arrives in the template's from_id.
  s.id = "src-7";
  s.name = name;
  s.ext = ext;
  s.pages = std::move(pages);
  return s;
}


// 49 words, above the 40 that style_note needs, so a source with this text gets a style note.
const std::string kProse =
    "We write for the board every quarter. Our reports are short and plain. We give the numbers first and the "
    "story after them, and we keep each section to one page so that a busy reader can take it in quickly and act "
    "on it without asking us again.";

TEST(LookFromFile, WordFileGivesItsLookAndHeadings) {
  // The second heading is split over two runs and holds an entity, so the outline checks both
  // joining and decoding.
  const std::string body = paragraph("Heading1", run("Summary")) + paragraph("", run("Body text")) +
                           paragraph("Heading2", run("Costs &amp; ") + run("risks")) + section(kLetter, kInchMargins);
  const std::string bytes =
      testkit::zip_of({{"word/theme/theme1.xml", theme_xml("Calibri", "Calibri Light", rgb("4472C4"))},
                       {"word/styles.xml", styles_xml("22")},
                       {"word/document.xml", document_xml(body)}});
  testkit::TempDir dir;
  // The page text would give the outline "Summary", "Body text". Expecting "Costs & risks" instead
  // proves that the file's own headings win over the text. The extra dots in the name check that
  // only the last ending is cut.
  auto made = from_file(snapshot_of("Client.Template.v2.docx", "docx", {"Summary\nBody text"}), bytes);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->saved.look);
  // Starting from the defaults makes the comparison cover the fields this test does not set as
  // well.
  Look expected = Look::defaults();
  expected.font = "Calibri";
  expected.heading_font = "Calibri Light";
  expected.accent = "4472C4";
  // 22 half-points.
  expected.body_pt = 11.0F;
  expected.page_mm = Mm2{216, 279};
  expected.margins_mm = Mm4{25, 25, 25, 25};
  EXPECT_EQ(*made->saved.look, expected);
  EXPECT_EQ(made->saved.name, "Client.Template.v2");
  EXPECT_EQ(made->saved.from_id, "src-7");
  EXPECT_EQ(made->saved.from_name, "Client.Template.v2.docx");
  EXPECT_EQ(made->saved.outline, (std::vector<std::string>{"Summary", "Costs & risks"}));
  EXPECT_FALSE(made->saved.has_logo);
  EXPECT_FALSE(made->png);
}

TEST(LookFromFile, LookOfOfficeParts) {
  const std::string good_theme = theme_xml("Calibri", "Calibri Light", rgb("4472C4"));
  const std::string letter = document_xml(section(kLetter, kInchMargins));
  // One row for each way a part can be whole, odd or missing. An empty optional means the value
  // must be unset, not merely that it goes unchecked.
  struct Case {
    const char* name;
    OfficeParts parts;
    std::optional<std::string> heading_font;
    // 21 half-points give 10.5 pt. 50 give 25 pt, one above the limit, and so no size.
    std::optional<float> body_pt;
    // A width of 1700 is 30 mm, too small for a page, and drops the height with it while the
    // margins stay.
    std::optional<Mm2> page;
    // Top, right, bottom, left. In the negative case -20 becomes 0, 567 becomes 10 and 1134
    // becomes 20; with the left margin missing, the other three go too.
    std::optional<Mm4> margins;
    // When false, the columns before it are not compared. The font reference row is such a case:
    // "+mn-lt" names a slot in the theme and not a font, so no look can be made.
    bool has_look = true;
  } cases[] = {
      {"same theme fonts", word_parts(theme_xml("Calibri", "Calibri", rgb("4472C4")), styles_xml("22"), letter),
       std::nullopt, 11.0F, Mm2{216, 279}, Mm4{25, 25, 25, 25}},
      {"font reference", word_parts(theme_xml("+mn-lt", "Calibri", rgb("4472C4")), "", ""), {}, {}, {}, {}, false},
      {"no theme", {{"word/styles.xml", styles_xml("22")}}, {}, {}, {}, {}, false},
      {"size 21 half-points", word_parts(good_theme, styles_xml("21"), ""), "Calibri Light", 10.5F, {}, {}},
      {"size 50 half-points", word_parts(good_theme, styles_xml("50"), ""), "Calibri Light", {}, {}, {}},
      {"negative top margin",
       word_parts(good_theme, "",
                  document_xml(section(kLetter, "w:top=\"-20\" w:right=\"0\" w:bottom=\"567\" w:left=\"1134\""))),
       "Calibri Light",
       {},
       Mm2{216, 279},
       Mm4{0, 0, 10, 20}},
      {"missing left margin",
       word_parts(good_theme, "", document_xml(section(kLetter, "w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\""))),
       "Calibri Light",
       {},
       Mm2{216, 279},
       {}},
      {"a page side of 30 mm",
       word_parts(good_theme, "", document_xml(section("w:w=\"1700\" w:h=\"16838\"", kInchMargins))),
       "Calibri Light",
       {},
       {},
       Mm4{25, 25, 25, 25}},
      {"the last section counts",
       word_parts(good_theme, "",
                  document_xml("<w:p><w:pPr>" + section("w:w=\"16838\" w:h=\"11906\"", kInchMargins) +
                               "</w:pPr></w:p>" + section("w:w=\"11906\" w:h=\"16838\"", kInchMargins))),
       "Calibri Light",
       {},
       Mm2{210, 297},
       Mm4{25, 25, 25, 25}},
      {"powerpoint theme",
       {{"ppt/theme/theme1.xml", good_theme}, {"ppt/presentation.xml", "<p:sldSz cx=\"1\"/>"}},
       "Calibri Light",
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    const auto look = look_of(c.parts);
    // Stops the test on a wrong presence, since the checks below read through the optional.
    ASSERT_EQ(look.has_value(), c.has_look) << c.name;
    if (!look) continue;
    EXPECT_EQ(look->font, "Calibri") << c.name;
    EXPECT_EQ(look->heading_font, c.heading_font) << c.name;
    EXPECT_EQ(look->body_pt, c.body_pt) << c.name;
    EXPECT_EQ(look->page_mm, c.page) << c.name;
    EXPECT_EQ(look->margins_mm, c.margins) << c.name;
  }
  // An accent1 without an RGB colour takes the next one (accent2's); with none after it, no look.
  const auto next_colour = look_of(word_parts(theme_xml("Calibri", "Arial", "<a:schemeClr val=\"x\"/>"), "", ""));
  ASSERT_TRUE(next_colour);
  EXPECT_EQ(next_colour->accent, "ED7D31");
  // The minor font here is valid, so the missing colour is the only reason for having no look.
  const std::string bare =
      "<a:theme><a:accent1><a:schemeClr val=\"x\"/></a:accent1><a:minorFont><a:latin "
      "typeface=\"Calibri\"/></a:minorFont></a:theme>";
  EXPECT_FALSE(look_of({{"ppt/theme/theme1.xml", bare}}));
}

TEST(LookFromFile, AttributesAndLengths) {
  // Holds one attribute in single quotes, a prefix shared by two tags and a tag name with a
  // two-byte character, each used by a check below.
  const std::string xml = "<a:x><w:pgSz w:w=\"100\" w:h='200'/><w:pgMar w:top=\"5\"><é w:v=\"1\">";
  EXPECT_EQ(attr_after(xml, 0, "<w:pgSz", "w:w"), "100");
  EXPECT_EQ(attr_after(xml, 0, "<w:pgSz", "w:h"), std::nullopt);            // single quotes
  EXPECT_EQ(attr_after(xml, 0, "<w:pgSz", "w:top"), std::nullopt);          // only inside the tag itself
  // The first tag opens at index 5, so a start of 6 lies just past its '<' and the shared prefix
  // "<w:pg" finds w:pgMar.
  EXPECT_EQ(attr_after(xml, 6, "<w:pg", "w:top"), "5");                     // the first tag from the start
  EXPECT_EQ(attr_after(xml, xml.find("é") + 1, "<", "w:v"), std::nullopt);  // inside a character
  EXPECT_EQ(attr_after(xml, 0, "<w:none", "w:w"), std::nullopt);
  EXPECT_EQ(attr_after("<w:sz w:val=\"22\"", 0, "<w:sz", "w:val"), std::nullopt);  // no '>'
  EXPECT_EQ(attr_after("<w:sz w:val=\"22>", 0, "<w:sz", "w:val"), std::nullopt);   // no closing quote

  // 85 / 56.692 is 1.499 and rounds down to 1. A negative length gives 0, one too large stops at
  // the top of the 32-bit range, and text that is no number gives nothing.
  const std::pair<std::string, std::optional<std::uint32_t>> lengths[] = {
      {"1440", 25}, {"11906", 210}, {"16838", 297},           {"12240", 216},        {"15840", 279},
      {"+85", 1},   {"-300", 0},    {"1e30", 4'294'967'295U}, {"abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, mm] : lengths) EXPECT_EQ(word_length_mm(value), mm) << value;
}

TEST(LookFromFile, WordHeadingParagraphs) {
  // Levels one and two count, in either letter case. The third level, the Title style, a heading
  // of blanks and plain body text must all be missing from the result.
  const std::string body = paragraph("Heading1", run("Split ") + run("over runs")) +
                           paragraph("heading2", run("A") + "<w:r><w:tab/></w:r>" + run("B")) +
                           paragraph("Heading2", run("&amp;lt;tag&amp;gt; &quot;q&quot; &apos;s&apos; &#38;")) +
                           paragraph("Heading3", run("Too deep")) + paragraph("Title", run("Not a heading")) +
                           paragraph("Heading1", run("   ")) + paragraph("", run("Body"));
  // The tab between "A" and "B" leaves no trace. Entities are decoded once, so "&amp;lt;" ends as
  // "&lt;", and the numeric "&#38;" stays as written.
  EXPECT_EQ(word_headings(document_xml(body)),
            (std::vector<std::string>{"Split over runs", "AB", "&lt;tag&gt; \"q\" 's' &#38;"}));
}

TEST(LookFromFile, OutlineFromPlainText) {
  // The first text has enough marked headings, and its bare "# " gives an empty entry. The second
  // has only one, so the title rules apply. They reject the colon ending, the lowercase start, the
  // nine words, the two-letter "OK", the bare "1." and the digits without a letter. The '\r' after
  // 2026 must not stay in the title.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"# One\ntext\n## Two\n### Three\n  # indented\n#\n# ", {"One", "Two", ""}},
      {"# Only one\nIntroduction\n2) Scope\nThis line ends with a colon:\nlowercase start\n"
       "One two three four five six seven eight nine\nOK\n1.\nÉtude de cas\n12345\nBudget Plan 2026\r\n",
       {"Introduction", "Scope", "Étude de cas", "Budget Plan 2026"}},
      {"", {}},
  };
  for (const auto& [text, outline] : cases) EXPECT_EQ(text_outline(text), outline) << text;
}

TEST(LookFromFile, SourcesOfEveryKind) {
  testkit::TempDir dir;
  const std::string theme = theme_xml("Aptos", "Aptos Display", rgb("0F9ED5"));

  // A short plain-text source without headings gives nothing.
  auto refused = from_file(snapshot_of("notes.txt", "txt", {"just a few words here"}), "");
  // Five words are too few for a style note and the lowercase start makes no title, so nothing is
  // left to keep.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNothingTaken);

  // Enough prose: an outline from the text and a style note, no look.
  auto prose = from_file(snapshot_of("README", "md", {"# Aims\n" + kProse, "# Method\nMore."}), "");
  ASSERT_TRUE(prose) << prose.error();
  EXPECT_EQ(prose->saved.name, "README");
  EXPECT_FALSE(prose->saved.look);
  // "# Method" opens the second page, so finding it depends on the pages being joined with a line
  // break.
  EXPECT_EQ(prose->saved.outline, (std::vector<std::string>{"Aims", "Method"}));
  EXPECT_FALSE(prose->saved.style.empty());

  // A PowerPoint theme alone is enough, and its master's PNG logo is kept with its size.
  const std::string pptx =
      testkit::zip_of({{"ppt/theme/theme1.xml", theme},
                       {"ppt/presentation.xml", "<p:presentation/>"},
                       {"ppt/slideMasters/slideMaster1.xml", "<p:sldMaster><a:blip r:embed=\"rId1\"/></p:sldMaster>"},
                       {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
                        "<Relationships><Relationship Id=\"rId1\" Target=\"../media/image1.png\"/></Relationships>"},
                       {"ppt/media/image1.png", testkit::png_header(120, 40)}});
  // The snapshot has no pages, so the theme is the only thing that can make this succeed. The logo
  // is found from the slide master's picture id through its relationships to the media file.
  auto deck = from_file(snapshot_of("brand.pptx", "pptx", {}), pptx);
  ASSERT_TRUE(deck) << deck.error();
  ASSERT_TRUE(deck->saved.look);
  EXPECT_EQ(deck->saved.look->font, "Aptos");
  EXPECT_EQ(deck->saved.look->logo_px, (Mm2{120, 40}));
  // Only the size is stored in the look; the bytes come back beside it in `png`.
  EXPECT_FALSE(deck->saved.look->logo);
  EXPECT_TRUE(deck->saved.has_logo);
  // A picture that is already PNG must come through byte for byte.
  EXPECT_EQ(deck->png, testkit::png_header(120, 40));
  EXPECT_TRUE(deck->saved.outline.empty());

  // A Word file without heading paragraphs takes its outline from the text; an unusable logo
  // picture is simply left out.
  const std::string docx =
      testkit::zip_of({{"word/theme/theme1.xml", theme},
                       {"word/document.xml", document_xml(paragraph("", run("Body")))},
                       {"word/header1.xml", "<w:hdr><a:blip r:embed=\"rId1\"/></w:hdr>"},
                       {"word/_rels/header1.xml.rels",
                        "<Relationships><Relationship Id=\"rId1\" Target=\"media/logo.emf\"/></Relationships>"},
                       {"word/media/logo.emf", "EMF"}});
  // "Some body text." ends in a full stop and so is no title. There is no styles part and no
  // section either, and the look is still made from the theme.
  auto word = from_file(snapshot_of("plain.docx", "docx", {"Overview\nSome body text.\nNext Steps"}), docx);
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(word->saved.outline, (std::vector<std::string>{"Overview", "Next Steps"}));
  ASSERT_TRUE(word->saved.look);
  EXPECT_FALSE(word->saved.look->logo_px);
  EXPECT_FALSE(word->saved.has_logo);
  EXPECT_FALSE(word->png);

  // The Office reader's refusal comes back unchanged.
  auto broken = from_file(snapshot_of("broken.docx", "docx", {kProse}), "not an archive");
  // The page text alone would be enough for a style note, so this also checks that a failed
  // reading is not covered up by falling back on the text.
  ASSERT_FALSE(broken);
  // Compared with what the parser itself says about the same bytes, so a change of wording does
  // not break the test.
  EXPECT_EQ(broken.error(), office::template_parts("docx", "not an archive").error());
}

// A logo picture that is not PNG comes back as a PNG, made by the confined converter.
TEST(LookFromFile, AWordHeaderPictureBecomesAPngLogo) {
  // The converter is a program on the machine, and without it a BMP cannot become a PNG, so the
  // test is skipped and not failed.
  if (!logo_png::find_converter()) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string docx =
      testkit::zip_of({{"word/theme/theme1.xml", theme_xml("Aptos", "Aptos Display", rgb("0F9ED5"))},
                       {"word/header1.xml", "<w:hdr><a:blip r:embed=\"rId1\"/></w:hdr>"},
                       {"word/_rels/header1.xml.rels",
                        "<Relationships><Relationship Id=\"rId1\" Target=\"media/logo.bmp\"/></Relationships>"},
                       {"word/media/logo.bmp", testkit::bmp_2x1()}});
  auto made = from_file(snapshot_of("brand.docx", "docx", {}), docx);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->saved.look);
  // The BMP is two pixels by one, and the size must survive the conversion.
  EXPECT_EQ(made->saved.look->logo_px, (Mm2{2, 1}));
  EXPECT_TRUE(made->saved.has_logo);
  ASSERT_TRUE(made->png);
  // Only the signature is checked, because the exact bytes depend on the converter.
  EXPECT_TRUE(logo_png::has_png_signature(*made->png));
}

}  // namespace
}  // namespace noxel_core::look
