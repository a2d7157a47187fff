#include "sources/picture_judge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testkit/picture_headers.hpp"
#include "testkit/png_fixture.hpp"

namespace noxel_core::picture_judge {
namespace {

using namespace testkit::picture_headers;

std::string progressive(std::uint32_t side, int scans, const std::string& between = "") {
  return jpeg_scans(side, scans, between);
}

TEST(PictureJudge, AJpegIsJudgedByAllItsScans) {
  // The frame has three components: twelve scans for each may code them.
  const struct {
    const char* what;
    std::string bytes;
    Fault fault;
    std::uint64_t scans;
  } cases[] = {
      {"an ordinary progression", progressive(4096, 10), Fault::none, 10},
      {"as many scans as its components allow", progressive(4096, 36), Fault::none, 36},
      {"one refinement scan again and again", progressive(4096, 1000), Fault::too_many_scans, 1000},
      // The decoder passes over bytes between segments, so the walk must too.
      {"scans after stray bytes", progressive(4096, 1000, "stray bytes"), Fault::too_many_scans, 1000},
      {"too many pixels, whatever its scans", progressive(20'000, 2), Fault::too_many_pixels, 2},
  };
  for (const auto& c : cases) {
    const Judgement j = judge(c.bytes);
    EXPECT_EQ(j.kind, Kind::jpeg) << c.what;
    EXPECT_EQ(j.fault, c.fault) << c.what;
    EXPECT_EQ(j.parts, c.scans) << c.what;
    EXPECT_EQ(j.components, 3u) << c.what;
  }
  EXPECT_EQ(judge(progressive(4096, 10)).passes(), 4u);  // ten scans of one component, over three
  EXPECT_EQ(judge(jpeg(100, 100)).passes(), 1u);
}

// A walk fed a byte at a time stops at the end of the picture and reads no byte past it: a PDF's
// inline picture is followed by the page's content.
TEST(PictureJudge, AJpegWalkEndsAtTheEndOfThePicture) {
  const std::string picture = progressive(640, 3);
  const std::string bytes = picture + "EI Q BT (after) Tj ET";
  JpegWalk walk;
  std::size_t read = 0;
  while (read < bytes.size() && walk.feed(static_cast<unsigned char>(bytes[read]))) ++read;
  EXPECT_TRUE(walk.ended());
  EXPECT_EQ(read + 1, picture.size());
  EXPECT_EQ(walk.judgement().parts, 3u);

  JpegWalk not_one;
  EXPECT_FALSE(not_one.feed('E'));
  EXPECT_TRUE(not_one.damaged());
}

TEST(PictureJudge, AGifIsDecodedByItsFirstFrameAlone) {
  const std::string bytes = gif_frames(1, 10, 4000, 4000);
  const Judgement j = judge(bytes);
  EXPECT_EQ(j.kind, Kind::gif);
  EXPECT_EQ(j.size, (Size{1, 1}));
  EXPECT_EQ(j.parts, 11u);
  EXPECT_FALSE(j.refused());
  const std::optional<std::string> first = first_frame(bytes, j);
  ASSERT_TRUE(first);
  ASSERT_TRUE(j.first_frame_end);
  EXPECT_EQ(*first, bytes.substr(0, *j.first_frame_end) + "\x3B");
  const Judgement alone = judge(*first);
  EXPECT_EQ(alone.parts, 1u);
  EXPECT_EQ(alone.size, (Size{1, 1}));
  // A picture of one frame, or of another kind, is given as it is.
  EXPECT_FALSE(first_frame(*first, alone));
  EXPECT_FALSE(first_frame(progressive(64, 2), judge(progressive(64, 2))));
}

TEST(PictureJudge, ATiffIsJudgedAsItsDecoderReadsIt) {
  // The decoder takes a field's first value: a width given twice could be judged by one value and
  // decoded by the other.
  const Judgement twice = judge(tiff_fields({{256, 60'000}, {257, 60'000}, {256, 100}}));
  EXPECT_EQ(twice.fault, Fault::repeated_field);
  EXPECT_EQ(twice.count, 256u);

  const Judgement once = judge(tiff_fields({{256, 60'000}, {257, 100}}));
  EXPECT_EQ(once.fault, Fault::none);
  EXPECT_EQ(once.size, (Size{60'000, 100}));
  EXPECT_EQ(once.parts, 1u);

  // Directories that lead back to the first.
  EXPECT_EQ(judge(tiff_fields({{256, 10}, {257, 10}}, 8)).fault, Fault::too_many_directories);
}

TEST(PictureJudge, ATiffOfMoreDirectoriesThanAllowedIsRefused) {
  // Each directory holds one field and leads to the next, the last to none.
  const auto chain = [](std::uint64_t count) {
    std::string out = std::string("II*\0", 4) + le(8, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t next = i + 1 < count ? 8 + (i + 1) * 18 : 0;
      out += le(1, 2) + le(256, 2) + le(3, 2) + le(1, 4) + le(10, 2) + le(0, 2) + le(next, 4);
    }
    return out;
  };
  EXPECT_EQ(judge(chain(kMostDirectories)).fault, Fault::none);
  EXPECT_EQ(judge(chain(kMostDirectories)).parts, kMostDirectories);
  EXPECT_EQ(judge(chain(kMostDirectories + 1)).fault, Fault::too_many_directories);
}

TEST(PictureJudge, AJpeg2000PictureIsSizedFromItsCodestream) {
  const std::string codestream = std::string("\xFF\x4F\xFF\x51", 4) + be(41, 2) + be(0, 2) + be(70'000, 4) +
                                 be(50'000, 4) + be(0, 4) + be(0, 4) + be(1024, 4) + be(1024, 4) + be(0, 4) + be(0, 4) +
                                 be(1, 2);
  const Judgement j = judge(codestream);
  EXPECT_EQ(j.kind, Kind::jpeg2000);
  EXPECT_EQ(j.size, (Size{70'000, 50'000}));
  EXPECT_EQ(j.fault, Fault::too_many_pixels);
  const std::string file = be(12, 4) + "jP  \r\n\x87\n" + box("ftyp", "jp2 ") + box("jp2c", codestream);
  EXPECT_EQ(judge(file).size, (Size{70'000, 50'000}));
}


// A JPEG read in more than one scan (a progressive one, or one that codes its components in scans
// of their own) is held whole, every coefficient, until its last scan; one of a single scan is
// given a row at a time, however large.
TEST(PictureJudge, AJpegOfSeveralScansIsJudgedByWhatItHoldsWhole) {
  const auto baseline = [](std::uint32_t side, int scans) {
    std::string bytes = jpeg_scans(side, scans);
    bytes[bytes.find("\xFF\xC2") + 1] = '\xC0';
    return bytes;
  };
  // Three components sampled alike: 6 bytes a pixel of coefficients.
  const std::uint64_t held = 12'000ull * 12'000 * 3 * 2;
  const struct {
    const char* what;
    std::string bytes;
    Fault fault;
    std::uint64_t whole;
  } cases[] = {
      {"a large progressive picture", jpeg_scans(12'000, 2), Fault::decoded_whole, held},
      {"a smaller progressive picture", jpeg_scans(4'096, 10), Fault::none, 4'096ull * 4'096 * 6},
      {"a large picture of one scan", baseline(12'000, 1), Fault::none, 0},
      {"a large picture of a scan for each component", baseline(12'000, 3), Fault::decoded_whole, held},
  };
  for (const auto& c : cases) {
    const Judgement j = judge(c.bytes);
    EXPECT_EQ(j.fault, c.fault) << c.what;
    EXPECT_EQ(j.whole_bytes, c.whole) << c.what;
    if (c.fault == Fault::decoded_whole) {
      EXPECT_EQ(j.count, c.whole) << c.what;
    }
  }
  // Subsampled colour holds less: a grey plane and two of a quarter of its size.
  std::string subsampled = jpeg_scans(12'000, 2);
  subsampled[subsampled.find("\xFF\xC2") + 11] = '\x22';  // the first component sampled 2 × 2
  EXPECT_EQ(judge(subsampled).whole_bytes, 12'000ull * 12'000 * 2 + 2 * 6'000ull * 6'000 * 2);
}

TEST(PictureJudge, ASideLongerThanAnyScanIsRefused) {
  EXPECT_EQ(judge(testkit::png_header(70'000, 100)).fault, Fault::too_long_side);
  EXPECT_EQ(judge(testkit::png_header(65'536, 100)).fault, Fault::none);
  const Judgement j = judge(bmp(200'000, -10));
  EXPECT_EQ(j.fault, Fault::too_long_side);
  EXPECT_EQ(j.size, (Size{200'000, 10}));
}

// A WebP is judged by its picture's own chunk: a lossless one is decoded whole, 4 bytes a pixel;
// a lossy one a few rows at a time, its alpha channel (a chunk of its own) left aside.
TEST(PictureJudge, AWebPIsJudgedByItsPicturesChunk) {
  const Judgement lossless = judge(webp_lossless(16'383, 16'383));
  EXPECT_TRUE(lossless.lossless);
  EXPECT_EQ(lossless.fault, Fault::decoded_whole);
  EXPECT_EQ(lossless.whole_bytes, 16'383ull * 16'383 * 4);
  EXPECT_EQ(judge(webp_lossless(4'000, 4'000)).fault, Fault::none);

  const Judgement lossy = judge(webp_lossy(16'383, 16'383));
  EXPECT_EQ(lossy.fault, Fault::none);
  EXPECT_EQ(lossy.whole_bytes, 0u);

  // The extended form: its canvas, an alpha chunk, then the picture, which sizes what is decoded.
  const std::string lossy_chunk = std::string(3, '\0') + "\x9D\x01\x2A" + le(9'000, 2) + le(7'000, 2);
  const std::string extended = webp_extended(100, 100);
  const std::string chunks = extended.substr(12) + "ALPH" + le(2, 4) + "ab" + "VP8 " + le(lossy_chunk.size(), 4) + lossy_chunk;
  const Judgement with_alpha = judge("RIFF" + le(4 + chunks.size(), 4) + "WEBP" + chunks);
  EXPECT_TRUE(with_alpha.alpha);
  EXPECT_FALSE(with_alpha.lossless);
  EXPECT_EQ(with_alpha.size, (Size{9'000, 7'000}));
}

// The bits of an HEVC sequence parameter set that give a picture's size, with the bytes that keep
// a run of zeros from reading as a start code.
std::string sequence_parameters(std::uint32_t width, std::uint32_t height) {
  std::vector<bool> bits;
  const auto put = [&](std::uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(i < 64 && ((v >> i) & 1));
  };
  const auto golomb = [&](std::uint64_t v) {
    int length = 0;
    while ((v + 1) >> (length + 1)) ++length;
    put(0, length);
    put(v + 1, length + 1);
  };
  put(0x4201, 16);  // a sequence parameter set's unit header
  put(0, 4);        // its video parameter set
  put(0, 3);        // no sub-layers
  put(1, 1);
  put(0, 96);       // the profile and level
  golomb(0);        // its number
  golomb(1);        // 4:2:0
  golomb(width);
  golomb(height);
  put(1, 1);
  while (bits.size() % 8) bits.push_back(false);
  std::string out;
  int zeros = 0;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    unsigned char byte = 0;
    for (int b = 0; b < 8; ++b) byte = static_cast<unsigned char>((byte << 1) | bits[i + static_cast<std::size_t>(b)]);
    if (zeros >= 2 && byte <= 3) {
      out += '\x03';
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out += static_cast<char>(byte);
  }
  return out;
}

std::string hevc_configuration(std::uint32_t width, std::uint32_t height) {
  const std::string unit = sequence_parameters(width, height);
  return box("hvcC", std::string(22, '\0') + "\x01" + "\x21" + be(1, 2) + be(unit.size(), 2) + unit);
}

// An ISO media picture whose properties are `properties` (numbered from 1), whose items are
// associated with them as `items` gives (item, property numbers), and whose item 1 is a grid that
// names `tiles`.
std::string iso_picture(const std::string& properties, const std::vector<std::pair<int, std::vector<int>>>& items,
                        const std::vector<int>& tiles) {
  std::string associations = be(0, 4) + be(items.size(), 4);
  for (const auto& [item, numbers] : items) {
    associations += be(item, 2) + be(numbers.size(), 1);
    for (int n : numbers) associations += be(n, 1);
  }
  std::string references = be(0, 4);
  std::string named = be(1, 2) + be(tiles.size(), 2);
  for (int t : tiles) named += be(t, 2);
  references += box("dimg", named);
  return box("ftyp", "heic" + be(0, 4) + "mif1heic") +
         box("meta", std::string(4, '\0') + box("hdlr", std::string(24, '\0')) + box("iref", references) +
                         box("iprp", box("ipco", properties) + box("ipma", associations)));
}

std::string spatial_extent(std::uint32_t width, std::uint32_t height) {
  return box("ispe", std::string(4, '\0') + be(width, 4) + be(height, 4));
}

// An HEIF picture is sized by the largest size its properties declare, its HEVC parameter sets
// among them (which its decoder follows, whatever the container says), and a grid by every tile
// it names, as often as it names it.
TEST(PictureJudge, AHeifPictureIsJudgedAsItsBoxesAllow) {
  // The container says 64 × 64; the coded picture is 20,000 × 20,000.
  const Judgement coded = judge(iso_picture(spatial_extent(64, 64) + hevc_configuration(20'000, 20'000), {{1, {1, 2}}}, {}));
  EXPECT_EQ(coded.size, (Size{20'000, 20'000}));
  EXPECT_EQ(coded.fault, Fault::too_many_pixels);
  EXPECT_EQ(judge(iso_picture(spatial_extent(64, 64) + hevc_configuration(640, 480), {{1, {1, 2}}}, {})).size,
            (Size{640, 480}));

  // A grid of 4,096 × 4,096 that names one tile of 512 × 512 five thousand times.
  const std::string properties = spatial_extent(4'096, 4'096) + spatial_extent(512, 512) + hevc_configuration(512, 512);
  const Judgement grid = judge(iso_picture(properties, {{1, {1}}, {2, {2, 3}}}, std::vector<int>(5'000, 2)));
  EXPECT_EQ(grid.fault, Fault::too_many_decoded_pixels);
  EXPECT_EQ(grid.count, 5'000ull * 512 * 512);
  // The same grid naming each of 64 tiles once decodes its own pixels.
  std::vector<std::pair<int, std::vector<int>>> items = {{1, {1}}};
  std::vector<int> tiles;
  for (int t = 2; t < 66; ++t) {
    items.push_back({t, {2, 3}});
    tiles.push_back(t);
  }
  const Judgement ordinary = judge(iso_picture(properties, items, tiles));
  EXPECT_EQ(ordinary.fault, Fault::none);
  EXPECT_EQ(ordinary.size, (Size{4'096, 4'096}));
  EXPECT_EQ(ordinary.decoded_pixels, 0u);
  EXPECT_EQ(ordinary.whole_bytes, 4'096ull * 4'096 * 4);
}

// A TIFF whose layout a row reader takes costs a few rows; any other is read a strip or a tile
// at a time, each whole with the rows it fills.
TEST(PictureJudge, ATiffIsJudgedByHowItsPageIsLaidOut) {
  // Fields: width, height, bits, compression, photometric, samples, rows per strip, planes, tiles.
  const auto laid_out = [](std::uint32_t compression, std::uint32_t rows, std::uint32_t tile) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fields = {
        {256, 16'384}, {257, 16'384}, {258, 8}, {259, compression}, {262, 2}, {277, 4}, {278, rows}, {284, 1}};
    if (tile) fields.insert(fields.end(), {{322, tile}, {323, 16'384}});
    return judge(tiff_fields(fields));
  };
  EXPECT_EQ(laid_out(8, 16'384, 0).whole_bytes, 0u);  // deflated, in one strip: read a row at a time
  EXPECT_EQ(laid_out(8, 16, 0).fault, Fault::none);
  // A coding whose decoder unpacks a strip whole (JBIG), in one strip of the page.
  const Judgement whole_strip = laid_out(34'661, 16'384, 0);
  EXPECT_EQ(whole_strip.fault, Fault::decoded_whole);
  EXPECT_EQ(whole_strip.whole_bytes, 16'384ull * 16'384 * 4 * 2);
  EXPECT_EQ(laid_out(34'661, 64, 0).fault, Fault::none);
  // Tiles as tall as the page.
  EXPECT_EQ(laid_out(8, 16'384, 64).fault, Fault::decoded_whole);

  TiffLayout grey;
  grey.bits = 1;
  grey.compression = 4;
  grey.photometric = 0;
  EXPECT_TRUE(grey.by_rows());
  TiffLayout planes;
  planes.samples = 3;
  planes.bits = 8;
  planes.photometric = 2;
  planes.planar = 2;
  EXPECT_FALSE(planes.by_rows());
}

// A JBIG2 picture is sized by its page and by every region drawn on it, and the pixels those
// decode in all, its shared segments with them.
std::string jbig2_segment(std::uint32_t number, int type, const std::string& data) {
  return be(number, 4) + static_cast<char>(type) + std::string(1, '\0') + std::string(1, '\x01') + be(data.size(), 4) +
         data;
}
std::string jbig2_page(std::uint32_t width, std::uint32_t height) {
  return jbig2_segment(1, 48, be(width, 4) + be(height, 4) + be(0, 4) + be(0, 4) + std::string(1, '\0') + be(0, 2));
}
std::string jbig2_region(std::uint32_t number, std::uint32_t width, std::uint32_t height, std::uint32_t top) {
  return jbig2_segment(number, 38, be(width, 4) + be(height, 4) + be(0, 4) + be(top, 4) + std::string(1, '\0') + "ab");
}

TEST(PictureJudge, AJbig2PictureIsJudgedByItsPageAndRegions) {
  const Judgement ordinary = judge_jbig2(jbig2_page(2'480, 3'508) + jbig2_region(2, 2'480, 3'508, 0), "");
  EXPECT_EQ(ordinary.kind, Kind::jbig2);
  EXPECT_EQ(ordinary.size, (Size{2'480, 3'508}));
  EXPECT_EQ(ordinary.fault, Fault::none);

  // The page says 1 × 1; a region on it is 30,000 × 30,000.
  const Judgement region = judge_jbig2(jbig2_page(1, 1) + jbig2_region(2, 30'000, 30'000, 0), "");
  EXPECT_EQ(region.size, (Size{30'000, 30'000}));
  EXPECT_EQ(region.fault, Fault::too_many_pixels);

  // A page left open in height is as tall as the lowest region on it.
  const Judgement open = judge_jbig2(jbig2_page(1'000, 0xFFFFFFFF) + jbig2_region(2, 1'000, 100, 70'000), "");
  EXPECT_EQ(open.size, (Size{1'000, 70'100}));
  EXPECT_EQ(open.fault, Fault::too_long_side);

  // Many regions of an ordinary size, some in the shared segments.
  std::string regions, shared;
  for (std::uint32_t i = 0; i < 200; ++i) (i % 2 ? regions : shared) += jbig2_region(2 + i, 5'000, 5'000, 0);
  const Judgement many = judge_jbig2(jbig2_page(5'000, 5'000) + regions, shared);
  EXPECT_EQ(many.fault, Fault::too_many_decoded_pixels);
  EXPECT_EQ(many.count, 201ull * 5'000 * 5'000);
  EXPECT_EQ(judge_jbig2(jbig2_page(5'000, 5'000) + regions, "").decoded_pixels, 101ull * 5'000 * 5'000);
}

}  // namespace
}  // namespace noxel_core::picture_judge
