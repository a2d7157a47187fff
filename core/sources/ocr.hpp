// Character recognition through the carried helper program `noxel-ocr`.
//
// Pictures and scanned PDF pages hold no text of their own. The application carries a small
// program that renders PDF pages and reads the words in a picture; this module writes it into the
// private tools folder the first time it is needed ("noxel-ocr-{first 16 hex of its SHA-256}", so
// a new version gets a new name and a correct installed copy is never written again), runs it
// once right after start-up so the recognition data is loaded before a person waits for it, and
// runs it for one picture or a list of PDF pages, reading its answer as JSON lines:
//   {"page": N, "text": T}   the words of page N (1 for a picture)
//   {"error": E}             the run failed with sentence E
//   {"warm": true}           the warm-up finished
//
// Command line of the helper: `warm` | `image <type>` | `pdf <pages>` (the picture's type as its
// extension; pages joined by ","). The picture or PDF is its standard input: a sealed file in
// memory, which it reads where it lies. A PDF taken in is handed over as the sealed copy that the
// document reader read and that is stored, so its bytes are copied nowhere on the way; a picture
// or PDF in memory is sealed into such a file first.
//
// The helper decodes pictures from outside, so it confines itself as the document reader does
// (util/sandbox): no file of the person's but its input, no network, no new files or privileges,
// a few open files, and for each picture, each page and the warm-up a share of processor time and
// address space (`Limits`, handed over in its environment as NOXEL_OCR_CPU_MS and
// NOXEL_OCR_MEMORY). A picture or page that needs more ends the helper by a signal: a picture is
// then refused with `kTooMuchWork`, and a PDF page is named in `PdfAnswer::too_much_work` while
// the pages after it are read by a fresh run, within what is left of the run's time. Any other
// signal is a crash, told apart (sources/helper_stop): a picture is refused with `kCrashed`, a
// page is named in `PdfAnswer::crashed`, and the application log gets the signal and the last of
// the helper's error output.
//
// A `Helper` owns the two once-only cells of one process: the installation's result (a failure
// stays, so every later use gives the same sentence) and the warm-up latch (the first caller runs
// it, callers arriving meanwhile wait, later ones pass). The program's own helper is `shared()`;
// tests build their own with other bytes, folders and limits. Every use runs a fresh process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/quitting.hpp"
#include "util/result.hpp"
#include "util/sandbox.hpp"
#include "util/trust.hpp"

namespace noxel_core::ocr {

namespace fs = std::filesystem;

// One answer line {"page": N, "text": T}.
using PageText = std::pair<std::uint64_t, std::string>;

// What the helper wrote: the page lines in their order and the last error line, if any.
struct Answer {
  std::vector<PageText> pages;
  std::optional<std::string> error;
  // What the helper said it entered (its first line once it confined itself).
  std::optional<sandbox::Entered> entered;
};

// Reads the helper's standard output: invalid UTF-8 is replaced, lines end at line feeds (a
// carriage return before one is dropped, a final empty line is no line). A line that is not
// JSON, or JSON without the expected members, is skipped; a "page" must be a non-negative whole
// number and "text" text. A later error line replaces an earlier one. An "entered" line holds
// what the helper's confinement holds (sandbox::report).
Answer parse(std::string_view output);

// The page numbers as the helper's third argument: decimal, joined with ",".
std::string page_argument(std::span<const std::uint64_t> pages);

// Time limits and output caps of the helper's runs.
struct Limits {
  std::chrono::milliseconds warm{std::chrono::seconds(300)};
  std::chrono::milliseconds image{std::chrono::seconds(90)};
  std::chrono::milliseconds pdf_per_page{std::chrono::seconds(6)};
  std::chrono::milliseconds pdf_base{std::chrono::seconds(30)};
  std::chrono::milliseconds pdf_most{std::chrono::seconds(420)};
  std::size_t warm_cap = 4096;
  std::size_t output_cap = 16 * 1024 * 1024;
  // Processor time of one picture, one PDF page (the time limit of a run of one page) and the
  // warm-up, and the address space each may add to what the helper holds once started: a
  // 48-megapixel colour photo or a 600 dpi scan peaks below 650 MB in all.
  std::chrono::milliseconds cpu_image{std::chrono::seconds(90)};
  std::chrono::milliseconds cpu_page{std::chrono::seconds(36)};
  std::chrono::milliseconds cpu_warm{std::chrono::seconds(300)};
  std::size_t memory = std::size_t{2} << 30;

  // min(per page × pages + base, most): 36 s for one page, 390 s for 60, 420 s from 65 on.
  std::chrono::milliseconds pdf(std::size_t pages) const;
};

// Answer of a PDF run: the pages in the helper's order; incomplete when the run was stopped at its
// time limit, its output was cut at the cap, or fewer pages came back than were asked; the pages
// that needed more processor time or memory than one page may have, and those it crashed on.
struct PdfAnswer {
  std::vector<PageText> pages;
  bool incomplete = false;
  std::vector<std::uint64_t> too_much_work = {};
  // The pages the helper crashed on (nothing of them is read).
  std::vector<std::uint64_t> crashed = {};
};

inline constexpr std::string_view kPictureTooSlow = "reading the picture took too long and was stopped";
inline constexpr std::string_view kNoAnswer = "the text reader gave no answer";
// A picture that needed more processor time or memory than one picture may have.
inline constexpr std::string_view kTooMuchWork = "reading the picture needs more work than Fernhive allows";
// A picture the helper crashed on.
inline constexpr std::string_view kCrashed = "Fernhive's reader stopped on something in the picture";
// A picture whose reading Fernhive's quitting ended.
inline constexpr std::string_view kQuitting = "Fernhive stopped before the picture was read";

// The file name of the program in the application's "binaries" folder, run in place of the
// installed copy when the private folder lies on a file system mounted noexec.
inline constexpr std::string_view kProgramName = "noxel-ocr";

struct Config {
  // The program's bytes, written to the private tools folder.
  std::string_view carried;
  // The private folder that holds the installed program (helper::private_folder() when empty,
  // the folder the program names at start).
  fs::path tools;
  // The application's "binaries" folder; empty when there is none.
  fs::path binaries;
  // Whether programs in a folder may not be run (statvfs's ST_NOEXEC by default).
  std::function<bool(const fs::path&)> noexec;
  Limits limits;
  // The switch that ends a run at once when it is thrown (the program's: Fernhive is quitting); a
  // PDF's pages not read by then are left as the time limit leaves them, a picture gets kQuitting.
  const quitting::Switch* quit = &quitting::program();
};

class Helper {
 public:
  explicit Helper(Config config);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The name of the installed file: "noxel-ocr-" and 16 hex digits of the bytes' SHA-256.
  static std::string installed_name(std::string_view carried);

  // Writes the program into the tools folder unless a file of its name already holds exactly
  // these bytes, and opens it: the file that holds the carried bytes, the person's alone, held
  // from then on (what comes to stand at its path later is never run). Gives it or the
  // file-system error text. Only `program` calls it, once.
  Result<trust::Program> install();
  // The program to run (installed on first use) or the installation's sentence, the same for
  // every call of this helper. Where the tools folder may not run programs, the application's
  // own copy when it holds the carried bytes.
  Result<const trust::Program*> program();
  // Runs the warm-up once: later callers wait for a running one and then pass.
  void warm();
  // The words in a picture; `extension` (lower case, without dot) names its type.
  Result<std::string> image(std::string_view bytes, std::string_view extension);
  // The words of the given pages of the PDF in the sealed file `sealed`, read in one run (a page
  // that a limit ended it on is passed over and the next run starts after it).
  Result<PdfAnswer> pdf(int sealed, std::span<const std::uint64_t> pages);
  // The same for a PDF in memory.
  Result<PdfAnswer> pdf(std::string_view bytes, std::span<const std::uint64_t> pages);

  const Limits& limits() const { return config_.limits; }

 private:
  Config config_;
  std::once_flag installed_once_;
  std::optional<Result<trust::Program>> installed_;
  std::once_flag warmed_once_;
};

// The program's own helper: the bytes embedded at build time, the program's private folder, and the
// "binaries" folder given by `set_binaries` (by default "binaries" beside the running program).
Helper& shared();
// Names the application's "binaries" folder; takes effect only before the first use of `shared`.
void set_binaries(fs::path folder);
// The bytes of the helper program embedded at build time.
std::string_view carried_program();

// The shared helper's operations.
Result<const trust::Program*> program();
void warm();
// Starts a background thread that runs `warm`; neither waits for it nor keeps it.
void warm_up();
Result<std::string> image(std::string_view bytes, std::string_view extension);
Result<PdfAnswer> pdf(int sealed, std::span<const std::uint64_t> pages);

}  // namespace noxel_core::ocr
