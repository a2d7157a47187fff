// noxel-ocr: reads the words in a picture or in pages of a PDF, for the application's sources.
//
//   noxel-ocr warm                 loads the recognition data once; answers {"warm": true}
//   noxel-ocr image <type>         answers {"page": 1, "text": T}
//   noxel-ocr pdf <pages>          answers {"page": N, "text": T} for each listed page
//
// The picture (of the type its extension names) or the PDF is the standard input: a sealed file in
// memory, which is read where it lies, or any other plain file, which is read into memory first.
//
// Answers are compact JSON objects, one a line, each flushed at once so that the pages read before
// a stop at the time limit reach the application. The first, once the program has confined itself
// (below), is {"entered": R}: what its confinement holds (sandbox::report). A failure is one line {"error": E} and exit
// status 1; every other run ends with 0. Pages are rendered with poppler and read with tesseract
// (English), a page that renders as one read before answered with that page's words and a
// picture drawn again taken from its decoded samples (page_render); a picture is judged whole first (sources/picture_judge), then decoded no further than it
// is read (picture_read: a large one reduced as it is decoded), HEIC pictures with libheif, every
// other picture type with leptonica or the decoder it uses.
//
// The picture or PDF comes from outside, so the program holds itself to the operating system's
// limits (util/sandbox) before it decodes any of it: the input is mapped or read and the
// recognition data loaded first, then the process gives up every other file of the person's, the
// network, new files and new privileges, and each picture, each page and the warm-up may use at
// most NOXEL_OCR_CPU_MS milliseconds of processor time and NOXEL_OCR_MEMORY more bytes of address
// space (both from the environment; 90 s and 2 GiB when unset). Past a limit the process is ended
// by a signal, so the page it was on gets no answer line: SIGXCPU (or SIGKILL) for processor time,
// and an allocation that fails ends it by SIGABRT after the line "noxel-ocr: Out of memory" on its
// error output.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "page_list.hpp"
#include "page_render.hpp"
#include "picture_read.hpp"
#include "sources/picture_judge.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/sandbox.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A build with AddressSanitizer: what the font and picture libraries keep for the life of the
// process (fontconfig's configuration, the tables of the HEVC decoder libheif loads) is reported
// as leaked when it ends; it is theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
#endif

namespace {

constexpr const char* kUsage = "usage: noxel-ocr image <type> < picture | noxel-ocr pdf <pages> < document";

// ---- Answers ----

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void answer_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer_page(unsigned long long page, std::string_view text) {
  std::string line = "{\"page\":" + std::to_string(page) + ",\"text\":";
  append_json_string(line, text);
  line += '}';
  answer_line(line);
}

int fail(std::string_view sentence) {
  std::string line = "{\"error\":";
  append_json_string(line, sentence);
  line += '}';
  answer_line(line);
  return 1;
}

// ---- Confinement ----

// What each picture, page or warm-up may use; see the file's comment.
struct Work {
  std::chrono::milliseconds cpu{std::chrono::seconds(90)};
  std::size_t memory = std::size_t{2} << 30;
};

// A whole decimal number from the environment variable `name`; none when unset or not one.
std::optional<unsigned long long> environment_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value < '0' || *value > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return number;
}

Work work_from_environment() {
  Work work;
  if (auto cpu = environment_number("NOXEL_OCR_CPU_MS")) work.cpu = std::chrono::milliseconds(*cpu);
  if (auto memory = environment_number("NOXEL_OCR_MEMORY")) work.memory = static_cast<std::size_t>(*memory);
  return work;
}

Work g_work;
// The kernel holds the process to the file system rules (Landlock).
bool g_files_confined = false;

// An allocation that fails ends the process as a limit does: the libraries would otherwise carry
// on with a missing picture and answer an empty page. It says so first, so that the application
// tells this abort (a limit) from a crash.
[[noreturn]] void out_of_memory() {
  std::fputs("noxel-ocr: Out of memory\n", stderr);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void* checked_alloc(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) out_of_memory();
  return block;
}

// Enters the confinement; false (after the error line) when it cannot be put in place. The font
// configuration that page rendering looks fonts up in lies outside /usr, so it is loaded first;
// the font files themselves are read from /usr when a page needs them.
bool confine() {
  (void)FcInit();
  auto entered = noxel_core::sandbox::enter(noxel_core::sandbox::Confinement{});
  if (!entered) fail("the text reader could not be confined: " + entered.error());
  g_files_confined = entered && (entered->file_system || entered->own_view);
  if (entered) {
    // What it entered is its first answer line, for the application to tell.
    std::string line = "{\"entered\":";
    append_json_string(line, noxel_core::sandbox::report(*entered));
    answer_line(line + "}");
  }
  return entered.has_value();
}

// Allows the next picture, page or warm-up its share of processor time and memory.
void limit_work() {
  auto limited = noxel_core::sandbox::limit_work(g_work.cpu, g_work.memory);
  if (!limited) std::exit(fail("the text reader could not be confined: " + limited.error()));
}

// The document on standard input, taken before the confinement: a sealed file's bytes where they
// lie (they cannot change or shrink under the decoders), any other plain file's read whole. Or the
// reason it cannot be read: anything but a plain file (a pipe, a terminal, nothing) is refused.
std::optional<noxel_core::channel::Contents> take_input(std::string& why) {
  auto status = noxel_core::fd::status(STDIN_FILENO);
  if (!status || !S_ISREG(status->st_mode)) {
    why = "it was not given as a file";
    return std::nullopt;
  }
  auto taken = noxel_core::channel::take(STDIN_FILENO);
  if (!taken) {
    why = taken.error();
    return std::nullopt;
  }
  return std::move(*taken);
}

// ---- Recognition ----

using noxel_ocr::PixPtr;

// One piece of recognised text with its box (pixels, y downwards).
struct Observation {
  std::string text;
  int left = 0;
  int top = 0;
  int height = 0;
  double middle() const { return top + height / 2.0; }
};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n\f\v", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n\f\v", s.back())) s.remove_suffix(1);
  return s;
}

// Lines from observations: ordered by the vertical middle of their boxes, top first; an
// observation joins the current line when its middle is within half the smaller box height of
// the line's first observation, else it starts a new line. Within a line the observations go left
// to right, joined by one space; lines are joined by line feeds.
std::string group_lines(std::vector<Observation> seen) {
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Observation& a, const Observation& b) { return a.middle() < b.middle(); });
  std::vector<std::vector<const Observation*>> lines;
  for (const Observation& o : seen) {
    if (!lines.empty()) {
      const Observation& first = *lines.back().front();
      const double tolerance = std::min(first.height, o.height) / 2.0;
      if (std::abs(o.middle() - first.middle()) < tolerance) {
        lines.back().push_back(&o);
        continue;
      }
    }
    lines.push_back({&o});
  }
  std::string text;
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(),
                     [](const Observation* a, const Observation* b) { return a->left < b->left; });
    if (!text.empty()) text += '\n';
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i) text += ' ';
      text += line[i]->text;
    }
  }
  return text;
}

class Reader {
 public:
  // Loads the English recognition data; false when it cannot be loaded.
  bool start() {
    if (started_) return true;
    started_ = api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
    if (started_) api_.SetPageSegMode(tesseract::PSM_AUTO);
    return started_;
  }

  // The words of a picture, or nothing when recognition fails.
  std::optional<std::string> read(Pix* pix, int resolution) {
    if (!start()) return std::nullopt;
    api_.SetImage(pix);
    if (resolution > 0) api_.SetSourceResolution(resolution);
    if (api_.Recognize(nullptr) != 0) {
      api_.Clear();
      return std::nullopt;
    }
    std::vector<Observation> seen;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> words(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!words) continue;
        const std::string_view trimmed = trim_ascii(words.get());
        if (trimmed.empty()) continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
        seen.push_back({std::string(trimmed), left, top, std::max(bottom - top, 1)});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api_.Clear();
    return group_lines(std::move(seen));
  }

 private:
  tesseract::TessBaseAPI api_;
  bool started_ = false;
};

// ---- Pictures ----

std::string lower_type(std::string_view type) {
  std::string ext(type);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Whether the picture's bytes may be given to a decoder, judged whole (every scan, frame and
// directory) as the application judges them; if not, `why` says what the judge found.
bool judged_decodable(const noxel_core::picture_judge::Judgement& judgement, std::string& why) {
  using noxel_core::picture_judge::Fault;
  switch (judgement.fault) {
    case Fault::none:
      return true;
    case Fault::too_many_pixels:
      return noxel_ocr::within_most_pixels(static_cast<long long>(judgement.size->width),
                                static_cast<long long>(judgement.size->height), why);
    case Fault::too_many_scans:
      why = "the picture is stored in " + std::to_string(judgement.parts) + " scans, more than a picture is read in";
      return false;
    case Fault::repeated_field:
      why = "the picture gives its field " + std::to_string(judgement.count) + " twice";
      return false;
    case Fault::too_many_directories:
      why = "the picture holds more pages than a picture is read with";
      return false;
    case Fault::too_long_side:
      why = "the picture is " + std::to_string(judgement.size->width) + " × " + std::to_string(judgement.size->height) +
            " pixels, longer on one side than " + std::to_string(noxel_core::picture_judge::kLongestSide) + " pixels";
      return false;
    case Fault::decoded_whole:
      why = "the picture is stored in a form that is decoded whole, into " + std::to_string(judgement.count) +
            " bytes, more than " + std::to_string(noxel_core::picture_judge::kMostWholeBytes) + " bytes";
      return false;
    case Fault::too_many_decoded_pixels:
      why = "the picture is made of parts that hold " + std::to_string(judgement.count) + " pixels in all, more than " +
            std::to_string(noxel_core::picture_judge::kMostDecodedPixels) + " pixels";
      return false;
  }
  return false;
}

int read_image(std::string_view type) {
  std::string why;
  const std::optional<noxel_core::channel::Contents> input = take_input(why);
  if (!input) return fail("the image could not be read: " + why);
  const std::string_view bytes = input->bytes();
  Reader reader;
  const bool started = reader.start();
  if (!confine()) return 1;
  limit_work();
  PixPtr pix;
  l_int32 width = 0;  // the picture's own width, before any reduction
  const std::string ext = lower_type(type);
  // Judged whole before any decoder sees it; of a picture of several frames only the first is
  // decoded.
  const noxel_core::picture_judge::Judgement judgement = noxel_core::picture_judge::judge(bytes);
  if (!judged_decodable(judgement, why)) return fail("the image could not be read: " + why);
  const std::optional<std::string> first_frame = noxel_core::picture_judge::first_frame(bytes, judgement);
  const std::string_view decodable = first_frame ? std::string_view(*first_frame) : bytes;
  if (ext == "heic" || ext == "heif") {
    errno = 0;
    pix = noxel_ocr::read_heif(decodable, why, width);
    if (!pix && errno == ENOMEM) out_of_memory();
  } else {
    // The picture decoders allocate with malloc and give up quietly when it fails; the error number
    // it leaves tells that apart from a damaged file. Leptonica reads a GIF's or a BMP's header by
    // decoding all of it, so their size is the judge's.
    const auto* data = reinterpret_cast<const l_uint8*>(decodable.data());
    l_int32 format = 0, height = 0, bits = 0, samples = 0, colormap = 0;
    using noxel_core::picture_judge::Kind;
    if (judgement.kind == Kind::gif || judgement.kind == Kind::bmp) {
      format = judgement.kind == Kind::gif ? IFF_GIF : IFF_BMP;
      width = judgement.size ? static_cast<l_int32>(std::min<std::uint64_t>(judgement.size->width, 1u << 30)) : 0;
      height = judgement.size ? static_cast<l_int32>(std::min<std::uint64_t>(judgement.size->height, 1u << 30)) : 0;
    } else if (pixReadHeaderMem(data, decodable.size(), &format, &width, &height, &bits, &samples, &colormap) != 0) {
      width = height = 0;
    }
    if (!noxel_ocr::within_most_pixels(width, height, why)) return fail("the image could not be read: " + why);
    errno = 0;
    pix = noxel_ocr::decoded(decodable, judgement, format, width, height);
    if (!pix && errno == ENOMEM) out_of_memory();
    if (!pix) why = "the file is not a picture in a known format, or it is damaged";
  }
  if (!pix) return fail("the image could not be read: " + why);
  if (!started) return fail("the image could not be read: the English recognition data could not be loaded");
  const int resolution = std::max(pixGetXRes(pix.get()), 0);
  if (width <= 0) width = pixGetWidth(pix.get());
  pix = noxel_ocr::fitted(std::move(pix));
  // The resolution of what is read: a reduced picture has fewer dots per inch.
  const double scale = static_cast<double>(pixGetWidth(pix.get())) / std::max(width, 1);
  auto words = reader.read(pix.get(), std::max(70, static_cast<int>((resolution > 0 ? resolution : 300) * scale + 0.5)));
  if (!words) return fail("the image could not be read: recognition failed");
  answer_page(1, *words);
  return 0;
}

// ---- PDF pages ----

// The words of page `number` rendered for recognition, or nothing when rendering or recognition
// fails.
std::optional<std::string> read_page(noxel_ocr::PageRenderer& renderer, int number, Reader& reader) {
  const double dpi = renderer.recognition_dpi(number);
  // The renderer carries on when an allocation fails, leaving out what it could not draw (or the
  // whole surface); the error number the allocation leaves tells that (the memory limit) apart
  // from a page that draws nothing.
  errno = 0;
  PixPtr pix = renderer.render(number, dpi);
  if (errno == ENOMEM) out_of_memory();
  if (!pix) return std::nullopt;
  return reader.read(pix.get(), static_cast<int>(dpi + 0.5));
}

int read_pdf(std::string_view list) {
  std::string why;
  const std::optional<noxel_core::channel::Contents> input = take_input(why);
  if (!input) return fail("the PDF could not be opened");
  Reader reader;
  (void)reader.start();
  if (!confine()) return 1;
  limit_work();
  // Read where the bytes lie: the library keeps no copy of its own.
  noxel_ocr::PageRenderer renderer(input->bytes());
  if (renderer.opened() == noxel_ocr::PageRenderer::Opened::locked) return fail("the PDF is locked with a password");
  if (renderer.opened() != noxel_ocr::PageRenderer::Opened::ok) return fail("the PDF could not be opened");
  const auto count = static_cast<std::uint64_t>(renderer.pages());
  // A page that renders as one read before (its look is the same) is not rendered again: that
  // page's words are its words.
  std::map<noxel_core::pdf_page_graph::Look, std::string> read_looks;
  [[maybe_unused]] std::uint64_t rendered = 0;
  for (std::uint64_t number : noxel_ocr::read_page_list(list)) {
    if (number < 1 || number > count) continue;
    limit_work();
    const auto look = renderer.look(static_cast<int>(number));
    if (auto known = look ? read_looks.find(*look) : read_looks.end(); known != read_looks.end()) {
      answer_page(number, known->second);
      continue;
    }
    auto words = read_page(renderer, static_cast<int>(number), reader);
    ++rendered;
    answer_page(number, words ? *words : std::string());
    if (look) read_looks.emplace(*look, words ? std::move(*words) : std::string());
  }
#ifdef NOXEL_OCR_PROBE
  // The test build says how many pages it rendered, and how many drawings of pictures it took from
  // the samples it kept.
  answer_line("{\"rendered\":" + std::to_string(rendered) + ",\"reused\":" + std::to_string(renderer.reused()) + "}");
#endif
  return 0;
}

// ---- Warm-up ----

// A page of 512 × 128 points with one line of sample text at 60 points, its baseline 40 points
// above the bottom edge and starting 20 points from the left.
std::string sample_page() {
  const std::string content = "BT /F1 60 Tf 20 40 Td (Ready 42) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 512 128] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

int warm() {
  Reader reader;
  (void)reader.start();
  if (!confine()) return 1;
  limit_work();
  const std::string bytes = sample_page();
  noxel_ocr::PageRenderer renderer(bytes);
  if (renderer.pages() < 1) return fail("no drawing surface");
  PixPtr pix = renderer.render(1, 72.0);
  if (!pix) return fail("no picture");
  (void)reader.read(pix.get(), 72);
  answer_line("{\"warm\":true}");
  return 0;
}

#ifdef NOXEL_OCR_PROBE
// A build for the tests alone: `probe <input> <file>` reads its input and confines itself as for a
// picture, then tries what a hostile picture might make it do (read a file of the person's, make a
// file beside it, make a socket) and answers one page whose lines say how each went, and whether
// it is dumpable.
std::string outcome(int fd) {
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "allowed";
}

int probe(const std::string& file) {
  std::string why;
  if (!take_input(why)) return fail(why);
  if (!confine()) return 1;
  limit_work();
  std::string text = g_files_confined ? "files: confined\n" : "files: no rules\n";
  text += "read: " + outcome(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  text += "\ncreate: " + outcome(::open((file + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  text += "\nsocket: " + outcome(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  text += "\ndumpable: " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  answer_page(1, text);
  return 0;
}
#endif

// Tesseract's parallel loops cost more than they gain for one page at a time and would take
// every core of the machine; the thread limit must be in the environment before the OpenMP
// runtime starts, so the program starts itself again once with it set.
void limit_threads(char** argv) {
  if (std::getenv("OMP_THREAD_LIMIT")) return;
  if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the helper's (a picture, a page) is readable by another process.
  if (auto closed = noxel_core::sandbox::make_undumpable(); !closed)
    return fail("the text reader could not be confined: " + closed.error());
  limit_threads(argv);
  g_work = work_from_environment();
  setPixMemoryManager(checked_alloc, std::free);
  try {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
    if (args.size() == 1 && args[0] == "warm") return warm();
    if (args.size() < 2) return fail(kUsage);
    if (args[0] == "image") return read_image(args[1]);
#ifdef NOXEL_OCR_PROBE
    if (args[0] == "probe") return probe(argv[2]);
#endif
    if (args[0] == "pdf") return read_pdf(args[1]);
    return fail("unknown command");
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
