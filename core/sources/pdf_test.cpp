#include "sources/pdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "sources/office_pages.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/picture_headers.hpp"
#include "testkit/tempdir.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {

namespace fs = std::filesystem;

using testkit::FixturePage;
using testkit::fixture_pdf;

std::string text_line(std::string_view words, double x = 72, double y = 700, int size = 24) {
  return fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", size, x, y, words);
}

const std::string kRectangle = "10 10 50 50 re f\n";

std::string drawn_note(std::uint64_t page) {
  return fmt::format(
      "page {} has drawn lines, shapes, or images (a table or chart may be present). Its text may be incomplete or "
      "out of order, so check the original page",
      page);
}

std::vector<std::uint64_t> numbers(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// ---- Page lists ----

TEST(PdfPageList, Wording) {
  const struct {
    std::vector<std::uint64_t> numbers;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{3}, "3"},
      {{3, 5}, "3 and 5"},
      {{1, 2, 3}, "1, 2 and 3"},
      {numbers(1, 8), "1, 2, 3, 4, 5, 6, 7 and 8"},
      {numbers(1, 9), "1, 2, 3, 4, 5, 6, 7 and 8 and 1 more"},
      {numbers(1, 10), "1, 2, 3, 4, 5, 6, 7 and 8 and 2 more"},
      {numbers(61, 75), "61, 62, 63, 64, 65, 66, 67 and 68 and 7 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_list(c.numbers), c.text);
}

// ---- Reading the text ----

TEST(PdfRead, BytesThatAreNoPdf) {
  for (std::string_view bytes : {std::string_view("not a pdf at all"), std::string_view(), std::string_view("%PDF-1.4\n")}) {
    const PdfText got = read_pdf(bytes);
    EXPECT_TRUE(got.pages.empty());
    EXPECT_EQ(got.notes, std::vector<std::string>{std::string(kPdfUnreadable)});
    EXPECT_TRUE(got.textless.empty());
  }
}

TEST(PdfRead, TextPerPageDrawingNotesAndTheQueue) {
  const std::string pdf = fixture_pdf({
      {text_line("ABCDEFGHIJK") + kRectangle},   // 11 letters and a rectangle: queued
      {text_line("ABCDEFGHIJKL") + kRectangle},  // 12 letters: noted, not queued
      {text_line("Hi")},                         // little text, nothing drawn: neither
      {kRectangle},                              // nothing but a drawing: queued
      {text_line("Page five holds plenty of words")},
  });
  const PdfText got = read_pdf(pdf);
  ASSERT_EQ(got.pages.size(), 5u);
  EXPECT_EQ(text::trim(got.pages[0]), "ABCDEFGHIJK");
  EXPECT_EQ(text::trim(got.pages[1]), "ABCDEFGHIJKL");
  EXPECT_EQ(text::trim(got.pages[2]), "Hi");
  EXPECT_EQ(text::trim(got.pages[3]), "");
  EXPECT_EQ(text::trim(got.pages[4]), "Page five holds plenty of words");
  EXPECT_EQ(got.notes, (std::vector<std::string>{drawn_note(1), drawn_note(2), drawn_note(4)}));
  EXPECT_EQ(got.textless, (std::vector<std::uint64_t>{1, 4}));
}

// Bytes read in pieces (a file read through windows) give what the same bytes give in memory,
// and the work they cost is the same: a tight budget cuts both at the same place. Bytes that end
// early while they are read (a file cut short meanwhile) read as ended there, and nothing faults.
TEST(PdfRead, BytesReadInPiecesGiveWhatTheyGiveInMemory) {
  std::vector<testkit::FixturePage> pages;
  for (int i = 0; i < 100; ++i) {
    std::string content = "BT /F1 9 Tf 72 720 Td 12 TL\n";
    for (int line = 0; line < 50; ++line) content += fmt::format("(Page {} line {} of the long report) '\n", i, line);
    pages.emplace_back(content + "ET\n" + (i % 5 == 0 ? kRectangle : ""));
  }
  const std::string pdf = fixture_pdf(pages);
  ASSERT_GT(pdf.size(), 3u * 64 * 1024);  // more than a few of the largest windows
  std::size_t reads = 0;
  std::size_t shown = pdf.size();  // how much of the file the pieces still give
  const pdf_pages::Source pieces{{}, pdf.size(), [&](std::uint64_t at, char* into, std::size_t most) {
                                   ++reads;
                                   if (at >= shown) return std::size_t{0};
                                   const std::size_t n = std::min<std::size_t>(most, shown - at);
                                   std::copy_n(pdf.data() + at, n, into);
                                   return n;
                                 }};
  const auto collect = [](std::vector<std::string>& into) {
    return [&into](std::uint64_t, std::string&& text, bool) { into.push_back(std::move(text)); };
  };
  for (const std::uint64_t work : {pdf_pages::Work::allowance(pdf.size()), std::uint64_t{400'000}}) {
    std::vector<std::string> in_memory;
    std::vector<std::string> in_pieces;
    const PdfText memory = read_pdf(pdf, collect(in_memory), PdfBudget{office::kDocumentTextBudget, work});
    reads = 0;
    const PdfText read = read_pdf(pieces, collect(in_pieces), PdfBudget{office::kDocumentTextBudget, work});
    if (work > 400'000) {
      EXPECT_GT(reads, 3u);  // the whole file, in several pieces
    }
    EXPECT_EQ(in_pieces, in_memory) << work;
    EXPECT_EQ(read.notes, memory.notes) << work;
    EXPECT_EQ(read.textless, memory.textless) << work;
  }
  // Cut short after the reader has found its way in: the reading ends without a fault, with no
  // more pages than the file has and less text than the whole file gives.
  std::vector<std::string> cut_pages;
  std::size_t shrinking_reads = 0;
  const pdf_pages::Source shrinking{{}, pdf.size(), [&](std::uint64_t at, char* into, std::size_t most) {
                                      if (++shrinking_reads == 5) shown = pdf.size() / 2;
                                      return pieces.read(at, into, most);
                                    }};
  (void)read_pdf(shrinking, collect(cut_pages));
  EXPECT_GE(shrinking_reads, 5u);
  EXPECT_LE(cut_pages.size(), pages.size());
  std::vector<std::string> whole_pages;
  (void)read_pdf(pdf, collect(whole_pages));
  EXPECT_TRUE(cut_pages != whole_pages);
}

// Handed on page by page, the pages are the same, in order, with the same notes and queue; a
// caller that stops at a page stops the reading there.
TEST(PdfRead, PagesHandedOnAsTheyAreRead) {
  const std::string pdf = fixture_pdf({
      {text_line("ABCDEFGHIJK") + kRectangle},
      {text_line("Second page of words")},
      {kRectangle},
  });
  const PdfText whole = read_pdf(pdf);
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> queued;
  const PdfText streamed = read_pdf(pdf, [&](std::uint64_t number, std::string&& text, bool is_queued) {
    numbers.push_back(number);
    texts.push_back(std::move(text));
    if (is_queued) queued.push_back(number);
  });
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(texts, whole.pages);
  EXPECT_TRUE(streamed.pages.empty());
  EXPECT_EQ(streamed.notes, whole.notes);
  EXPECT_EQ(streamed.textless, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(queued, streamed.textless);

  struct Enough {};
  numbers.clear();
  EXPECT_THROW(read_pdf(pdf,
                        [&](std::uint64_t number, std::string&&, bool) {
                          numbers.push_back(number);
                          if (number == 2) throw Enough{};
                        }),
               Enough);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));

  int calls = 0;
  const PdfText none = read_pdf("not a pdf at all", [&](std::uint64_t, std::string&&, bool) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(none.notes, std::vector<std::string>{std::string(kPdfUnreadable)});
}

TEST(PdfRead, DrawingOperators) {
  const struct {
    const char* content;
    std::size_t drawn;
  } cases[] = {
      {"BT /F1 12 Tf 72 700 Td (words) Tj ET", 0},
      {"q 1 0 0 1 5 5 cm 0.5 g Q", 0},
      {"10 10 m 20 20 l S", 2},
      {"10 10 m 20 20 30 30 40 40 c s", 2},
      {"0 0 5 5 re f 0 0 5 5 re F 0 0 5 5 re f* 0 0 5 5 re B 0 0 5 5 re b", 10},
      {"0 0 612 792 re W n BT /F1 12 Tf 72 700 Td (clipped) Tj ET", 1},
      {"/Im1 Do", 1},
      {"/Sh1 sh", 1},
      {"BI /W 1 /H 1 /BPC 8 /CS /G ID \x80 EI", 1},
      {"(re) Tj /Do /f", 0},
  };
  std::vector<FixturePage> pages;
  for (const auto& c : cases) pages.push_back({c.content});
  const auto read = pdf_pages(fixture_pdf(pages));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), std::size(cases));
  for (std::size_t i = 0; i < read->size(); ++i) EXPECT_EQ((*read)[i].drawing, cases[i].drawn) << cases[i].content;
}

TEST(PdfRead, AnAnnotationsAppearanceGivesTextButNoDrawing) {
  FixturePage page(text_line("The page itself says enough words here"));
  page.annotation = "0 0 50 50 re f 10 10 m 40 40 l S " + text_line("Stamped", 72, 400, 12);
  const auto read = pdf_pages(fixture_pdf({page}));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].drawing, 0u);
  EXPECT_NE((*read)[0].text.find("Stamped"), std::string::npos) << (*read)[0].text;
}

// A page that places the form /Fm1 (with the given dictionary entries) among words of its own,
// `before` placing it once more first; the form shows words of its own and draws.
FixturePage form_page(const std::string& before, const std::string& entries) {
  FixturePage page(before + "q 1 0 0 1 20 40 cm /Fm1 Do Q " + text_line("Beside the form", 72, 300, 12));
  page.form = text_line("Inside the form", 10, 10, 12) + "0 0 30 30 re f ";
  page.form_entries = entries;
  return page;
}

// The text of each page, read with the pages of a document in one run, is the reader's text of
// that page read alone: nothing of one page reaches the next, and forms are placed as the reader
// places them.
TEST(PdfRead, EachPagesTextIsTheReadersTextOfThatPageAlone) {
  FixturePage stamped(text_line("Under the stamp"));
  stamped.annotation = text_line("Stamped", 72, 400, 12);
  const std::string pdf = fixture_pdf({
      {text_line("First page words") + text_line("second line", 72, 600, 12)},
      // A replacement-text span that the page never closes.
      {"/Span << /ActualText (Replacement) >> BDC " + text_line("Spanned words")},
      {text_line("Third page after the open span")},
      {"/Span << /ActualText (Whole) >> BDC " + text_line("Closed span") + "EMC " + text_line("after", 72, 500)},
      {text_line("Left column", 72, 700, 10) + text_line("Right column", 320, 700, 10) + kRectangle, 400, 500},
      stamped,
      {""},
      form_page("", "/BBox [0 0 300 300] /Matrix [1 0 0 1 100 100]"),
      // Turned a quarter, in a transparency group, with a matrix entry that is no number.
      form_page("", "/BBox [0 0 500 500] /Matrix [0 1 -1 0 (x) 100] /Group << /S /Transparency /I true >>"),
      // Placed twice; and a form without a box, which is not drawn.
      form_page("/Fm1 Do ", "/BBox [0 0 300 300]"),
      form_page("", "/Matrix [1 0 0 1 0 0]"),
  });
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  ASSERT_TRUE(document);
  const auto texts = pdf_page_texts(pdf);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), static_cast<std::size_t>(document->pages()));
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    ASSERT_TRUE(page);
    const poppler::byte_array alone = page->text().to_utf8();
    // The reader's text output ends each page with a form feed of its own, which is no part of the
    // page's text.
    std::string reference(alone.begin(), alone.end());
    if (reference.ends_with('\f')) reference.pop_back();
    EXPECT_EQ((*texts)[static_cast<std::size_t>(i)], reference) << "page " << i + 1;
  }
  EXPECT_NE((*texts)[2].find("Third page after the open span"), std::string::npos);
  EXPECT_NE((*texts)[7].find("Inside the form"), std::string::npos) << (*texts)[7];
  EXPECT_EQ((*texts)[10].find("Inside the form"), std::string::npos) << (*texts)[10];
}

// ---- Pictures on pages without text ----

// A page without text is rendered for character recognition, and the renderer decodes its
// pictures from their stored bytes: a picture that the picture judge refuses is refused in a PDF
// too, whether many pages place one picture object or a page holds it inside its content.
TEST(PdfPictures, APageWithAPictureTheJudgeRefusesIsNotQueued) {
  using testkit::picture_headers::jpeg_scans;
  const std::string hostile = jpeg_scans(4096, 1000);
  const std::string ordinary = jpeg_scans(4096, 10);
  const auto sharing = [](const std::string& jpeg, std::size_t pages) {
    return testkit::shared_content_pdf(
        "q 612 0 0 792 0 0 cm /Im0 Do Q", pages, "", "/XObject << /Im0 5 0 R >>",
        {testkit::stream_object("/Type /XObject /Subtype /Image /Width 4096 /Height 4096 /ColorSpace /DeviceRGB "
                                "/BitsPerComponent 8 /Filter /DCTDecode",
                                jpeg)});
  };
  const std::string refusal =
      "The words of pages 1, 2, 3, 4, 5, 6, 7 and 8 and 52 more were not read: each holds a picture that is stored in "
      "1,000 scans, more than Fernhive reads in one picture. View the original";
  const PdfText shared = read_pdf(sharing(hostile, 60));
  EXPECT_TRUE(shared.textless.empty());
  ASSERT_EQ(shared.notes.size(), 61u);
  EXPECT_EQ(shared.notes.back(), refusal);

  const PdfText fine = read_pdf(sharing(ordinary, 60));
  EXPECT_EQ(fine.textless, numbers(1, 60));
  EXPECT_EQ(fine.notes.size(), 60u);

  // Inside the content: the walk ends with the picture, so the content after it is read as it is.
  const std::string inline_picture = "q 100 0 0 100 0 0 cm BI /W 4096 /H 4096 /CS /G /BPC 8 /F /DCT ID " + hostile +
                                     " EI Q " + kRectangle;
  const PdfText inside = read_pdf(fixture_pdf({{inline_picture}, {kRectangle}}));
  EXPECT_EQ(inside.textless, std::vector<std::uint64_t>{2});
  EXPECT_EQ(inside.notes, (std::vector<std::string>{
                              drawn_note(1), drawn_note(2),
                              "The words of page 1 were not read: it holds a picture that is stored in 1,000 scans, "
                              "more than Fernhive reads in one picture. View the original"}));
}

// Pages of 612 × 792 points that each draw a picture object of their own over the page, 1,024²
// grey, with a content object of their own: page i's content is `content(i)`, its picture's
// stored bytes `picture(i)`.
template <typename Content, typename Picture>
std::string own_pictures_pdf(std::size_t count, Content content, Picture picture) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < count; ++i) {
    objects.push_back(testkit::stream_object(
        "/Type /XObject /Subtype /Image /Width 1024 /Height 1024 /ColorSpace /DeviceGray /BitsPerComponent 8",
        picture(i)));
    objects.push_back(testkit::stream_object("", content(i)));
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /XObject << /Im0 {} 0 R >> >> >>",
                                  objects.size(), objects.size() - 1));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count);
  return testkit::pdf_of(objects);
}

const std::string kPastPictures =
    "The words of pages 4 and 5 were not read: drawing their pictures for character recognition would take more work "
    "than Fernhive allows for the pictures of one file. View the original";

// Rendering decodes a picture each time a page places it: the pages queued for recognition draw
// at most so many pixels between them, and a page past that is said to be left out.
TEST(PdfPictures, ThePagesQueuedDrawAtMostSoManyPictures) {
  const std::string pdf = own_pictures_pdf(
      5, [](std::size_t) { return std::string("q 612 0 0 792 0 0 cm /Im0 Do Q"); },
      [](std::size_t i) { return fmt::format("picture {}", i); });
  std::vector<std::string> pages;
  const PdfText got = read_pdf(
      pdf, [&](std::uint64_t, std::string&& text, bool) { pages.push_back(std::move(text)); },
      PdfBudget{office::kDocumentTextBudget, 1ull << 40, 3ull << 20});
  EXPECT_EQ(got.textless, numbers(1, 3));
  ASSERT_EQ(got.notes.size(), 6u);
  EXPECT_EQ(got.notes.back(), kPastPictures);
}

// Pages that render alike (the same boxes, content and resources, object for object and byte for
// byte, whatever the objects' numbers) are rendered and read once by the recognition helper, so
// their pictures count once; pages that draw one picture in different ways each count it.
TEST(PdfPictures, PagesThatRenderAlikeCountTheirPicturesOnce) {
  const std::string picture = testkit::stream_object(
      "/Type /XObject /Subtype /Image /Width 1024 /Height 1024 /ColorSpace /DeviceGray /BitsPerComponent 8", "");
  const std::string draw = "q 612 0 0 792 0 0 cm /Im0 Do Q";
  const auto same = [&](std::size_t) { return draw; };
  const struct {
    const char* what;
    std::string pdf;
    std::vector<std::uint64_t> queued;
  } cases[] = {
      {"one content stream and one picture",
       testkit::shared_content_pdf(draw, 5, "", "/XObject << /Im0 5 0 R >>", {picture}), numbers(1, 5)},
      {"content streams and pictures of their own, byte for byte alike",
       own_pictures_pdf(5, same, [](std::size_t) { return std::string("one picture"); }), numbers(1, 5)},
      {"pictures that differ", own_pictures_pdf(5, same, [](std::size_t i) { return fmt::format("picture {}", i); }),
       numbers(1, 3)},
      {"one picture drawn in different places",
       own_pictures_pdf(
           5, [](std::size_t i) { return fmt::format("q 600 0 0 780 {} 0 cm /Im0 Do Q", i); },
           [](std::size_t) { return std::string("one picture"); }),
       numbers(1, 3)},
  };
  for (const auto& c : cases) {
    const PdfText got = read_pdf(
        c.pdf, [](std::uint64_t, std::string&&, bool) {}, PdfBudget{office::kDocumentTextBudget, 1ull << 40, 3ull << 20});
    EXPECT_EQ(got.textless, c.queued) << c.what;
    EXPECT_EQ(got.notes.back() == kPastPictures, c.queued.size() < 5) << c.what;
  }
}

// A picture can be drawn where the reader's text pass never looks: in a tiling pattern, in a Type
// 3 font's glyph, in a soft mask. Every picture a page reaches is judged before the page goes to
// recognition, and one it reaches only there counts towards what its pictures cost.
TEST(PdfPictures, PicturesAPageReachesAnywhereAreJudged) {
  using testkit::picture_headers::jpeg_scans;
  const auto picture = [](const std::string& jpeg, const char* colours) {
    return testkit::stream_object(
        fmt::format("/Type /XObject /Subtype /Image /Width 4096 /Height 4096 /ColorSpace {} /BitsPerComponent 8 "
                    "/Filter /DCTDecode",
                    colours),
        jpeg);
  };
  // Objects 1 and 2 are the catalog and the page tree, 3 the picture, 4 the page, 5 its content and
  // 6 on what the page's resources name.
  const auto page_with = [](const std::string& picture_object, const std::string& content,
                            const std::string& resources, const std::vector<std::string>& more) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>", picture_object,
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << {} >> >>",
                    resources),
        testkit::stream_object("", content)};
    objects.insert(objects.end(), more.begin(), more.end());
    return testkit::pdf_of(objects);
  };
  const auto in_pattern = [&](const std::string& object) {
    return page_with(object, "/Pattern cs /P0 scn 0 0 612 792 re f", "/Pattern << /P0 6 0 R >>",
                     {testkit::stream_object("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 100 100] "
                                             "/XStep 100 /YStep 100 /Resources << /XObject << /Im0 3 0 R >> >>",
                                             "q 100 0 0 100 0 0 cm /Im0 Do Q")});
  };
  const auto in_glyph = [&](const std::string& object) {
    return page_with(object, "BT /T3 12 Tf 72 700 Td (a) Tj ET " + kRectangle, "/Font << /T3 6 0 R >>",
                     {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /FontMatrix [0.01 0 0 0.01 0 0] "
                      "/CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 "
                      "/LastChar 97 /Widths [100] /Resources << /XObject << /Im0 3 0 R >> >> >>",
                      testkit::stream_object("", "100 0 0 0 100 100 d1 q 100 0 0 100 0 0 cm /Im0 Do Q")});
  };
  const auto in_soft_mask = [&](const std::string& object) {
    return page_with(object, "/GS0 gs " + kRectangle, "/ExtGState << /GS0 6 0 R >>",
                     {"<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 7 0 R >> >>",
                      testkit::stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency "
                                             "/CS /DeviceGray >> /Resources << /XObject << /Im0 3 0 R >> >>",
                                             "q 612 0 0 792 0 0 cm /Im0 Do Q")});
  };
  const std::string hostile = picture(jpeg_scans(4096, 1000), "/DeviceRGB");
  const std::string ordinary = picture(jpeg_scans(4096, 10), "/DeviceRGB");
  const std::string refused =
      "The words of page 1 were not read: it holds a picture that is stored in 1,000 scans, more than Fernhive reads in "
      "one picture. View the original";
  const std::string too_costly =
      "The words of page 1 were not read: drawing its pictures for character recognition would take more work than "
      "Fernhive allows for the pictures of one file. View the original";
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> make;
  } ways[] = {{"a pattern", in_pattern}, {"a Type 3 glyph", in_glyph}, {"a soft mask", in_soft_mask}};
  // The ordinary picture is 4,096² drawn in 4 passes.
  const PdfBudget tight{office::kDocumentTextBudget, 1ull << 40, 4096ull * 4096 * 4 - 1};
  for (const auto& way : ways) {
    const PdfText judged = read_pdf(way.make(hostile));
    EXPECT_TRUE(judged.textless.empty()) << way.what;
    EXPECT_EQ(judged.notes, (std::vector<std::string>{drawn_note(1), refused})) << way.what;

    EXPECT_EQ(read_pdf(way.make(ordinary)).textless, std::vector<std::uint64_t>{1}) << way.what;
    const PdfText costly = read_pdf(way.make(ordinary), [](std::uint64_t, std::string&&, bool) {}, tight);
    EXPECT_TRUE(costly.textless.empty()) << way.what;
    EXPECT_EQ(costly.notes, (std::vector<std::string>{drawn_note(1), too_costly})) << way.what;
  }
}

// A picture's decoder is judged inside a PDF as it is for a picture: a JBIG2 picture by its page
// and regions (whatever the picture's dictionary says), a JPEG by what it holds whole.
TEST(PdfPictures, PicturesAreJudgedByWhatTheirDecoderBuilds) {
  const auto one_picture = [](const std::string& entries, const std::string& bytes) {
    return testkit::shared_content_pdf(
        "q 612 0 0 792 0 0 cm /Im0 Do Q", 1, "", "/XObject << /Im0 5 0 R >>",
        {testkit::stream_object("/Type /XObject /Subtype /Image " + entries, bytes)});
  };
  using testkit::picture_headers::be;
  // A JBIG2 page of 1 × 1 with a region of 30,000² on it.
  const std::string jbig2 = be(1, 4) + "\x30" + std::string(1, '\0') + "\x01" + be(19, 4) + be(1, 4) + be(1, 4) +
                            be(0, 4) + be(0, 4) + std::string(1, '\0') + be(0, 2) + be(2, 4) + "\x26" +
                            std::string(1, '\0') + "\x01" + be(19, 4) + be(30'000, 4) + be(30'000, 4) + be(0, 4) +
                            be(0, 4) + std::string(1, '\0') + "ab";
  const PdfText large = read_pdf(
      one_picture("/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode", jbig2));
  EXPECT_TRUE(large.textless.empty());
  EXPECT_EQ(large.notes.back(),
            "The words of page 1 were not read: it holds a picture larger than any scanned page. Save the page as a "
            "smaller picture and add that");

  const PdfText whole = read_pdf(one_picture(
      "/Width 12000 /Height 12000 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
      testkit::picture_headers::jpeg_scans(12'000, 2)));
  EXPECT_TRUE(whole.textless.empty());
  EXPECT_EQ(whole.notes.back(),
            "The words of page 1 were not read: it holds a picture that is stored in a form that is decoded whole, into "
            "824 MB, more than the 256 MB Fernhive decodes a picture into at once. View the original");
}

// ---- The budgets of one document ----

constexpr std::uint64_t kPlenty = 1ull << 40;
const std::string kCutNote(office::kTextCutNote);

// The note of a document whose work allowance ran out on page `partly`, with the pages after it
// up to `last` not read.
std::string work_note(std::uint64_t partly, std::uint64_t last) {
  const std::string why = "reading the file takes more work than Fernhive allows for a file of its size. View the original";
  if (partly == last) return fmt::format("Page {} was read only in part: {}", partly, why);
  if (partly + 1 == last) return fmt::format("Page {} was not read, and page {} only in part: {}", last, partly, why);
  return fmt::format("Pages {} to {} were not read, and page {} only in part: {}", partly + 1, last, partly, why);
}
using pdf_pages::Work;

// Reads `pdf` within `budget`, keeping the pages.
PdfText read_within(const std::string& pdf, const PdfBudget& budget) {
  std::vector<std::string> pages;
  PdfText out = read_pdf(
      pdf, [&](std::uint64_t, std::string&& text, bool) { pages.push_back(std::move(text)); }, budget);
  out.pages = std::move(pages);
  return out;
}

TEST(PdfBudget, TextIsCutAtTheBudgetAndNoLaterPageIsRead) {
  const std::string pdf = fixture_pdf({{text_line("First page")},
                                       {text_line("Second page")},
                                       {text_line("Third page")},
                                       {text_line("Fourth") + kRectangle}});
  const PdfText whole = read_pdf(pdf);
  ASSERT_EQ(whole.pages.size(), 4u);
  ASSERT_EQ(whole.notes, std::vector<std::string>{drawn_note(4)});

  const PdfText cut = read_within(pdf, {whole.pages[0].size() + 5, kPlenty});
  EXPECT_EQ(cut.pages, (std::vector<std::string>{whole.pages[0], whole.pages[1].substr(0, 5), "", ""}));
  // Page 4 was not run, so it has no drawing note.
  EXPECT_EQ(cut.notes, std::vector<std::string>{kCutNote});

  // A budget the whole text fits in exactly leaves it as it is.
  std::size_t total = 0;
  for (const std::string& page : whole.pages) total += page.size();
  const PdfText fits = read_within(pdf, {total, kPlenty});
  EXPECT_EQ(fits.pages, whole.pages);
  EXPECT_EQ(fits.notes, whole.notes);
}

// What showing `characters` characters and setting up `fonts` fonts on one page cost.
std::uint64_t characters_cost(std::uint64_t characters) {
  const std::uint64_t plain = std::min(characters, Work::kCrowdedAfter);
  return plain * Work::kCharacter + (characters - plain) * Work::kCrowdedCharacter;
}
std::uint64_t fonts_cost(std::uint64_t fonts) {
  const std::uint64_t plain = std::min(fonts, Work::kCrowdedAfterFonts);
  return plain * Work::kSetUp + (fonts - plain) * Work::kCrowdedSetUp;
}

// Whatever a page's content costs most in (bytes, operators, characters, fonts), a page that runs
// a content stream another page ran pays for it again: an allowance of forty runs (and the file's
// own bytes) reads all forty pages, one of three and a half runs no more than four.
TEST(PdfBudget, PagesThatShareOneContentStreamEachPayForIt) {
  const std::string words = "BT /F1 12 Tf 72 700 Td (Shared words) Tj ET";  // 5 operators, 12 characters
  std::string fonts = "/Font << /F1 3 0 R";
  for (int i = 2; i <= 400; ++i) fonts += fmt::format(" /F{} 3 0 R", i);
  fonts += " >>";
  std::string repeated;
  for (int i = 0; i < 2000; ++i) repeated += "q Q ";
  const std::string one_font = "/Font << /F1 3 0 R >>";
  std::string crowded = "BT /F1 12 Tf 72 700 Td 14 TL";
  for (int i = 0; i < 20; ++i) crowded += " (" + std::string(1000, 'x') + ") '";
  crowded += " ET";
  const struct {
    const char* what;
    std::string content;
    std::string resources;
    std::uint64_t operators;
    std::uint64_t characters;
    std::uint64_t fonts;
  } cases[] = {
      {"words", words, one_font, 5, 12, 1},
      {"spaces", std::string(64 << 10, ' ') + words, one_font, 5, 12, 1},
      {"operators", repeated + words, one_font, 4005, 12, 1},
      // A page crowded with characters: twenty lines of a thousand, most of them past its right edge.
      {"characters", crowded, one_font, 25, 20000, 1},
      {"fonts", words, fonts, 5, 12, 400},
  };
  for (const auto& c : cases) {
    const std::string pdf = testkit::shared_content_pdf(c.content, 40, "", c.resources);
    const std::uint64_t run = c.content.size() * (Work::kContentByte + Work::kFileByte) +
                              c.operators * Work::kOperator + characters_cost(c.characters) + fonts_cost(c.fonts);
    // The file's own bytes are read too: to load it, and each page's objects (each font it names
    // among them) as the page runs.
    const std::uint64_t file = (2 * pdf.size() + 40 * (512 + 128 * c.fonts)) * Work::kFileByte;
    const PdfText all = read_within(pdf, {office::kDocumentTextBudget, 40 * run + file});
    ASSERT_EQ(all.pages.size(), 40u) << c.what;
    ASSERT_FALSE(text::trim(all.pages[0]).empty()) << c.what;
    for (const std::string& page : all.pages) EXPECT_EQ(page, all.pages[0]) << c.what;
    EXPECT_TRUE(all.notes.empty()) << c.what;

    const PdfText some = read_within(pdf, {office::kDocumentTextBudget, 3 * run + run / 2});
    ASSERT_EQ(some.pages.size(), 40u) << c.what;
    EXPECT_EQ(some.pages[0], all.pages[0]) << c.what;
    for (std::size_t i = 4; i < 40; ++i) EXPECT_EQ(some.pages[i], "") << c.what << " page " << i + 1;
    // The allowance runs out on one of the first four pages (the file's own bytes take some of it):
    // the note names that page and the pages after it.
    ASSERT_EQ(some.notes.size(), 1u) << c.what;
    const std::vector<std::string> cut_on_one_of_four = {work_note(1, 40), work_note(2, 40), work_note(3, 40),
                                                         work_note(4, 40)};
    EXPECT_NE(std::find(cut_on_one_of_four.begin(), cut_on_one_of_four.end(), some.notes[0]), cut_on_one_of_four.end())
        << c.what << ": " << some.notes[0];
  }
}

// A line crowded with more characters than any ordinary line holds keeps its first ones; the
// lines beside it are read whole.
TEST(PdfBudget, ALineHoldsAtMostSoManyCharacters) {
  const std::string crowded(1500, 'm');
  const std::string pdf = fixture_pdf({{text_line(crowded, 10, 150, 4) + text_line("The next line", 10, 100, 12), 6000, 200},
                                       {text_line("Second page")}});
  const PdfText got = read_pdf(pdf);
  ASSERT_EQ(got.pages.size(), 2u);
  EXPECT_EQ(static_cast<std::size_t>(std::count(got.pages[0].begin(), got.pages[0].end(), 'm')), pdf_pages::kMostOnOneLine);
  EXPECT_NE(got.pages[0].find("The next line"), std::string::npos);
  EXPECT_EQ(text::trim(got.pages[1]), "Second page");
  EXPECT_EQ(got.notes, std::vector<std::string>{kCutNote});
}

// Forms that place forms multiply: eight levels, each placing the one below eight times, show
// the words at the bottom 16,777,216 times from a file of a few hundred bytes. Every placing pays,
// so the reading ends once the allowance is spent, with the first placings' words read.
TEST(PdfBudget, FormsPayEachTimeTheyArePlaced) {
  const std::string pdf = testkit::nested_forms_pdf(text_line("Deep words"));
  const PdfText got = read_within(pdf, {office::kDocumentTextBudget, 1 << 20});
  ASSERT_EQ(got.pages.size(), 1u);
  EXPECT_NE(got.pages[0].find("Deep words"), std::string::npos) << got.pages[0];
  EXPECT_EQ(got.notes, (std::vector<std::string>{drawn_note(1), work_note(1, 1)}));  // placing a form draws
}

// `pages` pages of one line each, each page's font with a character map that unpacks to `bytes`
// (its own font, or one font that every page shares).
std::string character_maps_pdf(int pages, std::size_t bytes, bool shared) {
  const std::string cmap = std::string(bytes, ' ') +
                           "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <00> <FF> "
                           "endcodespacerange 1 beginbfchar <41> <0041> endbfchar endcmap end end\n";
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      testkit::stream_object("/Filter /FlateDecode", testkit::deflated(cmap))};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    std::string font = "3";
    if (!shared) {
      objects.push_back(testkit::stream_object("/Filter /FlateDecode", testkit::deflated(cmap)));
      font = std::to_string(objects.size());
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode " + font + " 0 R >>");
    const std::size_t font_object = objects.size();
    objects.push_back(testkit::stream_object("", text_line(fmt::format("Page {} of many", i + 1))));
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 {} 0 R >> >> >>",
                                  objects.size(), font_object));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::pdf_of(objects);
}

// Every page sets its fonts up again, and setting a font up reads its character map, which costs
// far more to read than to unpack. The maps a document's fonts hold, each counted once, may unpack
// to so many bytes: past them no more pages are read, and the note says which pages were left out
// and why, the same on every run. A map that every page shares counts once.
TEST(PdfBudget, TheFontsCharacterMapsMayUnpackToSoManyBytes) {
  const std::size_t map = 4u << 20;
  const PdfText own = read_within(character_maps_pdf(12, map, false), {office::kDocumentTextBudget, kPlenty});
  ASSERT_EQ(own.pages.size(), 12u);
  const std::size_t read_whole = pdf_pages::kMostCharacterMapBytes / (map + 190);  // each map and its words
  for (std::size_t i = 0; i < read_whole; ++i) EXPECT_EQ(text::trim(own.pages[i]), fmt::format("Page {} of many", i + 1));
  for (std::size_t i = read_whole + 1; i < 12; ++i) EXPECT_EQ(own.pages[i], "") << "page " << i + 1;
  EXPECT_EQ(own.notes, std::vector<std::string>{fmt::format(
                           "Pages {} to 12 were not read, and page {} only in part: the file's fonts hold more than 32 MB "
                           "of character maps (the tables that tell which letters a font draws), more than Fernhive "
                           "reads in one file. View the original",
                           read_whole + 2, read_whole + 1)});
  const PdfText again = read_within(character_maps_pdf(12, map, false), {office::kDocumentTextBudget, kPlenty});
  EXPECT_EQ(again.pages, own.pages);

  const PdfText shared = read_within(character_maps_pdf(12, map, true), {office::kDocumentTextBudget, kPlenty});
  ASSERT_EQ(shared.pages.size(), 12u);
  EXPECT_EQ(text::trim(shared.pages[11]), "Page 12 of many");
  EXPECT_TRUE(shared.notes.empty());
}

// A page of drawings and no words goes to character recognition, unless its reading ran out of
// allowance: rendering it would run the same content again with no bound. Pages after it are not
// run, so they are neither noted nor queued.
TEST(PdfBudget, APageCutByTheAllowanceIsNotQueuedForRecognition) {
  std::string drawings;
  for (int i = 0; i < 2000; ++i) drawings += kRectangle;
  const std::string pdf = testkit::shared_content_pdf(drawings, 2);
  const PdfText whole = read_within(pdf, {office::kDocumentTextBudget, kPlenty});
  EXPECT_EQ(whole.textless, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(whole.notes, (std::vector<std::string>{drawn_note(1), drawn_note(2)}));

  // Enough to load the file and start the first page, not to run half of its content.
  const std::uint64_t allowance = (2 * pdf.size() + 4096) * Work::kFileByte + drawings.size() / 2 * Work::kContentByte;
  const PdfText cut = read_within(pdf, {office::kDocumentTextBudget, allowance});
  EXPECT_TRUE(cut.textless.empty());
  EXPECT_EQ(cut.notes, (std::vector<std::string>{drawn_note(1), work_note(1, 2)}));
}

// Annotations that share one appearance each pay for showing it; the page's own content, read
// first, keeps its words.
TEST(PdfBudget, AnnotationsPayForEachAppearanceTheyShow) {
  const std::string stamp = std::string(4096, ' ') + text_line("Stamped", 72, 400, 12);
  std::string annotations;
  for (int i = 0; i < 100; ++i) annotations += "6 0 R ";
  const std::string pdf = testkit::pdf_of({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [7 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      testkit::stream_object("", text_line("The page itself")),
      testkit::stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>",
                             stamp),
      "<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] /AP << /N 5 0 R >> >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 3 0 R >> >> "
      "/Annots [" + annotations + "] >>",
  });
  const PdfText all = read_within(pdf, {office::kDocumentTextBudget, kPlenty});
  ASSERT_EQ(all.pages.size(), 1u);
  EXPECT_NE(all.pages[0].find("Stamped"), std::string::npos);
  EXPECT_TRUE(all.notes.empty());

  // Room to load the 100 annotations and show about ten of them.
  const std::uint64_t shown =
      stamp.size() + 5 * Work::kOperator + 7 * Work::kCharacter + Work::kSetUp + Work::kAnnotation;
  const PdfText some = read_within(pdf, {office::kDocumentTextBudget, 100 * Work::kSetUp + 10 * shown + 40'000});
  ASSERT_EQ(some.pages.size(), 1u);
  EXPECT_NE(some.pages[0].find("The page itself"), std::string::npos);
  EXPECT_NE(some.pages[0].find("Stamped"), std::string::npos);
  EXPECT_EQ(some.notes, std::vector<std::string>{work_note(1, 1)});
}

// An ordinary file never meets the allowance of its size.
TEST(PdfBudget, OrdinaryFilesReadWhole) {
  std::vector<FixturePage> pages;
  for (int i = 0; i < 60; ++i) {
    std::string content = "BT /F1 10 Tf 72 740 Td 12 TL";
    for (int line = 0; line < 55; ++line)
      content += fmt::format(" (Line {} of page {}: the quarterly figures held steady) '", line, i + 1);
    pages.emplace_back(content + " ET " + kRectangle);
  }
  const PdfText got = read_pdf(fixture_pdf(pages));
  ASSERT_EQ(got.pages.size(), 60u);
  EXPECT_NE(got.pages[59].find("Line 54 of page 60"), std::string::npos);
  EXPECT_EQ(std::count(got.notes.begin(), got.notes.end(), kCutNote), 0);
  // The only notes are the drawn pages' own: no page was left out or read in part.
  for (const std::string& note : got.notes) EXPECT_TRUE(note.ends_with("so check the original page")) << note;
}

// ---- What the reader decodes and reserves outside the pages' content ----

// One page of `words` in Helvetica as /F1 whose font carries a character map: `map` stored as the
// stream's data under `filters`.
std::string mapped_font_pdf(const std::string& words, const std::string& map, const std::string& filters) {
  return testkit::pdf_of({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /ToUnicode 4 0 R >>",
      testkit::stream_object(filters, map),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
      testkit::stream_object("", text_line(words)),
  });
}

// A character map that maps nothing, after `padding` spaces.
std::string empty_map(std::size_t padding) {
  return std::string(padding, ' ') +
         "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Empty def "
         "1 begincodespacerange <00> <FF> endcodespacerange endcmap CMapName currentdict /CMap defineresource pop end "
         "end\n";
}

// `count` pages of `words`, the pages kept in one object stream whose decoded bytes start with
// `padding` spaces.
std::string packed_pages_pdf(const std::string& words, int count, std::size_t padding) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
                                      testkit::stream_object("", text_line(words))};
  std::vector<int> packed_in(objects.size(), -1);
  std::string kids;
  for (int i = 0; i < count; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                      "/Resources << /Font << /F1 3 0 R >> >> >>");
    packed_in.push_back(0);
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count);
  return testkit::xref_stream_pdf(objects, packed_in, padding);
}

// Every stream the reader decodes is charged, not only the pages' content: a font's character
// map and an object stream holding the pages cost what they decode to (whatever filters they
// pass through, deflated twice among them), so a few kilobytes that decode to megabytes spend an
// allowance of a few megabytes; the same shapes read whole within the allowance of their size.
TEST(PdfBudget, EveryDecodedStreamIsCharged) {
  constexpr std::size_t kPadding = 8u << 20;
  const std::string twice = testkit::deflated(testkit::deflated(empty_map(kPadding)));
  const struct {
    const char* what;
    std::string pdf;
  } cases[] = {
      {"a character map", mapped_font_pdf("Mapped words", testkit::deflated(empty_map(kPadding)), "/Filter /FlateDecode")},
      {"a character map deflated twice", mapped_font_pdf("Mapped words", twice, "/Filter [/FlateDecode /FlateDecode]")},
      {"pages in an object stream", packed_pages_pdf("Packed words", 3, kPadding)},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.pdf.size(), 64u << 10) << c.what;
    const auto whole = pdf_pages::read_pages(c.pdf);
    ASSERT_TRUE(whole) << c.what;
    ASSERT_FALSE(whole->empty()) << c.what;
    for (const auto& page : *whole) {
      EXPECT_FALSE(page.cut) << c.what;
      EXPECT_NE(page.text.find("words"), std::string::npos) << c.what;
    }

    std::vector<pdf_pages::PageRead> pages;
    const auto count = pdf_pages::read_pages(
        c.pdf,
        [&](std::size_t, pdf_pages::PageRead&& page) {
          pages.push_back(std::move(page));
          return true;
        },
        kPadding / 2);
    if (!count) continue;  // spent before the document was loaded
    ASSERT_FALSE(pages.empty()) << c.what;
    EXPECT_TRUE(pages[0].cut) << c.what;
    EXPECT_EQ(pages[0].text.find("words"), std::string::npos) << c.what;
  }
}

// The reader reserves room for as many objects as a file's cross-reference says (its size, its
// sections) and as the largest object number when it rebuilds a damaged one. A file that states
// more objects than it has bytes (and 4,096) is not loaded, so a few hundred bytes never reserve
// gigabytes; one that states what it holds loads, in memory or read in pieces.
TEST(PdfRead, CountsOfObjectsPastWhatTheFileHoldsAreRefused) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      testkit::stream_object("", text_line("Counted")),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  const std::string table = testkit::pdf_of(objects);
  const auto replaced = [](std::string pdf, const std::string& from, const std::string& to) {
    pdf.replace(pdf.find(from), from.size(), to);
    return pdf;
  };
  const auto damaged = [&](const std::string& extra) {
    // No cross-reference where it says: the reader rebuilds it from the objects it finds.
    std::string pdf = replaced(table, "startxref\n", "startxref\n9");
    return replaced(pdf, "%PDF-1.4\n", "%PDF-1.4\n" + extra);
  };
  const struct {
    const char* what;
    std::string pdf;
    bool loads;
  } cases[] = {
      {"a table", table, true},
      {"a cross-reference stream", testkit::xref_stream_pdf(objects), true},
      {"a trailer's size a little large", replaced(table, "/Size 6", "/Size 4000"), true},
      {"a damaged file rebuilt", damaged(""), true},
      {"a stream's size of millions", testkit::xref_stream_pdf(objects, {}, 0, 16'777'216), false},
      {"a trailer's size of millions", replaced(table, "/Size 6", "/Size 33554432"), false},
      {"a size written with an escape", replaced(table, "/Size 6", "/S#69ze 33554432"), false},
      {"a section of millions", replaced(table, "xref\n0 6", "xref\n0 16000000"), false},
      {"a section far on", replaced(table, "trailer", "16000000 1\n0000000009 00000 n \ntrailer"), false},
      {"a stream's index far on",
       replaced(testkit::xref_stream_pdf(objects), "/W [1 4 2]", "/Index [0 3 16000000 4] /W [1 4 2]"), false},
      {"an object numbered in millions in a damaged file", damaged("50000000 0 obj\n<< >>\nendobj\n"), false},
  };
  for (const auto& c : cases) {
    const auto in_memory = pdf_pages::read_pages(c.pdf);
    EXPECT_EQ(in_memory.has_value(), c.loads) << c.what;
    if (c.loads && in_memory) {
      ASSERT_EQ(in_memory->size(), 1u) << c.what;
      EXPECT_NE(in_memory->front().text.find("Counted"), std::string::npos) << c.what;
    }
    const pdf_pages::Source pieces{{}, c.pdf.size(), [&](std::uint64_t at, char* into, std::size_t most) {
                                     const std::size_t n = std::min<std::size_t>(most, c.pdf.size() - at);
                                     std::copy_n(c.pdf.data() + at, n, into);
                                     return n;
                                   }};
    const auto counted = pdf_pages::read_pages(pieces, [](std::size_t, pdf_pages::PageRead&&) { return true; },
                                               Work::allowance(c.pdf.size()));
    EXPECT_EQ(counted.has_value(), c.loads) << c.what << " in pieces";
  }
}

// Pictures written inside a page's content are passed over: the words after an honest one are
// read, and one whose declared size (up to two gigabytes) is far past what the content holds
// ends the content there at once, with the next page read.
TEST(PdfRead, InlinePicturesArePassedOver) {
  const std::string after = text_line("After the picture");
  const struct {
    const char* what;
    std::string content;
    bool words_after;
  } cases[] = {
      {"a mask", "q 8 0 0 8 72 72 cm BI /W 16 /H 2 /IM true ID " + std::string(4, '\xff') + " EI Q\n" + after, true},
      {"a grey picture", "q 4 0 0 4 72 72 cm BI /W 4 /H 4 /CS /G /BPC 8 ID " + std::string(16, 'x') + " EI Q\n" + after,
       true},
      {"a mask that declares two gigabytes",
       "q 8 0 0 8 72 72 cm BI /W 524280 /H 32767 /IM true ID " + std::string(4, '\xff') + " EI Q\n", false},
      {"a picture that declares more than memory holds",
       "q BI /W 2000000000 /H 2000000000 /CS /RGB /BPC 16 ID xx EI Q\n", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> contents(4, c.content);
    std::vector<FixturePage> pages;
    for (const std::string& content : contents) pages.emplace_back(content);
    pages.emplace_back(text_line("Next page"));
    const auto read = pdf_pages::read_pages(fixture_pdf(pages));
    ASSERT_TRUE(read) << c.what;
    ASSERT_EQ(read->size(), 5u) << c.what;
    EXPECT_EQ(read->front().text.find("After the picture") != std::string::npos, c.words_after) << c.what;
    EXPECT_FALSE(read->front().cut) << c.what;
    EXPECT_EQ(text::trim(read->back().text), "Next page") << c.what;
  }
}

// A page whose only drawing is a picture larger than any scanned page is not drawn for character
// recognition (drawing it costs every pixel it declares); one of a scan's size still is.
TEST(PdfRead, APictureLargerThanAnyScanIsNotSentToRecognition) {
  const std::string huge = "q 8 0 0 8 72 72 cm BI /W 524280 /H 32767 /IM true ID " + std::string(4, '\xff') + " EI Q\n";
  const std::string scan = "q 8 0 0 8 72 72 cm BI /W 16 /H 2 /IM true ID " + std::string(4, '\xff') + " EI Q\n";
  const PdfText read = read_pdf(fixture_pdf({FixturePage(huge), FixturePage(scan), FixturePage(huge)}),
                                [](std::uint64_t, std::string&&, bool) {});
  EXPECT_EQ(read.textless, std::vector<std::uint64_t>{2});
  EXPECT_NE(std::find(read.notes.begin(), read.notes.end(),
                      "The words of pages 1 and 3 were not read: each holds a picture larger than any scanned page. "
                      "Save those pages as a smaller picture and add that"),
            read.notes.end());
}

// ---- Reading scanned pages ----

// A recognizer that records what it was asked and gives a fixed answer.
struct FakeRecognizer {
  explicit FakeRecognizer(Result<ocr::PdfAnswer> given) : answer(std::move(given)) {}
  Result<ocr::PdfAnswer> answer;
  std::vector<std::uint64_t> asked;
  int calls = 0;
  PageRecognizer get() {
    return [this](int, std::span<const std::uint64_t> pages) {
      ++calls;
      asked.assign(pages.begin(), pages.end());
      return answer;
    };
  }
};

std::string read_note(std::string_view pages, bool one) {
  return fmt::format(
      "{} {} {} no text of {} own, so the words were read from a picture of the page by character recognition. That "
      "can make mistakes, so check the original page",
      one ? "page" : "pages", pages, one ? "has" : "have", one ? "its" : "their");
}

TEST(PdfScanned, NothingQueuedRunsNothing) {
  FakeRecognizer fake{ocr::PdfAnswer{}};
  std::vector<std::string> pages = {"a"};
  std::vector<std::string> notes = {"kept"};
  read_scanned_pages(-1, pages, notes, {}, fake.get());
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(notes, std::vector<std::string>{"kept"});
}

TEST(PdfScanned, RecognisedWordsReplaceThePageAndItsDrawingNote) {
  // Pages 1 and 12 both draw; only page 1 is read, and page 12's note stays.
  std::vector<std::string> pages(12, "own text of the page");
  pages[0] = "";
  std::vector<std::string> notes = {drawn_note(1), drawn_note(12)};
  FakeRecognizer fake{ocr::PdfAnswer{{{1, "scanned words"}}, false}};
  const std::vector<std::uint64_t> textless = {1};
  read_scanned_pages(-1, pages, notes, textless, fake.get());
  EXPECT_EQ(fake.asked, textless);
  EXPECT_EQ(pages[0], "scanned words");
  EXPECT_EQ(notes, (std::vector<std::string>{drawn_note(12), read_note("1", true)}));
}

TEST(PdfScanned, BlankAnswersAndPagesOutOfRange) {
  std::vector<std::string> pages = {"p1", "p2", "p3", "  "};
  std::vector<std::string> notes = {drawn_note(2), drawn_note(3), drawn_note(4)};
  // Page 4 gives only white space; pages 0 and 9 do not exist; 3 and 2 are read (in that order).
  FakeRecognizer fake{ocr::PdfAnswer{{{4, " \n\t"}, {3, "three"}, {0, "zero"}, {9, "nine"}, {2, "two"}}, false}};
  const std::vector<std::uint64_t> textless = {2, 3, 4};
  read_scanned_pages(-1, pages, notes, textless, fake.get());
  EXPECT_EQ(pages, (std::vector<std::string>{"p1", "two", "three", "  "}));
  EXPECT_EQ(notes, (std::vector<std::string>{drawn_note(4), read_note("2 and 3", false),
                                             "no words could be read on page 4. View the original"}));
}

TEST(PdfScanned, StoppedAtTheTimeLimit) {
  std::vector<std::string> pages(20);
  std::vector<std::string> notes;
  ocr::PdfAnswer answer{{}, true};
  for (std::uint64_t n = 1; n <= 10; ++n) answer.pages.emplace_back(n, n == 4 ? "" : "words");
  FakeRecognizer fake{answer};
  const auto textless = numbers(1, 20);
  read_scanned_pages(-1, pages, notes, textless, fake.get());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       read_note("1, 2, 3, 5, 6, 7, 8 and 9 and 1 more", false),
                       "no words could be read on page 4. View the original",
                       "page 11, 12, 13, 14, 15, 16, 17 and 18 and 2 more were not read before the time limit. View "
                       "the original"}));

  // One page missing from a run that ended by itself.
  std::vector<std::string> two(2);
  std::vector<std::string> two_notes;
  FakeRecognizer partial{ocr::PdfAnswer{{{1, "x"}}, false}};
  const std::vector<std::uint64_t> both = {1, 2};
  read_scanned_pages(-1, two, two_notes, both, partial.get());
  EXPECT_EQ(two_notes, (std::vector<std::string>{read_note("1", true), "page 2 was not read. View the original"}));
}

TEST(PdfScanned, AtMostSixtyPagesAreAsked) {
  std::vector<std::string> pages(75);
  std::vector<std::string> notes;
  ocr::PdfAnswer answer;
  for (std::uint64_t n = 1; n <= 60; ++n) answer.pages.emplace_back(n, "words");
  FakeRecognizer fake{answer};
  const auto textless = numbers(1, 75);
  read_scanned_pages(-1, pages, notes, textless, fake.get());
  EXPECT_EQ(fake.asked, numbers(1, 60));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], read_note("1, 2, 3, 4, 5, 6, 7 and 8 and 52 more", false));
  EXPECT_EQ(notes[1],
            "pages 61, 62, 63, 64, 65, 66, 67 and 68 and 7 more have no text of their own and were not read, because "
            "NOXEL reads at most 60 scanned pages in a file. View the original");

  // One page over the limit, and a failed recognition: both notes still come.
  std::vector<std::string> notes61;
  std::vector<std::string> pages61(61);
  FakeRecognizer failing{fail("the PDF is locked with a password")};
  const auto textless61 = numbers(1, 61);
  read_scanned_pages(-1, pages61, notes61, textless61, failing.get());
  EXPECT_EQ(notes61, (std::vector<std::string>{
                         "page 1, 2, 3, 4, 5, 6, 7 and 8 and 52 more of the PDF has no text of its own and could not be "
                         "read as a picture (the PDF is locked with a password). View the original",
                         "page 61 has no text of their own and was not read, because NOXEL reads at most 60 scanned "
                         "pages in a file. View the original"}));
  EXPECT_EQ(pages61, std::vector<std::string>(61));
}

// ---- With the real helper program ----

// The words of the fixtures, in a large plain font so that recognition is sure of them.
constexpr std::string_view kFirstLine = "Quarterly revenue grew";
constexpr std::string_view kSecondLine = "across every region";

// A page of 400 x 160 points with two lines of text.
FixturePage words_page() {
  return {text_line(kFirstLine, 20, 100, 30) + text_line(kSecondLine, 20, 50, 30), 400, 160};
}

// That page rendered to 8-bit grey at 3 pixels a point.
poppler::image rendered_words_page() {
  const std::string pdf = fixture_pdf({words_page()});
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  EXPECT_TRUE(document);
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  poppler::image image = renderer.render_page(page.get(), 216, 216);
  EXPECT_TRUE(image.is_valid());
  return image;
}

// A page that is nothing but a picture of the words page.
FixturePage scanned_page(const poppler::image& image) {
  FixturePage page{"q 400 0 0 160 0 0 cm /Im1 Do Q\n", 400, 160};
  page.grey_width = image.width();
  page.grey_height = image.height();
  for (int y = 0; y < image.height(); ++y)
    page.grey.append(image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row(),
                     static_cast<std::size_t>(image.width()));
  return page;
}

ocr::Config real_helper(const testkit::TempDir& dir) {
  ocr::Config config;
  config.carried = ocr::carried_program();
  config.tools = dir.path() / "tools";
  return config;
}

TEST(PdfRealHelper, PictureReadsBackItsWords) {
  testkit::TempDir dir;
  const fs::path png = dir / "words.png";
  ASSERT_TRUE(rendered_words_page().save(png.string(), "png"));
  ocr::Helper helper(real_helper(dir));
  auto words = helper.image(testkit::read_file(png), "png");
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, fmt::format("{}\n{}", kFirstLine, kSecondLine));

  auto damaged = helper.image("these bytes are no picture", "png");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("the image could not be read: ")) << damaged.error();
}

TEST(PdfRealHelper, TextPageAndScannedPage) {
  testkit::TempDir dir;
  const std::string pdf = fixture_pdf({words_page(), scanned_page(rendered_words_page())});
  PdfText got = read_pdf(pdf);
  ASSERT_EQ(got.pages.size(), 2u);
  EXPECT_EQ(got.notes, std::vector<std::string>{drawn_note(2)});
  EXPECT_EQ(got.textless, std::vector<std::uint64_t>{2});

  ocr::Helper helper(real_helper(dir));
  auto sealed = channel::sealed_file("pdf", pdf);
  ASSERT_TRUE(sealed) << sealed.error();
  read_scanned_pages(sealed->get(), got.pages, got.notes, got.textless,
                     [&](int file, std::span<const std::uint64_t> asked) { return helper.pdf(file, asked); });
  EXPECT_EQ(text::split_white_space(got.pages[0]), text::split_white_space(fmt::format("{} {}", kFirstLine, kSecondLine)));
  EXPECT_EQ(got.pages[1], fmt::format("{}\n{}", kFirstLine, kSecondLine));
  EXPECT_EQ(got.notes, std::vector<std::string>{read_note("2", true)});

  // The helper's own refusals of a run reach the caller as the run's sentence.
  const std::vector<std::uint64_t> page = {1};
  auto locked = helper.pdf("not a pdf", page);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "the PDF could not be opened");
  // Pages that do not exist get no answer; a page list with junk in it still names the others.
  auto missing = helper.pdf(pdf, std::vector<std::uint64_t>{0, 7});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->pages.empty());
  EXPECT_TRUE(missing->incomplete);
}

}  // namespace
}  // namespace noxel_core::sources
