// The processor time of source intake through the reader process, as `add_source_path` reads and
// prepares files (App::read_source_path, then App::prepare_files): a folder of 200 small mixed
// files (notes, Word files, workbooks, web pages, PDFs), then one file of about 1 MB of each kind
// the reader or a converter reads (.docx, .xlsx, .pptx, .pdf, .doc), each as its own intake, and a
// scanned PDF of 4 pages (8 MB) whose pages go to the character-recognition helper.
//
// Each case's figure is the processor time of this process and of every reader it started (those
// that ended and those still waiting for the next intake: own_usage.hpp), so a reader's start is
// counted where it happens. bench/reader_intake.sh runs two builds of this program in turn and
// gives the medians and their ratio.
//
//   reader_intake [ROUNDS]    prints "case cpu_ms wall_ms" for each case, ROUNDS times (default 1)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "app/app.hpp"
#include "own_usage.hpp"
#include "testkit/compound_writer.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/zip_writer.hpp"
#include "office_parts.hpp"

namespace {

using namespace bench_office;

namespace fs = std::filesystem;

std::string pdf_sized(int pages, int lines, Numbers& n) {
  std::vector<testkit::FixturePage> made;
  for (int p = 0; p < pages; ++p) {
    std::string content = "BT /F1 11 Tf 72 720 Td 14 TL";
    for (int line = 0; line < lines; ++line) content += " (" + words(n, 9) + ") '";
    content += " ET";
    made.emplace_back(content);
  }
  return testkit::fixture_pdf(made);
}

// A scanned PDF: pages without text of their own, each a grey picture of a page (white, with a few
// dark bars where lines of print would be) stored without compression, so that the file is large
// and its pages cost the recognition helper little.
std::string scanned_sized(int pages, int width, int height) {
  std::string grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), '\xff');
  for (int y = height / 8; y < height * 7 / 8; y += height / 20)
    for (int row = y; row < y + 6; ++row)
      for (int x = width / 10; x < width * 6 / 10; ++x) grey[static_cast<std::size_t>(row) * width + x] = '\x20';
  std::vector<testkit::FixturePage> made;
  for (int p = 0; p < pages; ++p) {
    testkit::FixturePage page("q 612 0 0 792 0 0 cm /Im1 Do Q");
    page.grey = grey;
    page.grey_width = width;
    page.grey_height = height;
    made.push_back(std::move(page));
  }
  return testkit::fixture_pdf(made);
}

std::string html_sized(int paragraphs, Numbers& n) {
  std::string html = "<html><head><title>Page</title></head><body>";
  for (int i = 0; i < paragraphs; ++i) html += "<p>" + words(n, 20) + "</p>";
  return html + "</body></html>";
}

// A Word 97 document of about `text_bytes` of text, each sentence a paragraph.
std::string doc_sized(std::size_t text_bytes, Numbers& n) {
  std::string text;
  while (text.size() < text_bytes) text += words(n, 14) + ".\r";
  return testkit::word97_document(text);
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Case {
  std::string name;
  fs::path path;
  std::size_t files;
};

// The files, written once into `root`.
std::vector<Case> make_files(const fs::path& root) {
  Numbers n;
  const fs::path mixed = root / "mixed";
  fs::create_directories(mixed);
  for (int i = 0; i < 200; ++i) {
    const std::string at = std::to_string(i);
    switch (i % 5) {
      case 0: write(mixed / ("notes-" + at + ".md"), "# Notes " + at + "\n\n" + words(n, 600) + "\n"); break;
      case 1: write(mixed / ("memo-" + at + ".docx"), docx_sized(12'000, n)); break;
      case 2: write(mixed / ("sheet-" + at + ".xlsx"), xlsx_sized(1, 60, n)); break;
      case 3: write(mixed / ("page-" + at + ".html"), html_sized(40, n)); break;
      default: write(mixed / ("report-" + at + ".pdf"), pdf_sized(3, 30, n)); break;
    }
  }
  std::vector<Case> cases{{"mixed-200", mixed, 200}};
  const std::vector<std::pair<std::string, std::string>> large{
      {"large.docx", docx_sized(9'000'000, n)},    {"large.xlsx", xlsx_sized(4, 5000, n)},
      {"large.pptx", pptx_sized(60, 700'000, n)},  {"large.pdf", pdf_sized(360, 40, n)},
      {"large.doc", doc_sized(1'000'000, n)},    {"scanned.pdf", scanned_sized(4, 1275, 1650)},
  };
  for (const auto& [name, bytes] : large) {
    write(root / name, bytes);
    cases.push_back({name, root / name, 1});
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  char folder[] = "/tmp/fernhive-reader-intake-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const fs::path root(folder);
  const std::vector<Case> cases = make_files(root);
  for (const Case& c : cases) std::fprintf(stderr, "%s: %ju bytes\n", c.name.c_str(),
                                           static_cast<std::uintmax_t>(c.files == 1 ? fs::file_size(c.path) : 0));
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      const double cpu = fernhive_bench::cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      auto read = noxel_core::app::App::read_source_path(c.path.string(), {});
      if (!read) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), read.error().c_str());
        return 1;
      }
      auto prepared = noxel_core::app::App::prepare_files(std::move(read->items));
      const double used = fernhive_bench::cpu_seconds() - cpu;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::size_t ok = 0;
      for (const auto& item : prepared) {
        if (item.prepared) ++ok;
        else if (round == 0) std::fprintf(stderr, "%s: %s\n", item.name.c_str(), item.prepared.error().c_str());
      }
      if (ok != c.files) std::fprintf(stderr, "%s: %zu of %zu read\n", c.name.c_str(), ok, c.files);
      std::printf("%s %.2f %.2f\n", c.name.c_str(), used * 1000, wall * 1000);
    }
  }
  fs::remove_all(root);
  return 0;
}
