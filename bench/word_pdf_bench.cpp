// Client files from Markdown: a report of about 50 pages (headings, paragraphs with marks and
// links, bullet lists and a 5-column table on every page) made into a .docx in memory, and into a
// PDF through Typst.
//
// BM_WordFromMarkdown parses the Markdown and packs the .docx; BM_PdfThroughTypst writes the
// Typst source and runs the Typst program (FERNHIVE_TYPST, else shell/binaries/typst of the build
// this benchmark belongs to) into a fresh output file. With FERNHIVE_WORDPDF_BENCH_DIR set, the
// Markdown and the .docx are left there for bench/word_pdf_compare.sh, which runs pandoc on the
// same Markdown.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "documents/office_export.hpp"
#include "documents/pdf_source.hpp"
#include "documents/typst.hpp"
#include "documents/word.hpp"

namespace {

using namespace noxel_core;
namespace fs = std::filesystem;

std::string word_pdf_bench_markdown() {
  std::string md;
  for (int page = 1; page <= 50; ++page) {
    md += "## Section " + std::to_string(page) + ": regional results\n\n";
    for (int p = 0; p < 3; ++p) {
      md += "In this period the *northern* teams closed **" + std::to_string(page * 3 + p) +
            " accounts**, ahead of plan; see [the dashboard](https://example.org/d/" + std::to_string(page) +
            ") and the `export --region` output. Costs stayed flat while support tickets fell, and the "
            "remaining risks are listed below with their owners and the dates agreed at the review.\n\n";
    }
    md += "- Renewals due before the end of the quarter\n- Pricing review with finance\n"
          "  - Discount bands\n  - Multi-year terms\n\n";
    md += "| Region | Q1 | Q2 | Q3 | Owner |\n|---|---:|---:|---:|---|\n";
    for (int r = 0; r < 8; ++r) {
      md += "| Region " + std::to_string(r) + " | " + std::to_string(100 + r * page) + " | " +
            std::to_string(110 + r * page) + " | " + std::to_string(120 + r) + " | Team " + std::to_string(r % 3) +
            " |\n";
    }
    md += "\n";
  }
  return md;
}

std::optional<fs::path> bench_dir() {
  const char* dir = std::getenv("FERNHIVE_WORDPDF_BENCH_DIR");
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

void BM_WordFromMarkdown(benchmark::State& state) {
  const std::string md = word_pdf_bench_markdown();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = office_export::parse("Quarterly report", "Regional results", md);
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    auto docx = office_export::word_bytes(*doc);
    if (!docx) {
      state.SkipWithError(docx.error().c_str());
      return;
    }
    bytes = docx->size();
    benchmark::DoNotOptimize(docx);
  }
  state.counters["markdown_bytes"] = static_cast<double>(md.size());
  state.counters["docx_bytes"] = static_cast<double>(bytes);
  if (auto dir = bench_dir()) {
    std::ofstream(*dir / "bench.md", std::ios::binary) << md;
    auto doc = office_export::parse("Quarterly report", "Regional results", md);
    if (doc) {
      std::error_code ec;
      fs::remove(*dir / "ours.docx", ec);
      (void)office_export::word(*doc, *dir / "ours.docx");
    }
  }
}
BENCHMARK(BM_WordFromMarkdown)->Unit(benchmark::kMillisecond);

std::optional<fs::path> bench_typst() {
  if (const char* given = std::getenv("FERNHIVE_TYPST"); given && *given) return fs::path(given);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path shipped = exe.parent_path().parent_path() / "shell" / "binaries" / "typst";
  if (!fs::exists(shipped)) return std::nullopt;
  return shipped;
}

void BM_PdfThroughTypst(benchmark::State& state) {
  auto program = bench_typst();
  if (!program) {
    state.SkipWithError("no Typst program: set FERNHIVE_TYPST or run scripts/setup for this build");
    return;
  }
  const std::string md = word_pdf_bench_markdown();
  const fs::path work = fs::temp_directory_path() / ("fernhive-typst-bench-" + std::to_string(::getpid()));
  const fs::path output = work.parent_path() / (work.filename().string() + ".pdf");
  std::size_t pdf_bytes = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(output, ec);
    auto source = clientfiles::pdf_source(office_export::Look::defaults(), "Quarterly report", "Regional results",
                                          md, work);
    if (!source) {
      state.SkipWithError(source.error().c_str());
      break;
    }
    auto rendered = typst::render(*program, *source, work, output);
    if (!rendered) {
      state.SkipWithError(rendered.error().c_str());
      break;
    }
    pdf_bytes = fs::file_size(output, ec);
  }
  state.counters["pdf_bytes"] = static_cast<double>(pdf_bytes);
  std::error_code ec;
  fs::remove(output, ec);
  fs::remove_all(work, ec);
}
BENCHMARK(BM_PdfThroughTypst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
