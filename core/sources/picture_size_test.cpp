/*
 * Checks how a picture's size is read from its leading bytes and held against a pixel limit. Built
 * headers go through `declared`, which gives a size or nothing; `over_limit` takes that optional
 * result as it is, and `too_large` words the refusal. The cases share no state.
 */
#include "sources/picture_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testkit/picture_headers.hpp"
#include "testkit/png_fixture.hpp"

namespace noxel_core::picture_size {
namespace {

using namespace testkit::picture_headers;

TEST(PictureSize, EachKindIsSizedFromItsHeaderAlone) {
  struct Case {
    const char* kind;
    std::string bytes;
    Size size;
  };
  // A GIF counts as large as the larger of its screen and its frame, whichever way round they are.
  // A BMP's negative height gives only the row order, so -30,000 is expected as 30,000. The
  // BigTIFF width of 2^40 must come back as 2^32: cut to 32 bits it would be 0 and pass as tiny.
  const Case cases[] = {
      {"png", testkit::png_header(20'000, 30'000), {20'000, 30'000}},
      {"jpeg (progressive frame after a fill byte)", jpeg(65'535, 40'000), {65'535, 40'000}},
      {"gif (a frame past its screen)", gif(100, 100, 60'000, 50'000), {60'000, 50'000}},
      {"gif (a screen larger than its frame)", gif(30'000, 20'000, 10, 10), {30'000, 20'000}},
      {"bmp", bmp(40'000, 30'000), {40'000, 30'000}},
      {"bmp stored top-down", bmp(40'000, -30'000), {40'000, 30'000}},
      {"tiff, little-endian", tiff_le(100'000, 9'000), {100'000, 9'000}},
      {"tiff, big-endian", tiff_be(70'000, 70'000), {70'000, 70'000}},
      {"bigtiff", bigtiff(1ull << 40, 3), {1ull << 32, 3}},
      {"webp, extended", webp_extended(16'777'216, 16'777'216), {16'777'216, 16'777'216}},
      {"webp, lossless", webp_lossless(16'384, 16'384), {16'384, 16'384}},
      {"webp, lossy", webp_lossy(16'383, 16'383), {16'383, 16'383}},
      {"heic (the largest picture it describes)", heic(30'000, 20'000), {30'000, 20'000}},
      {"png of an ordinary size", testkit::png_header(1'200, 800), {1'200, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(declared(c.bytes), std::optional<Size>(c.size)) << c.kind;
  }
}

TEST(PictureSize, UnknownOrCutHeadersAreLeftToTheDecoder) {
  // Twenty bytes of a PNG end just after the width, so the height is lacking.
  const std::string cut_png = testkit::png_header(20'000, 20'000).substr(0, 20);
  // An 8-byte header, a 2-byte count and one 12-byte entry need 22 bytes, so no whole directory
  // entry fits in 20.
  const std::string cut_tiff = tiff_le(20'000, 20'000).substr(0, 20);
  const std::string jpeg_without_frame = std::string("\xFF\xD8\xFF\xDA", 4) + be(2, 2);
  // The list's type is deduced from its elements, so each must be a `std::string`; a bare literal
  // would not compile.
  for (const std::string& bytes : {std::string("plain text"), std::string(), cut_png, cut_tiff, jpeg_without_frame,
                                   riff("VP8 ", "short"), box("ftyp", "heic")})
    EXPECT_EQ(declared(bytes), std::nullopt) << bytes;
}

TEST(PictureSize, TheLimitAndItsSentence) {
  EXPECT_FALSE(over_limit(Size{16'384, 16'384}));  // exactly 2^28 pixels
  // One more row makes 268,451,840 pixels, 16,384 past the limit.
  EXPECT_TRUE(over_limit(Size{16'384, 16'385}));
  // An unknown size is not refused here.
  EXPECT_FALSE(over_limit(std::nullopt));
  EXPECT_EQ(too_large(Size{20'000, 20'000}),
            "the picture is 20,000 × 20,000 pixels, more than the 268,435,456 pixels Fernhive reads in one picture. "
            "Save a smaller copy of it and add that");
}

}  // namespace
}  // namespace noxel_core::picture_size
