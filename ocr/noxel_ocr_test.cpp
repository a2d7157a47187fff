// The helper program itself, run as the application runs it (empty environment): its command
// line, answer lines, sentences and exit statuses, and the words it reads from PDF pages, PNG and
// HEIC pictures made by the tests.
#include <gtest/gtest.h>

#include <stdio.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "testkit/pdf_fixture.hpp"
#include "testkit/picture_files.hpp"
#include "testkit/picture_headers.hpp"
#include "testkit/png_fixture.hpp"

namespace {

namespace fs = std::filesystem;

struct Ran {
  std::string out;      // the answer lines after the first, which says what it entered
  std::string entered;  // that first line, when the program confined itself
  int status = -1;      // the exit code; -1 when a signal ended it
  int signal = 0;       // the signal that ended it
};

constexpr std::string_view kEnteredLine = "{\"entered\":\"confined landlock=";

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What the program is given as its standard input: the file at a path, or a descriptor of ours (a
// sealed file in memory, as the application hands it over); neither: the null device.
struct Input {
  std::string path;
  int fd = -1;
};

// The bytes in a sealed file in memory, as the application hands a document over; its descriptor
// is left open across exec so that the program started next can be given it.
struct SealedInput {
  explicit SealedInput(const std::string& bytes) : fd(::memfd_create("document", MFD_ALLOW_SEALING)) {
    if (fd < 0) return;
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    sealed = ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  }
  ~SealedInput() {
    if (fd >= 0) ::close(fd);
  }
  SealedInput(const SealedInput&) = delete;
  SealedInput& operator=(const SealedInput&) = delete;
  Input input() const { return Input{{}, fd}; }
  int fd = -1;
  bool sealed = false;
};

// Runs `program` with `args` and nothing in its environment but `environment` ("NAME=value").
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment = {}, const Input& input = {}) {
  std::string command = "exec env -i";
  for (const auto& e : environment) command += " " + quoted(e);
  command += " " + quoted(program);
  for (const auto& a : args) command += " " + quoted(a);
  if (input.fd >= 0) command += " <&" + std::to_string(input.fd);
  else command += " < " + quoted(input.path.empty() ? std::string("/dev/null") : input.path);
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return ran;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The shell and env each run the next in their own place, so a signal that ends the program ends
  // the command.
  ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (ran.out.starts_with(kEnteredLine)) {
    const std::size_t end = ran.out.find('\n');
    ran.entered = ran.out.substr(0, end);
    ran.out.erase(0, end == std::string::npos ? end : end + 1);
  }
  return ran;
}

Ran run_helper(const std::vector<std::string>& args, const Input& input = {},
               const std::vector<std::string>& environment = {}) {
  return run_program(NOXEL_OCR_PROGRAM, args, environment, input);
}

Input file(const fs::path& path) { return Input{path.string(), -1}; }

// A scratch folder for one test.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/noxel-ocr-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
  fs::path path;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A PDF whose pages each show one line of Helvetica text, 40 points tall, on a 500 × 200 page.
std::string words_pdf(const std::vector<std::string>& lines) {
  std::vector<testkit::FixturePage> pages;
  for (const std::string& line : lines) pages.emplace_back("BT /F1 40 Tf 30 80 Td (" + line + ") Tj ET", 500, 200);
  return testkit::fixture_pdf(pages);
}

// The first page of a PDF as an 8-bit grey picture at 3 pixels a point.
poppler::image render_first_page(const std::string& pdf) {
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  return renderer.render_page(page.get(), 216, 216);
}

// The picture as a HEIC file; false when no HEVC encoder is installed.
bool write_heic(const poppler::image& grey, const fs::path& path) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  bool ok = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
  heif_image* image = nullptr;
  if (ok) ok = heif_image_create(grey.width(), grey.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok;
  if (ok) ok = heif_image_add_plane(image, heif_channel_interleaved, grey.width(), grey.height(), 8).code == heif_error_Ok;
  if (ok) {
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < grey.height(); ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(grey.const_data() + static_cast<std::ptrdiff_t>(y) * grey.bytes_per_row());
      for (int x = 0; x < grey.width(); ++x) {
        std::uint8_t* px = plane + static_cast<std::ptrdiff_t>(y) * stride + 3 * x;
        px[0] = px[1] = px[2] = row[x];
      }
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok;
  }
  if (ok) ok = heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(context);
  return ok;
}

TEST(NoxelOcrProgram, Refusals) {
  Scratch scratch;
  const std::string text_pdf = (scratch / "text.pdf").string();
  write_bytes(text_pdf, words_pdf({"Hello"}));

  // A PDF that needs a password to be opened.
  const std::string locked_pdf = (scratch / "locked.pdf").string();
  {
    const std::string plain = words_pdf({"Hidden"});
    QPDF pdf;
    pdf.processMemoryFile("plain.pdf", plain.data(), plain.size());
    QPDFWriter writer(pdf, locked_pdf.c_str());
    writer.setR6EncryptionParameters("opening words", "owner words", true, true, true, true, true, true, qpdf_r3p_full, true);
    writer.write();
  }
  // A progressive JPEG of 12,000²: its decoder would hold 864 MB of coefficients.
  const std::string progressive = (scratch / "progressive.jpg").string();
  write_bytes(progressive, testkit::picture_headers::jpeg_scans(12'000, 2));
  const std::string usage_file = (scratch / "words.txt").string();
  write_bytes(usage_file, "not a PDF");
  const std::string usage = "usage: noxel-ocr image <type> < picture | noxel-ocr pdf <pages> < document";
  const struct {
    std::vector<std::string> args;
    Input input;
    std::string sentence;
  } cases[] = {
      {{}, {}, usage},
      {{"image"}, {}, usage},
      {{"pdf"}, file(text_pdf), usage},
      {{"warmer"}, {}, usage},
      {{"warm", "again"}, {}, "unknown command"},
      {{"scan", "1"}, file(text_pdf), "unknown command"},
      // Standard input must be a file: the null device, a folder and a link to a folder are not.
      {{"pdf", "1"}, {}, "the PDF could not be opened"},
      {{"pdf", "1"}, file(scratch.path), "the PDF could not be opened"},
      {{"pdf", "1"}, file(usage_file), "the PDF could not be opened"},
      {{"pdf", "1"}, file(locked_pdf), "the PDF is locked with a password"},
      {{"image", "png"}, {}, "the image could not be read: it was not given as a file"},
      {{"image", "png"}, file(scratch.path), "the image could not be read: it was not given as a file"},
      {{"image", "png"}, file(text_pdf), "the image could not be read: the file is not a picture in a known format, or it is damaged"},
      {{"image", "heic"}, file(text_pdf), ""},
      {{"image", "jpg"}, file(progressive),
       "the image could not be read: the picture is stored in a form that is decoded whole, into 864000000 bytes, "
       "more than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    const Ran ran = run_helper(c.args, c.input);
    if (c.sentence.empty()) {
      // The decoder's own words for what it could not read follow the sentence's start.
      EXPECT_TRUE(ran.out.starts_with("{\"error\":\"the image could not be read: ")) << ran.out;
    } else {
      EXPECT_EQ(ran.out, "{\"error\":\"" + c.sentence + "\"}\n") << (c.args.empty() ? "" : c.args[0]);
    }
    EXPECT_EQ(ran.status, 1);
  }
}

TEST(NoxelOcrProgram, WarmUp) {
  const Ran ran = run_helper({"warm"});
  EXPECT_EQ(ran.out, "{\"warm\":true}\n");
  EXPECT_EQ(ran.status, 0);
  // Its first line said what its confinement holds.
  EXPECT_TRUE(ran.entered == std::string(kEnteredLine) + "0 view=0\"}" ||
              ran.entered == std::string(kEnteredLine) + "0 view=1\"}" ||
              ran.entered == std::string(kEnteredLine) + "1 view=0\"}" ||
              ran.entered == std::string(kEnteredLine) + "1 view=1\"}")
      << ran.entered;
}

TEST(NoxelOcrProgram, ReadsTheListedPagesInTheirOrder) {
  Scratch scratch;
  const std::string pdf = (scratch / "pages.pdf").string();
  write_bytes(pdf, words_pdf({"First page", "Second page", "Third page", "Fourth page", "Fifth page"}));
  // Empty and non-numeric pieces are dropped; pages 0 and 9 do not exist and get no answer.
  const Ran ran = run_helper({"pdf", "5,,x,0,3,9,"}, file(pdf));
  EXPECT_EQ(ran.out, "{\"page\":5,\"text\":\"Fifth page\"}\n{\"page\":3,\"text\":\"Third page\"}\n");
  EXPECT_EQ(ran.status, 0);
  // As the application hands it over: a sealed file in memory, read where it lies.
  const SealedInput sealed(words_pdf({"First page", "Second page"}));
  ASSERT_TRUE(sealed.sealed);
  const Ran from_memory = run_helper({"pdf", "2"}, sealed.input());
  EXPECT_EQ(from_memory.out, "{\"page\":2,\"text\":\"Second page\"}\n");
  EXPECT_EQ(from_memory.status, 0);
}

TEST(NoxelOcrProgram, PicturesReadBackTheirWords) {
  Scratch scratch;
  const poppler::image page = render_first_page(words_pdf({"Harbour lights"}));
  ASSERT_TRUE(page.is_valid());
  const fs::path png = scratch / "words.png";
  ASSERT_TRUE(page.save(png.string(), "png"));
  const Ran from_png = run_helper({"image", "png"}, file(png));
  EXPECT_EQ(from_png.out, "{\"page\":1,\"text\":\"Harbour lights\"}\n");
  EXPECT_EQ(from_png.status, 0);

  const fs::path heic = scratch / "words.heic";
  if (!write_heic(page, heic)) GTEST_SKIP() << "no HEVC encoder for the HEIC fixture";
  const Ran from_heic = run_helper({"image", "HEIC"}, file(heic));
  EXPECT_EQ(from_heic.out, "{\"page\":1,\"text\":\"Harbour lights\"}\n");
  EXPECT_EQ(from_heic.status, 0);
}

// A picture of more pixels than any scan holds is refused from its header, before anything
// decodes it; a large one below that is read in grey, reduced, and its words still come back.
TEST(NoxelOcrProgram, LargePicturesAreJudgedByTheirHeaderAndReadReduced) {
  Scratch scratch;
  const fs::path huge = scratch / "huge.png";
  std::string header = testkit::png_header(20'000, 20'000) + std::string(16, '\0');  // and room for its checksum
  header[24] = 8;  // 8 bits of grey
  write_bytes(huge, header);
  const Ran refused = run_helper({"image", "png"}, file(huge));
  EXPECT_EQ(refused.out,
            "{\"error\":\"the image could not be read: the picture is 20000 × 20000 pixels, more than 268435456 "
            "pixels\"}\n");
  EXPECT_EQ(refused.status, 1);

  // A colour page of 1,200 × 900 points at 5 pixels a point: 27 megapixels, read at a quarter.
  const std::string pdf = testkit::fixture_pdf({testkit::FixturePage("BT /F1 14 Tf 60 800 Td (Harbour lights) Tj ET", 1200, 900)});
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_rgb24);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const poppler::image picture = renderer.render_page(page.get(), 360, 360);
  ASSERT_TRUE(picture.is_valid());
  ASSERT_EQ(picture.width(), 6000);
  const fs::path large = scratch / "large.png";
  ASSERT_TRUE(picture.save(large.string(), "png"));
  const Ran read = run_helper({"image", "png"}, file(large));
  EXPECT_EQ(read.out, "{\"page\":1,\"text\":\"Harbour lights\"}\n");
  EXPECT_EQ(read.status, 0);
}

// A large picture of each kind and depth the helper reads reduced (a row at a time, by its bits,
// or by its decoder's own scaling) gives the same words as the page it shows: 4,800 × 3,600 pixels
// of words read at half that on each side.
TEST(NoxelOcrProgram, LargePicturesOfEveryKindReadBackTheirWords) {
  Scratch scratch;
  const std::string pdf = testkit::fixture_pdf({testkit::FixturePage("BT /F1 16 Tf 60 800 Td (Harbour lights) Tj ET", 1200, 900)});
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const poppler::image rendered = renderer.render_page(page.get(), 288, 288);
  ASSERT_TRUE(rendered.is_valid());
  ASSERT_EQ(rendered.width(), 4800);
  Pix* grey = pixCreate(rendered.width(), rendered.height(), 8);
  for (int y = 0; y < rendered.height(); ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(rendered.const_data() + static_cast<std::ptrdiff_t>(y) * rendered.bytes_per_row());
    l_uint32* line = pixGetData(grey) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(grey);
    for (int x = 0; x < rendered.width(); ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  Pix* bits = pixThresholdToBinary(grey, 128);
  Pix* colour = pixConvertTo32(grey);
  const auto written = [](auto write, Pix* pix) {
    l_uint8* data = nullptr;
    size_t size = 0;
    write(&data, &size, pix);
    std::string out(reinterpret_cast<const char*>(data), size);
    lept_free(data);
    return out;
  };
  const auto tiff = [](l_int32 coding) {
    return [coding](l_uint8** data, size_t* size, Pix* pix) { return pixWriteMemTiff(data, size, pix, coding); };
  };
  const struct {
    const char* what;
    const char* type;
    std::string bytes;
  } cases[] = {
      {"a PNG of 1 bit a pixel", "png", written([](l_uint8** d, size_t* n, Pix* p) { return pixWriteMemPng(d, n, p, 0); }, bits)},
      {"a TIFF of 1 bit a pixel, fax-coded", "tif", written(tiff(IFF_TIFF_G4), bits)},
      {"an RGB TIFF, deflated", "tif", written(tiff(IFF_TIFF_ZIP), colour)},
      {"a BMP of 1 bit a pixel", "bmp", written(pixWriteMemBmp, bits)},
      {"a GIF", "gif", written(pixWriteMemGif, grey)},
      {"a lossy WebP", "webp", written([](l_uint8** d, size_t* n, Pix* p) { return pixWriteMemWebP(d, n, p, 90, 0); }, colour)},
  };
  pixDestroy(&bits);
  pixDestroy(&colour);
  pixDestroy(&grey);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    const fs::path picture = scratch / (std::string("words.") + c.type);
    write_bytes(picture, c.bytes);
    const Ran ran = run_helper({"image", c.type}, file(picture));
    EXPECT_EQ(ran.out, "{\"page\":1,\"text\":\"Harbour lights\"}\n") << c.what;
    EXPECT_EQ(ran.status, 0) << c.what;
  }
}

// A picture is decoded no further than it is read: a large PNG, TIFF (in strips or tiles, of any
// samples), BMP or GIF is read reduced as it is decoded, however few bits a pixel it stores, a
// large picture of 1 bit a pixel is never widened to a byte a pixel whole, and of a GIF only the
// first frame is decoded, however large the frames after it. Each reads within a memory limit
// that the whole picture decoded would pass.
TEST(NoxelOcrProgram, APictureIsDecodedNoFurtherThanItIsRead) {
  Scratch scratch;
  const struct {
    const char* name;
    const char* type;
    std::string bytes;
    const char* memory;
  } cases[] = {
      // 268 MB whole in grey; a quarter on each side, 16 MB, is read.
      {"a 1-bit PNG of 16,384 × 16,384", "png", testkit::picture_files::blank_png(16'384, 16'384, 1),
       "NOXEL_OCR_MEMORY=201326592"},
      // The same as a TIFF, which is decoded whole at 1 bit a pixel (32 MB) and goes to grey reduced.
      {"a 1-bit TIFF of 16,384 × 16,384", "tif", testkit::picture_files::blank_tiff(16'384, 16'384, 0),
       "NOXEL_OCR_MEMORY=201326592"},
      // 160 MB of frames after a first frame of 100 × 100.
      {"a GIF whose later frames are large", "gif",
       testkit::picture_files::blank_gif(100, {{100, 100}, {4000, 4000}, {4000, 4000}, {4000, 4000}, {4000, 4000},
                                               {4000, 4000}, {4000, 4000}, {4000, 4000}, {4000, 4000}, {4000, 4000},
                                               {4000, 4000}}),
       "NOXEL_OCR_MEMORY=100663296"},
      // Pictures of 8,192²: 256 MB whole at 4 bytes a pixel, 64 MB at one; a quarter of that is read.
      {"an RGBA TIFF in strips", "tif", testkit::picture_files::blank_tiff_samples(8'192, 8'192, 4, 8, 64),
       "NOXEL_OCR_MEMORY=100663296"},
      {"an RGBA TIFF in one strip", "tif", testkit::picture_files::blank_tiff_samples(8'192, 8'192, 4, 8, 8'192),
       "NOXEL_OCR_MEMORY=100663296"},
      {"an RGBA TIFF in tiles", "tif", testkit::picture_files::blank_tiff_samples(8'192, 8'192, 4, 8, 256, 256),
       "NOXEL_OCR_MEMORY=100663296"},
      {"a BMP of 8 bits a pixel", "bmp", testkit::picture_files::blank_bmp(8'192, 8'192, 8), "NOXEL_OCR_MEMORY=100663296"},
      {"a GIF of one large frame", "gif", testkit::picture_files::blank_gif(8'192, {{8'192, 8'192}}),
       "NOXEL_OCR_MEMORY=83886080"},
  };
  for (const auto& c : cases) {
    const fs::path picture = scratch / (std::string("picture.") + c.type);
    write_bytes(picture, c.bytes);
    const Ran ran = run_helper({"image", c.type}, file(picture), {c.memory});
    EXPECT_EQ(ran.out, "{\"page\":1,\"text\":\"\"}\n") << c.name;
    EXPECT_EQ(ran.status, 0) << c.name;
  }
}

// Pages that render alike (the same content and resources, byte for byte, whatever their objects'
// numbers) are rendered and read once, and each is answered with the words read: the test build
// says how many pages it rendered.
TEST(NoxelOcrProgram, PagesThatRenderAlikeAreReadOnce) {
  Scratch scratch;
  std::vector<testkit::FixturePage> pages;
  for (const char* words : {"Same words", "Same words", "Other words", "Same words"})
    pages.emplace_back(std::string("BT /F1 40 Tf 30 80 Td (") + words + ") Tj ET", 500, 200);
  const fs::path pdf = scratch / "pages.pdf";
  write_bytes(pdf, testkit::fixture_pdf(pages));
  const Ran ran = run_program(NOXEL_OCR_PROBE_PROGRAM, {"pdf", "1,2,3,4"}, {}, file(pdf));
  EXPECT_EQ(ran.out,
            "{\"page\":1,\"text\":\"Same words\"}\n{\"page\":2,\"text\":\"Same words\"}\n"
            "{\"page\":3,\"text\":\"Other words\"}\n{\"page\":4,\"text\":\"Same words\"}\n"
            "{\"rendered\":2,\"reused\":0}\n");
  EXPECT_EQ(ran.status, 0);
}

// Pages that differ but draw one picture share its decoding: from its second drawing on, the
// picture's samples are kept and later drawings read them, and every page still shows it whole.
TEST(NoxelOcrProgram, APictureDrawnByManyPagesIsDecodedTwiceAtMost) {
  Scratch scratch;
  const poppler::image words = render_first_page(words_pdf({"Harbour lights"}));
  ASSERT_TRUE(words.is_valid());
  std::string samples;
  for (int y = 0; y < words.height(); ++y)
    samples.append(words.const_data() + static_cast<std::ptrdiff_t>(y) * words.bytes_per_row(),
                   static_cast<std::size_t>(words.width()));
  // Four pages of 500 × 200 points that draw the picture, each a little further right.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R 10 0 R] /Count 4 >>",
      testkit::stream_object(fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                                         "/BitsPerComponent 8",
                                         words.width(), words.height()),
                             samples)};
  for (int page = 0; page < 4; ++page) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 520 200] /Contents {} 0 R "
                                  "/Resources << /XObject << /Im1 3 0 R >> >> >>",
                                  objects.size() + 2));
    objects.push_back(testkit::stream_object("", fmt::format("q 500 0 0 200 {} 0 cm /Im1 Do Q", 5 * page)));
  }
  const fs::path pdf = scratch / "pages.pdf";
  write_bytes(pdf, testkit::pdf_of(objects));
  const Ran ran = run_program(NOXEL_OCR_PROBE_PROGRAM, {"pdf", "1,2,3,4"}, {}, file(pdf));
  std::string expected;
  for (int page = 1; page <= 4; ++page) expected += fmt::format("{{\"page\":{},\"text\":\"Harbour lights\"}}\n", page);
  EXPECT_EQ(ran.out, expected + "{\"rendered\":4,\"reused\":2}\n");
  EXPECT_EQ(ran.status, 0);
}

// From inside its confinement the program reads no file of the person's, makes no file and no
// socket (the file rules where the kernel has them).
TEST(NoxelOcrProgram, IsConfinedBeforeItDecodesAnything) {
  Scratch scratch;
  const fs::path input = scratch / "input.png";
  const fs::path mine = scratch / "mine.txt";
  write_bytes(input, "picture bytes");
  write_bytes(mine, "private");
  const Ran ran = run_program(NOXEL_OCR_PROBE_PROGRAM, {"probe", mine.string()}, {}, file(input));
  ASSERT_EQ(ran.status, 0) << ran.out;
  // Nothing of it is readable by another process.
  EXPECT_NE(ran.out.find("dumpable: 0"), std::string::npos) << ran.out;
  // What it said it entered is what it holds.
  EXPECT_EQ(ran.entered.ends_with("landlock=0 view=0\"}"), ran.out.find("files: no rules") != std::string::npos)
      << ran.entered << "\n" << ran.out;
  // Each is refused, by whichever layer stops it first: the file is out of the helper's view (or
  // its reading refused), and making a file or a socket is not a call the helper may make.
  EXPECT_EQ(ran.out.find("allowed"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("create: Operation not permitted"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("socket: Operation not permitted"), std::string::npos) << ran.out;
  if (ran.out.find("files: no rules") != std::string::npos) GTEST_SKIP() << "the kernel keeps no files out";
  EXPECT_NE(ran.out.find("files: confined\\nread: "), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(scratch / "mine.txt.new"));
}

// A picture or page that needs more processor time or memory than the environment allows ends
// the program by a signal, with no answer for it; honest ones read within the default limits.
TEST(NoxelOcrProgram, ALimitEndsTheReadingWithoutAnAnswer) {
  Scratch scratch;
  const poppler::image page = render_first_page(words_pdf({"Harbour lights"}));
  ASSERT_TRUE(page.is_valid());
  const fs::path png = scratch / "words.png";
  ASSERT_TRUE(page.save(png.string(), "png"));
  const fs::path pdf = scratch / "words.pdf";
  write_bytes(pdf, words_pdf({"First page", "Second page"}));
  const struct {
    const char* name;
    std::vector<std::string> args;
    fs::path input;
    std::vector<std::string> environment;
  } cases[] = {
      {"picture past its processor time", {"image", "png"}, png, {"NOXEL_OCR_CPU_MS=1"}},
      {"picture past its memory", {"image", "png"}, png, {"NOXEL_OCR_MEMORY=1"}},
      {"page past its processor time", {"pdf", "1,2"}, pdf, {"NOXEL_OCR_CPU_MS=1"}},
      {"page past its memory", {"pdf", "2"}, pdf, {"NOXEL_OCR_MEMORY=1"}},
  };
  for (const auto& c : cases) {
    const Ran ran = run_helper(c.args, file(c.input), c.environment);
    EXPECT_NE(ran.signal, 0) << c.name << ": " << ran.out;
    EXPECT_EQ(ran.out, "") << c.name;
  }
  const Ran honest = run_helper({"image", "png"}, file(png), {"NOXEL_OCR_CPU_MS=600000", "NOXEL_OCR_MEMORY=2147483648"});
  EXPECT_EQ(honest.out, "{\"page\":1,\"text\":\"Harbour lights\"}\n");
  EXPECT_EQ(honest.status, 0);
}

}  // namespace
