#include "sources/logo_png.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "sources/reader.hpp"
#include "testkit/picture_headers.hpp"
#include "testkit/png_fixture.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::logo_png {
namespace {

// A converter that records its arguments and the picture it was given, and answers `answer.png`
// as ImageMagick's data URI.
class LogoConverter : public ::testing::Test {
 protected:
  fs::path fake(int status) {
    const fs::path script = dir_ / "convert";
    testkit::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() + "'\n/bin/cat > '" +
                                    (dir_ / "given").string() + "'\nprintf 'data:image/png;base64,'\n/usr/bin/base64 '" +
                                    (dir_ / "answer.png").string() + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0700);
    return script;
  }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string all = testkit::read_file(dir_ / "args"), line;
    for (char c : all) {
      if (c == '\n')
        out.push_back(std::exchange(line, {}));
      else
        line += c;
    }
    return out;
  }
  testkit::TempDir dir_;
};

// The picture is the converter's standard input and the PNG comes back on its standard output: it
// is named no file, only the coder the file name's extension gives.
TEST_F(LogoConverter, ConvertsTheFirstFrameThroughItsStreams) {
  testkit::write_file(dir_ / "answer.png", testkit::png_header(4, 3));
  struct Case {
    const char* name;
    const char* coder;
  } cases[] = {{"Logo.JPG", "jpeg"}, {"a.b.jpeg", "jpeg"}, {"x.gif", "gif"}, {"x.Tif", "tiff"},
               {"x.tiff", "tiff"}, {"x.bmp", "bmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = to_png(c.name, "picture bytes", fake(0), {});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, testkit::png_header(4, 3));
    EXPECT_EQ(testkit::read_file(dir_ / "given"), "picture bytes");
    const auto a = args();
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], std::string(c.coder) + ":fd:0[0]");
    EXPECT_EQ(a.back(), "inline:png:-");
    for (const char* limit : {"memory", "area"}) EXPECT_NE(std::find(a.begin(), a.end(), limit), a.end()) << limit;
  }
}

TEST_F(LogoConverter, FailuresGiveNothing) {
  testkit::write_file(dir_ / "answer.png", testkit::png_header(4, 3));
  EXPECT_FALSE(to_png("x.jpg", "picture", fake(1), {}));           // unsuccessful exit
  EXPECT_FALSE(to_png("x.jpg", "picture", dir_ / "missing", {}));  // cannot start
  EXPECT_FALSE(to_png("x.jpg", "picture", std::nullopt, {}));      // no converter
  EXPECT_FALSE(to_png("x.webp", "picture", fake(0), {}));          // a kind it does not take
  testkit::write_file(dir_ / "answer.png", std::string(kMostBytes + 1, 'p'));  // more than a logo may be
  EXPECT_FALSE(to_png("x.jpg", "picture", fake(0), {}));
}

// A logo is judged by the size its header declares before the converter decodes it: past 10,000
// pixels on a side it is refused, named with its size, and the converter never runs.
TEST_F(LogoConverter, ALogoTooLargeIsRefusedFromItsHeader) {
  using namespace testkit::picture_headers;
  testkit::write_file(dir_ / "answer.png", testkit::png_header(4, 3));
  const struct {
    const char* name;
    std::string bytes;
    const char* size;
  } cases[] = {
      {"Logo.JPG", jpeg(20'000, 100), "20,000 × 100"},   {"logo.gif", gif(100, 100, 10, 60'000), "100 × 60,000"},
      {"logo.tif", tiff_le(10'001, 1), "10,001 × 1"},    {"logo.tiff", tiff_be(50'000, 50'000), "50,000 × 50,000"},
      {"logo.bmp", bmp(3, -40'000), "3 × 40,000"},        {"logo.png", testkit::png_header(10'001, 5), "10,001 × 5"},
  };
  for (const auto& c : cases) {
    auto out = to_png(c.name, c.bytes, fake(0), {});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), std::string(c.name) + ": the logo is " + c.size +
                               " pixels, and a logo may be at most 10,000 pixels on each side");
    EXPECT_FALSE(fs::exists(dir_ / "given")) << c.name << ": the converter ran";
  }
  // 10,000 on each side is a logo's largest size: it is converted.
  auto most = to_png("logo.jpg", jpeg_baseline(10'000, 10'000), fake(0), {});
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(testkit::read_file(dir_ / "given"), jpeg_baseline(10'000, 10'000));
  // The same picture stored progressively is held whole by its decoder, 6 bytes a pixel in colour.
  auto progressive = to_png("logo.jpg", jpeg(10'000, 10'000), fake(0), {});
  ASSERT_FALSE(progressive);
  EXPECT_EQ(progressive.error(),
            "logo.jpg: the picture is stored in a form that is decoded whole, into 573 MB, more than the 256 MB "
            "Fernhive decodes a picture into at once. Save it again as an ordinary JPEG or PNG and add that");
}

// A logo is judged whole before the converter sees it: a JPEG of more scans than its components
// need is refused, and of a GIF of several frames the converter is given the first alone.
TEST_F(LogoConverter, ALogoIsJudgedWholeAndOnlyItsFirstFrameConverted) {
  using namespace testkit::picture_headers;
  testkit::write_file(dir_ / "answer.png", testkit::png_header(4, 3));
  auto scans = to_png("logo.jpg", jpeg_scans(400, 1000), fake(0), {});
  ASSERT_FALSE(scans);
  EXPECT_EQ(scans.error(),
            "logo.jpg: the picture is stored in 1,000 scans, more than Fernhive reads in one picture. Save it again as "
            "an ordinary JPEG and add that");
  EXPECT_FALSE(fs::exists(dir_ / "given"));

  const std::string frames = gif_frames(100, 3, 5000, 5000);
  auto first = to_png("logo.gif", frames, fake(0), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(testkit::read_file(dir_ / "given"), gif_frames(100, 0, 0, 0));
}

// A converter that does not end well is told in the log as the reader is: the logo by its name,
// the signal or exit status, and the last of its error output. What the confining program entered
// (its first line) is heard, and is not taken for the picture.
TEST_F(LogoConverter, ItsEndIsToldAndWhatItEnteredIsHeard) {
  testkit::write_file(dir_ / "answer.png", testkit::png_header(4, 3));
  const fs::path confiner = dir_ / "confiner";
  testkit::write_file(confiner, "#!/bin/sh\necho 'confined landlock=1 view=0'\nshift 1\nexec \"$@\"\n");
  ::chmod(confiner.c_str(), 0700);
  const fs::path crashing = dir_ / "crashing";
  testkit::write_file(crashing, "#!/bin/sh\nulimit -c 0\nprintf 'no decode delegate\\n' >&2\nkill -SEGV $$\n");
  ::chmod(crashing.c_str(), 0700);
  std::vector<std::string> logged, said;
  helper_stop::set_log([&](std::string_view line) { logged.emplace_back(line); });
  helper_entered::shared().set_log([&](std::string_view line) { said.emplace_back(line); });

  auto out = to_png("Logo.jpg", "picture", fake(0), confiner);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, testkit::png_header(4, 3));
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(said, std::vector<std::string>{helper_entered::told("the picture converter", sandbox::Entered{true, false})});

  EXPECT_FALSE(to_png("Logo.jpg", "picture", crashing, confiner));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "the picture converter stopped on Logo.jpg: signal 11 (SIGSEGV)");
  EXPECT_EQ(logged.back(), "convert: no decode delegate");
  logged.clear();
  EXPECT_FALSE(to_png("Logo.jpg", "picture", fake(3), confiner));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "the picture converter stopped on Logo.jpg: exit status 3");
  helper_stop::set_log({});
  helper_entered::shared().set_log({});
  // The same report again is not said again.
  EXPECT_EQ(said.size(), 1u);
}

// ImageMagick itself, as it is and confined by the reader program (which leaves it no file to
// write and nothing of the file system to read but the system's own files).
TEST(LogoPng, TheInstalledConverterMakesAPngConfined) {
  const auto converter = find_converter();
  if (!converter) GTEST_SKIP() << "ImageMagick is not installed";
  for (const fs::path& confiner : {fs::path(), reader::program()}) {
    SCOPED_TRACE(confiner.string());
    auto out = to_png("tiny.BMP", testkit::bmp_2x1(), converter, confiner);
    ASSERT_TRUE(out);
    EXPECT_TRUE(has_png_signature(*out));
    EXPECT_EQ(out->substr(16, 8), testkit::png_header(2, 1).substr(16, 8));
  }
}

}  // namespace
}  // namespace noxel_core::logo_png
