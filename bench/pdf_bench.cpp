// PDF sources, side by side with the tool a person would otherwise use:
//   - a 300-page text PDF (prose in Helvetica, a rule under every page's heading) read by our
//     page reading, text and drawing operators in one run over each page (PdfPages), by the whole
//     first pass with its notes (PdfRead), and by `pdftotext` from poppler-utils on the same file
//     (Pdftotext, the whole program, start-up included). Compare PdfPages with Pdftotext: aim at
//     most pdftotext's time. bench/pdf_compare.sh compares the whole programs on larger files.
//   - character recognition of scanned pages: four pages that are only a picture of a page of
//     text, read in one run of the carried helper (OcrScannedPages; "s_per_page" is the
//     recognition time of one page, helper start-up shared).
// pdftotext is looked for at /usr/bin/pdftotext; without it that comparison is skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "process/helper.hpp"
#include "sources/ocr.hpp"
#include "sources/pdf.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/tempdir.hpp"

namespace {

using namespace noxel_core;
namespace fs = std::filesystem;

using BenchPage = testkit::FixturePage;

std::string bench_pdf(const std::vector<BenchPage>& pages) { return testkit::fixture_pdf(pages); }

const char* const kProse[] = {
    "The quarterly review shows that the new onboarding flow cut support tickets by a third.",
    "Customers asked for clearer pricing, faster exports and a darker theme for long evenings.",
    "Revenue in the northern region grew by four and a half percent over the same quarter.",
    "The team moved the release to Thursday so that the translations could be checked again.",
    "Interviews with twelve clients point to the same three problems in the billing screens.",
};

// A page of 40 lines of prose under a heading with a rule beneath it.
BenchPage prose_page(int number) {
  std::string content = fmt::format("BT /F1 16 Tf 72 740 Td (Chapter {} of the annual report) Tj ET\n", number);
  content += "72 730 m 540 730 l S\n";
  content += "BT /F1 10 Tf 72 710 Td 14 TL\n";
  for (int line = 0; line < 40; ++line) content += fmt::format("({}) '\n", kProse[(number + line) % 5]);
  content += "ET\n";
  return BenchPage(std::move(content));
}

const std::string& text_pdf() {
  static const std::string pdf = [] {
    std::vector<BenchPage> pages;
    for (int i = 1; i <= 300; ++i) pages.push_back(prose_page(i));
    return bench_pdf(pages);
  }();
  return pdf;
}

// A scratch copy of a PDF in the user's temporary directory, removed at exit.
struct ScratchFile {
  explicit ScratchFile(const std::string& bytes) {
    path = helper::temp_dir() / fmt::format("noxel-pdf-bench-{}.pdf", ::getpid());
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
  fs::path path;
};

void PdfPages(benchmark::State& state) {
  const std::string& pdf = text_pdf();
  for (auto _ : state) {
    auto pages = sources::pdf_pages(pdf);
    benchmark::DoNotOptimize(pages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
  state.counters["pages"] = 300;
}
BENCHMARK(PdfPages)->Unit(benchmark::kMillisecond);

void PdfRead(benchmark::State& state) {
  const std::string& pdf = text_pdf();
  for (auto _ : state) {
    auto read = sources::read_pdf(pdf);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
}
BENCHMARK(PdfRead)->Unit(benchmark::kMillisecond);

void Pdftotext(benchmark::State& state) {
  const fs::path program = "/usr/bin/pdftotext";
  if (::access(program.c_str(), X_OK) != 0) {
    state.SkipWithError("pdftotext is not installed (apt-get install poppler-utils)");
    return;
  }
  const ScratchFile file(text_pdf());
  for (auto _ : state) {
    auto out = helper::run(program, {"-q", file.path.string(), "-"}, std::chrono::seconds(120), 256u << 20);
    if (!out || !out->success) {
      state.SkipWithError("pdftotext failed");
      return;
    }
    benchmark::DoNotOptimize(out->output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_pdf().size()));
}
// The work happens in a child process: only the wall-clock time says anything.
BENCHMARK(Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

// A scanned page: a picture of a prose page rendered at 200 pixels an inch, placed over the page.
BenchPage scanned_page(int number) {
  const std::string source = bench_pdf({prose_page(number)});
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(source.data(), static_cast<int>(source.size())));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const poppler::image image = renderer.render_page(page.get(), 200, 200);
  BenchPage scanned("q 612 0 0 792 0 0 cm /Im1 Do Q\n");
  scanned.grey_width = image.width();
  scanned.grey_height = image.height();
  for (int y = 0; y < image.height(); ++y)
    scanned.grey.append(image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row(),
                        static_cast<std::size_t>(image.width()));
  return scanned;
}

void OcrScannedPages(benchmark::State& state) {
  constexpr int kPages = 4;
  std::vector<BenchPage> pages;
  for (int i = 1; i <= kPages; ++i) pages.push_back(scanned_page(i));
  const std::string pdf = bench_pdf(pages);
  std::vector<std::uint64_t> asked(kPages);
  std::iota(asked.begin(), asked.end(), 1);

  // The installed helper goes to a folder of the benchmark's own, removed at its end.
  testkit::TempDir tools;
  ocr::Config config;
  config.carried = ocr::carried_program();
  config.tools = tools.path() / "tools";
  ocr::Helper recognizer(config);
  recognizer.warm();
  for (auto _ : state) {
    auto answer = recognizer.pdf(pdf, asked);
    if (!answer || answer->pages.size() != asked.size()) {
      const std::string why = answer ? "pages missing from the answer" : answer.error();
      state.SkipWithError(why.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["s_per_page"] =
      benchmark::Counter(static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(OcrScannedPages)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
