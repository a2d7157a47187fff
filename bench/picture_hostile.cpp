// Hostile pictures and scanned PDFs beside ordinary ones of the same pixel count or length, for
// bench/picture_hostile.sh, which takes each in through source intake and compares what it costs:
//   noxel_picture_hostile write <folder>   writes every file below into the folder.
// The hostile files are files whose decoding once cost far more than their size, or than an
// ordinary file of as many pixels:
//   a progressive JPEG of 4,096² that repeats one refinement scan 1,000 and 4,000 times (the
//     ordinary peer: the same picture as its encoder wrote it);
//   progressive JPEGs of 8,192² and 16,384², held whole by their decoder (peers: the same pictures
//     stored in one scan);
//   GIFs whose screen and first frame are 1 × 1 and that hold 10 and 100 frames of 4,000² after
//     it (peer: one frame of 4,000²);
//   a blank PNG of 16,384² at 1 bit a pixel (peer: the same at 8 bits);
//   a TIFF that gives its width twice, 16,384 first and 100 last, and TIFFs of 16,384² at 4 bytes a
//     pixel in strips, in one strip and in tiles (peer: 16,384² at 1 bit a pixel);
//   a BMP of 14,000² at 1 bit a pixel, 196 megapixels in 24 MB (peer: a BMP of as many bytes,
//     4,900² at 8 bits);
//   a PDF of 60 pages without text that all draw the 1,000-scan JPEG (peer: 60 pages that draw the
//     ordinary one), and one of 60 alike pages that all draw one scan of 16 megapixels (peer: 60
//     pages that each draw a scan of their own);
//   a PDF of 3 pages that draw the 1,000-scan JPEG only in a tiling pattern, a Type 3 glyph and a
//     soft mask (peer: the same with the ordinary JPEG);
//   PDFs of 300 and 500 pages of one line each, each page's font with its own character map that
//     unpacks to 8 to 16 MiB (peer: 300 pages of one line in one font).
#include <leptonica/allheaders.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testkit/pdf_fixture.hpp"
#include "testkit/picture_files.hpp"

namespace {

namespace fs = std::filesystem;

// A grey page of `side`² as a JPEG, progressive or in one scan, as leptonica's encoder writes it:
// blank but for eight dark bars placed by `seed`, so that pages of different seeds store different
// pictures. A progressive one's refinement scans hold a few bytes each.
std::string scan_jpeg(int side, bool progressive, int seed = 0) {
  Pix* pix = pixCreate(side, side, 8);
  pixSetAllArbitrary(pix, 255);
  for (int i = 0; i < 8; ++i)
    pixRasterop(pix, side / 20 + (seed * 37 + i * 400) % (side / 2), side / 12 + i * side / 9, side / 3, side / 100 + 1,
                PIX_CLR, nullptr, 0, 0);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&data, &size, pix, 75, progressive ? 1 : 0);
  pixDestroy(&pix);
  std::string out(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return out;
}

// A progressive JPEG of a blank 4,096² grey page.
std::string progressive_jpeg() {
  Pix* pix = pixCreate(4096, 4096, 8);
  pixSetAllArbitrary(pix, 255);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&data, &size, pix, 75, 1);
  pixDestroy(&pix);
  std::string out(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return out;
}

// The JPEG with its smallest refinement scan (a scan whose approximation is refined, its header
// and data) repeated `times` more times before its end.
std::string repeated_scan(const std::string& jpeg, int times) {
  std::size_t best_at = 0, best_size = 0;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xD9) break;
    if (marker != 0xDA) {
      at += 2 + length;
      continue;
    }
    const std::size_t components = static_cast<unsigned char>(jpeg[at + 4]);
    const auto approximation = static_cast<unsigned char>(jpeg[at + 4 + 1 + 2 * components + 2]);
    std::size_t end = at + 2 + length;  // the scan's data runs to the next marker
    while (end + 1 < jpeg.size() && !(jpeg[end] == '\xFF' && jpeg[end + 1] != '\0' &&
                                      !(static_cast<unsigned char>(jpeg[end + 1]) >= 0xD0 &&
                                        static_cast<unsigned char>(jpeg[end + 1]) <= 0xD7)))
      ++end;
    if ((approximation >> 4) != 0 && (best_size == 0 || end - at < best_size)) {
      best_at = at;
      best_size = end - at;
    }
    at = end;
  }
  const std::string scan = jpeg.substr(best_at, best_size);
  std::string out = jpeg.substr(0, jpeg.size() - 2);
  for (int i = 0; i < times; ++i) out += scan;
  return out + "\xFF\xD9";
}

// `pages` pages of 612 × 792 points that all draw one picture, `jpeg`, 4,096² grey, over the page,
// with one content stream: pages that render alike.
std::string pages_drawing(const std::string& jpeg, int pages) {
  return testkit::shared_content_pdf(
      "q 612 0 0 792 0 0 cm /Im0 Do Q", static_cast<std::size_t>(pages), "", "/XObject << /Im0 5 0 R >>",
      {testkit::stream_object("/Type /XObject /Subtype /Image /Width 4096 /Height 4096 /ColorSpace /DeviceGray "
                              "/BitsPerComponent 8 /Filter /DCTDecode",
                              jpeg)});
}

// The image object of a 4,096² grey JPEG.
std::string picture_object(const std::string& jpeg) {
  return testkit::stream_object(
      "/Type /XObject /Subtype /Image /Width 4096 /Height 4096 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Filter /DCTDecode",
      jpeg);
}

// `pages` pages that each draw a scan of their own over the page, each with a content object of its
// own: 4,096² grey JPEGs of different bars.
std::string own_scans(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    objects.push_back(picture_object(scan_jpeg(4096, false, i + 1)));
    objects.push_back(testkit::stream_object("", "q 612 0 0 792 0 0 cm /Im0 Do Q"));
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /XObject << /Im0 {} 0 R >> >> >>",
                                  objects.size(), objects.size() - 1));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::pdf_of(objects);
}

// Three pages that draw `jpeg` (4,096² grey) only where a reader's text pass does not look: in a
// tiling pattern that fills the page, in the glyph of a Type 3 font, and in the group of a soft
// mask; each page has a drawing and no words.
std::string hidden_pictures(const std::string& jpeg) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [7 0 R 8 0 R 9 0 R] /Count 3 >>",
      picture_object(jpeg),
      // 4: the pattern; 5: the Type 3 font and 6 its glyph
      testkit::stream_object("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 612 792] "
                             "/XStep 612 /YStep 792 /Resources << /XObject << /Im0 3 0 R >> >>",
                             "q 612 0 0 792 0 0 cm /Im0 Do Q"),
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
      "/CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 "
      "/Widths [1000] /Resources << /XObject << /Im0 3 0 R >> >> >>",
      testkit::stream_object("", "1000 0 0 0 1000 1000 d1 q 1000 0 0 1000 0 0 cm /Im0 Do Q"),
  };
  // 7 to 9: the pages; 10 to 12 their content; 13 the soft mask's state and 14 its group.
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 10 0 R "
                    "/Resources << /Pattern << /P0 4 0 R >> >> >>");
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 11 0 R "
                    "/Resources << /Font << /T3 5 0 R >> >> >>");
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 12 0 R "
                    "/Resources << /ExtGState << /GS0 13 0 R >> >> >>");
  objects.push_back(testkit::stream_object("", "/Pattern cs /P0 scn 0 0 612 792 re f"));
  objects.push_back(testkit::stream_object("", "BT /T3 600 Tf 0 0 Td (a) Tj ET 10 10 50 50 re f"));
  objects.push_back(testkit::stream_object("", "/GS0 gs 0 0 612 792 re f"));
  objects.push_back("<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 14 0 R >> >>");
  objects.push_back(testkit::stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency "
                                           "/CS /DeviceGray >> /Resources << /XObject << /Im0 3 0 R >> >>",
                                           "q 612 0 0 792 0 0 cm /Im0 Do Q"));
  return testkit::pdf_of(objects);
}

// A character map that maps one code, padded with entries that map it again to 8 to 16 MiB.
std::string heavy_character_map(int page) {
  const std::size_t size = (8u << 20) + static_cast<std::size_t>(page % 9) * (1u << 20);
  std::string block = "100 beginbfchar\n";
  for (int i = 0; i < 100; ++i) block += "<41> <0041>\n";
  block += "endbfchar\n";
  std::string map = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Heavy def "
                    "1 begincodespacerange <00> <FF> endcodespacerange\n";
  while (map.size() < size) map += block;
  return map + "endcmap CMapName currentdict /CMap defineresource pop end end\n";
}

// `pages` pages of one line each; with `heavy`, each page's font has a character map of its own.
std::string one_line_pages(int pages, bool heavy) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  // The maps differ by size only: nine of them, each deflated once.
  std::vector<std::string> maps;
  for (int i = 0; heavy && i < 9; ++i) maps.push_back(testkit::deflated(heavy_character_map(i)));
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    std::size_t font = 3;
    if (heavy) {
      objects.push_back(testkit::stream_object("/Filter /FlateDecode", maps[static_cast<std::size_t>(i % 9)]));
      objects.push_back(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode {} 0 R >>",
                                    objects.size()));
      font = objects.size();
    }
    objects.push_back(testkit::stream_object(
        "", fmt::format("BT /F1 12 Tf 72 700 Td (Page {} holds one line of the report.) Tj ET", i + 1)));
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 {} 0 R >> >> >>",
                                  objects.size(), font));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::pdf_of(objects);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> frames(int later, std::uint32_t side) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out = {{1, 1}};
  for (int i = 0; i < later; ++i) out.emplace_back(side, side);
  return out;
}

int write_all(const fs::path& folder) {
  fs::create_directories(folder);
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  };
  const std::string jpeg = progressive_jpeg();
  const std::string hostile_jpeg = repeated_scan(jpeg, 1000);
  put("ordinary-progressive-4096.jpg", jpeg);
  put("hostile-1000-scans-4096.jpg", hostile_jpeg);
  put("hostile-4000-scans-4096.jpg", repeated_scan(jpeg, 4000));
  put("ordinary-one-frame-4000.gif", testkit::picture_files::blank_gif(4000, {{4000, 4000}}));
  put("hostile-10-frames-4000-after-1x1.gif", testkit::picture_files::blank_gif(1, frames(10, 4000)));
  put("hostile-100-frames-4000-after-1x1.gif", testkit::picture_files::blank_gif(1, frames(100, 4000)));
  put("ordinary-8-bit-16384.png", testkit::picture_files::blank_png(16'384, 16'384, 8));
  put("hostile-1-bit-16384.png", testkit::picture_files::blank_png(16'384, 16'384, 1));
  put("ordinary-16384.tif", testkit::picture_files::blank_tiff(16'384, 16'384, 0));
  put("hostile-width-twice-16384.tif", testkit::picture_files::blank_tiff(16'384, 16'384, 100));
  put("ordinary-60-pages-one-jpeg.pdf", pages_drawing(jpeg, 60));
  put("hostile-60-pages-one-1000-scan-jpeg.pdf", pages_drawing(hostile_jpeg, 60));
  put("ordinary-60-pages-own-scans-4096.pdf", own_scans(60));
  put("hostile-60-alike-pages-one-scan-4096.pdf", pages_drawing(scan_jpeg(4096, false, 1), 60));
  put("ordinary-3-pages-hidden-jpeg.pdf", hidden_pictures(jpeg));
  put("hostile-3-pages-hidden-1000-scan-jpeg.pdf", hidden_pictures(hostile_jpeg));
  put("ordinary-baseline-8192.jpg", scan_jpeg(8192, false));
  put("hostile-progressive-8192.jpg", scan_jpeg(8192, true));
  put("ordinary-baseline-16384.jpg", scan_jpeg(16'384, false));
  put("hostile-progressive-16384.jpg", scan_jpeg(16'384, true));
  put("hostile-rgba-strips-16384.tif", testkit::picture_files::blank_tiff_samples(16'384, 16'384, 4, 8, 64));
  put("hostile-rgba-one-strip-16384.tif", testkit::picture_files::blank_tiff_samples(16'384, 16'384, 4, 8, 16'384));
  put("hostile-rgba-tiles-16384.tif", testkit::picture_files::blank_tiff_samples(16'384, 16'384, 4, 8, 256, 256));
  // Intake takes pictures of at most 25 MB: as many pixels as a BMP of that size holds.
  put("ordinary-4900-8-bit.bmp", testkit::picture_files::blank_bmp(4'900, 4'900, 8));
  put("hostile-14000-1-bit.bmp", testkit::picture_files::blank_bmp(14'000, 14'000, 1));
  put("ordinary-300-pages-one-line.pdf", one_line_pages(300, false));
  put("hostile-300-pages-one-line-16mib-character-maps.pdf", one_line_pages(300, true));
  put("hostile-500-pages-one-line-16mib-character-maps.pdf", one_line_pages(500, true));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") return write_all(argv[2]);
  std::fprintf(stderr, "usage: noxel_picture_hostile write <folder>\n");
  return 2;
}
