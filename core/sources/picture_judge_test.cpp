#include "sources/picture_judge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testkit/picture_headers.hpp"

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

}  // namespace
}  // namespace noxel_core::picture_judge
