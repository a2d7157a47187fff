/*
 * Checks pptx reading at two levels. Small XML strings are packed into an archive by `pptx` and go
 * through `read`, which exercises slide order, notes and the shared text budget; other tests hand
 * one slide's XML straight to `slide_text` to check line cleaning, hidden shapes and the byte
 * limit. The fixtures are plain string concatenation, so a test states the exact markup it depends
 * on. Expected pages end in a line feed because every kept line does, except where a limit cut the
 * page.
 */
#include "sources/office_slides.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/office.hpp"
#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

// A slide holding one text box per text, each a shape with one paragraph.
std::string slide_of(const std::vector<std::string>& texts, const std::string& sld_attributes = "") {
  // The attributes are appended directly after the tag name, so a caller passes a leading space,
  // as in " show=\"0\"". Texts go in unescaped: markup characters in them would become part of the
  // XML.
  std::string xml = "<p:sld" + sld_attributes + "><p:cSld><p:spTree>";
  for (const auto& t : texts)
    xml += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Box\"/></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + t +
           "</a:t></a:r></a:p></p:txBody></p:sp>";
  return xml + "</p:spTree></p:cSld></p:sld>";
}

// A presentation part listing the given relationship ids, and its relationships part mapping
// each id to a target.
std::vector<std::pair<std::string, std::string>> presentation_parts(
    const std::vector<std::pair<std::string, std::string>>& id_targets) {
  // The caller adds these two parts to its slides, since `slide_order` uses the presentation's
  // order only when both are present. The numeric id can be the same for every entry because the
  // order is looked up through r:id alone.
  std::string presentation = "<p:presentation><p:sldIdLst>";
  std::string relationships = "<Relationships>";
  for (const auto& [id, target] : id_targets) {
    presentation += "<p:sldId id=\"256\" r:id=\"" + id + "\"/>";
    relationships += "<Relationship Id=\"" + id + "\" Target=\"" + target + "\"/>";
  }
  return {{"ppt/presentation.xml", presentation + "</p:sldIdLst></p:presentation>"},
          {"ppt/_rels/presentation.xml.rels", relationships + "</Relationships>"}};
}

// Goes through the general `read` with the extension, not `read_pptx`, so choosing the reader by
// file type is covered too.
Result<DocText> pptx(std::vector<std::pair<std::string, std::string>> parts) {
  return read("pptx", testkit::zip_of(parts));
}

TEST(OfficeSlides, OrderFromThePresentationElseByNumber) {
  // Four of these are not slides: the _rels and slideLayouts names lack the "ppt/slides/slide"
  // prefix, "slide.xml" leaves nothing between prefix and suffix, and the X in "slideX.xml" is not
  // a decimal number. Slides 2, 10 and 1 are stored out of order, and a sort by name would put 10
  // before 2, so the expected 1, 2, 10 proves a numeric sort.
  const std::vector<std::pair<std::string, std::string>> slides = {
      {"ppt/slides/slide2.xml", slide_of({"two"})},
      {"ppt/slides/slide10.xml", slide_of({"ten"})},
      {"ppt/slides/slide1.xml", slide_of({"one"})},
      {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
      {"ppt/slides/slide.xml", slide_of({"no number"})},
      {"ppt/slides/slideX.xml", slide_of({"not a number"})},
      {"ppt/slideLayouts/slideLayout1.xml", slide_of({"layout"})},
  };
  auto by_number = pptx(slides);
  ASSERT_TRUE(by_number) << by_number.error();
  EXPECT_EQ(by_number->pages, (std::vector<std::string>{"one\n", "two\n", "ten\n"}));
  EXPECT_TRUE(by_number->notes.empty());

  auto with_order = slides;
  // One target is relative and one starts with "/ppt/"; both must resolve to the same form of part
  // name, "ppt/slides/slide1.xml" for the second.
  for (auto& p : presentation_parts({{"rId7", "slides/slide10.xml"}, {"rId8", "/ppt/slides/slide1.xml"},
                                     {"rId9", "slides/slide2.xml"}}))
    with_order.push_back(p);
  auto ordered = pptx(with_order);
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ordered->pages, (std::vector<std::string>{"ten\n", "one\n", "two\n"}));

  // A presentation that names a part the archive lacks is not trusted.
  auto broken = slides;
  // Slide 10 is found and listed before the missing slide 3 turns up, so the fallback must also
  // discard the partial order; otherwise "ten" would come first or twice.
  for (auto& p : presentation_parts({{"rId7", "slides/slide10.xml"}, {"rId8", "slides/slide3.xml"}}))
    broken.push_back(p);
  auto fallback = pptx(broken);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->pages, (std::vector<std::string>{"one\n", "two\n", "ten\n"}));
}

TEST(OfficeSlides, HiddenShapesLeftOutHiddenSlidesKept) {
  // The group's two inner shapes are not hidden themselves. Their text stays in the buffer until
  // the group closes, then is cut back to where the group began, so both count as one piece. With
  // the hidden box that makes the 2 in the note.
  const std::string hidden_group =
      "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"3\" name=\"G\" hidden=\"1\"/></p:nvGrpSpPr>"
      "<p:sp><p:txBody><a:p><a:r><a:t>inner one</a:t></a:r></a:p></p:txBody></p:sp>"
      "<p:sp><p:txBody><a:p><a:r><a:t>inner two</a:t></a:r></a:p></p:txBody></p:sp></p:grpSp>";
  const std::string hidden_box =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"B\" hidden=\"1\"/></p:nvSpPr>"
      "<p:txBody><a:p><a:r><a:t>secret</a:t></a:r></a:p></p:txBody></p:sp>";
  // A hidden shape without text must not raise the count, which would otherwise be 3.
  const std::string empty_hidden = "<p:pic><p:nvPicPr><p:cNvPr id=\"5\" hidden=\"1\"/></p:nvPicPr></p:pic>";
  const std::string slide1 = "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Title</a:t></a:r></a:p>"
                             "</p:txBody></p:sp>" + hidden_group + hidden_box + empty_hidden +
                             "</p:spTree></p:cSld></p:sld>";
  auto read = pptx({{"ppt/slides/slide1.xml", slide1},
                    {"ppt/slides/slide2.xml", slide_of({"kept"}, " show=\"0\"")},
                    {"ppt/notesSlides/notesSlide1.xml", "<p:notes/>"},
                    {"ppt/notesSlides/notesSlide2.xml", "<p:notes/>"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pages, (std::vector<std::string>{"Title\n", "kept\n"}));
  EXPECT_EQ(read->notes, (std::vector<std::string>{"2 hidden pieces of text on the slides were left out",
                                                   "1 slide is hidden in the presentation. Its text was kept",
                                                   "Speaker notes were not read"}));
}

TEST(OfficeSlides, SlideTextLines) {
  std::uint64_t hidden = 0;
  // The raw text has an empty line and a line of spaces, both dropped, and "first" loses its
  // trailing spaces. The self-closing a:t must not switch text collection on, since no closing tag
  // follows to switch it off before "outside a:t", which has to stay out of the page.
  const std::string xml =
      "<p:sld><p:sp><a:p><a:r><a:t>first  </a:t></a:r><a:br/><a:r><a:t>second</a:t></a:r></a:p>"
      "<a:p></a:p><a:p><a:r><a:t>   </a:t></a:r></a:p><a:p><a:r><a:t>x &amp; y</a:t><a:t/></a:r></a:p></p:sp>"
      "<a:p>outside a:t</a:p></p:sld>";
  const SlideText s = slide_text(xml, hidden);
  EXPECT_EQ(s.page, "first\nsecond\nx & y\n");
  EXPECT_FALSE(s.hidden);
  EXPECT_EQ(slide_text("<p:sld show=\"0\"/>", hidden).page, "");
  EXPECT_TRUE(slide_text("<p:sld show=\"0\"/>", hidden).hidden);
  // The counter is added to and not reset by `slide_text`, so zero here covers all three calls
  // above.
  EXPECT_EQ(hidden, 0u);
}

TEST(OfficeSlides, NoSlidesAndMissingParts) {
  EXPECT_EQ(pptx({{"ppt/presentation.xml", "<p:presentation/>"}}).error(),
            "this is not a PowerPoint file (it has no slides)");
  // The presentation's order may name one slide many times, through one id or several: the slide
  // is read and counted once, at its first place.
  std::vector<std::pair<std::string, std::string>> ids;
  // The remainder by 3 gives just rId0, rId1 and rId2, all naming slide 1. That covers a repeated
  // id as well as different ids with one target; rId10 below adds the same slide spelled with a
  // leading "/ppt/", which matches only after the target is normalised.
  for (int i = 0; i < 2000; ++i) ids.emplace_back("rId" + std::to_string(i % 3), "slides/slide1.xml");
  ids.emplace_back("rId9", "slides/slide2.xml");
  ids.emplace_back("rId10", "/ppt/slides/slide1.xml");
  auto parts = presentation_parts(ids);
  parts.emplace_back("ppt/slides/slide1.xml", slide_of({"again"}, " show=\"0\""));
  parts.emplace_back("ppt/slides/slide2.xml", slide_of({"second"}));
  auto many = pptx(parts);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->pages, (std::vector<std::string>{"again\n", "second\n"}));
  EXPECT_EQ(many->notes, std::vector<std::string>{"1 slide is hidden in the presentation. Its text was kept"});
}

TEST(OfficeSlides, SlideTextKeepsItsLimit) {
  const std::string secret = std::string(100, 's');
  // Limits count bytes, line feeds included. "abc\nde\n" is exactly 7, so a limit of 7 cuts
  // nothing. In the second case reading stops once "abc\ndefgh" passes 6, and the page is then
  // trimmed to "abc\nde". The accented letter takes 2 bytes, so a limit of 3 has room for one
  // whole letter and the odd byte is given up.
  const struct {
    const char* what;
    std::string xml;
    std::size_t limit;
    std::string page;
    bool cut;
    std::uint64_t hidden;
  } cases[] = {
      {"within the limit", slide_of({"abc", "de"}), 7, "abc\nde\n", false, 0},
      {"cut at the limit, the rest not read", slide_of({"abc", "defgh", "ij"}), 6, "abc\nde", true, 0},
      {"a character is never cut in two", slide_of({"\u00e9\u00e9"}), 3, "\u00e9", true, 0},
      // A hidden shape's text never counts against the limit, however long.
      {"a long hidden shape",
       "<p:sld><p:sp><p:cNvPr hidden=\"1\"/><a:p><a:t>" + secret + "</a:t></a:p></p:sp><p:sp><a:p><a:t>shown</a:t>"
       "</a:p></p:sp></p:sld>",
       6, "shown\n", false, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    const SlideText slide = slide_text(c.xml, hidden, c.limit);
    EXPECT_EQ(slide.page, c.page) << c.what;
    EXPECT_EQ(slide.cut, c.cut) << c.what;
    EXPECT_EQ(hidden, c.hidden) << c.what;
  }
}

TEST(OfficeSlides, NestedShapesAreLeftOutLayerByLayer) {
  const auto text = [](const std::string& t) { return "<a:p><a:t>" + t + "</a:t></a:p>"; };
  const std::string hide = "<p:cNvPr hidden=\"1\"/>";
  // Nested shapes that start at the same text position share a run, so these cases check that
  // hiding or closing one shape leaves its neighbours alone. In the last case "ab\n" is 3 bytes
  // and the 50 hidden ones are ignored while their shape is open; after it closes, "cdefgh" takes
  // the visible text to 9, past the limit of 6, leaving "ab\ncde".
  const struct {
    const char* what;
    std::string shapes;
    std::size_t limit;
    std::string page;
    std::uint64_t hidden;
  } cases[] = {
      {"the innermost of three hidden",
       "<p:sp><p:sp><p:sp>" + hide + text("secret") + "</p:sp>" + text("middle") + "</p:sp>" + text("outer") +
           "</p:sp>",
       SIZE_MAX, "middle\nouter\n", 1},
      {"the middle one hidden, with the shape inside it",
       "<p:sp><p:sp>" + hide + "<p:sp>" + text("inner") + "</p:sp>" + text("middle") + "</p:sp>" + text("outer") +
           "</p:sp>",
       SIZE_MAX, "outer\n", 1},
      {"two hidden ones, one inside the other, each with text",
       "<p:sp>" + hide + "<p:sp>" + hide + text("inner") + "</p:sp>" + text("outer") + "</p:sp>" + text("after"),
       SIZE_MAX, "after\n", 2},
      {"a shape after a closed hidden one starts visible",
       "<p:sp><p:sp>" + hide + "</p:sp><p:sp>" + text("shown") + "</p:sp></p:sp>", SIZE_MAX, "shown\n", 0},
      {"unclosed shapes opened inside one another", "<p:sp><p:sp><p:sp>" + text("deep") + "<p:sp><p:sp>", SIZE_MAX,
       "deep\n", 0},
      // A part that ends inside a hidden shape (one cut short) keeps its text out all the same.
      {"a hidden shape the part ends in",
       text("shown") + "<p:sp><p:sp>" + hide + text("secret") + "<p:sp>" + text("inner"), SIZE_MAX, "shown\n", 1},
      // The text of a hidden shape still open never counts against the limit.
      {"past the limit inside a hidden shape inside visible ones",
       "<p:sp><p:sp>" + text("ab") + "<p:sp>" + hide + text(std::string(50, 's')) + "</p:sp></p:sp>" + text("cdefgh"),
       6, "ab\ncde", 1},
  };
  for (const auto& c : cases) {
    std::uint64_t hidden = 0;
    // The closing p:sld is not a shape, so it closes none of the shapes a case leaves open; those
    // are closed after the last token is read.
    const SlideText slide = slide_text("<p:sld>" + c.shapes + "</p:sld>", hidden, c.limit);
    EXPECT_EQ(slide.page, c.page) << c.what;
    EXPECT_EQ(hidden, c.hidden) << c.what;
  }
}

TEST(OfficeSlides, ThePresentationKeepsTheBudget) {
  // Four slides of a mebibyte each fill the budget: the slides after them are not read and give
  // empty pages.
  std::vector<std::pair<std::string, std::string>> parts;
  // One byte short of a quarter, because the page adds a line feed to the line. Four pages then
  // use up the budget exactly and no slide is cut in the middle.
  const std::string line(kDocumentTextBudget / 4 - 1, 'x');
  for (int i = 1; i <= 5; ++i) parts.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slide_of({line}));
  parts.emplace_back("ppt/slides/slide6.xml", slide_of({"late"}));
  auto read = pptx(parts);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->pages.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read->pages[i], line + "\n") << i;
  // Slides 5 and 6 still get a page each, so page numbers keep matching slide numbers, and the cut
  // is noted once although two slides were skipped.
  EXPECT_EQ(read->pages[4], "");
  EXPECT_EQ(read->pages[5], "");
  EXPECT_EQ(read->notes, std::vector<std::string>{std::string(kTextCutNote)});
}

}  // namespace
}  // namespace noxel_core::office
