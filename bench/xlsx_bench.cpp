// Writing a workbook at the table limits: 2,000 rows (a header and 1,999 body rows) of 32 columns
// with numbers and text, as package bytes in memory and as a new file through the saver (created,
// written, flushed to disk). Reported as time per workbook and bytes per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "documents/xlsx.hpp"

namespace {

using namespace noxel_core;

office_export::Document xlsx_bench_document() {
  office_export::Document doc;
  office_export::Block heading;
  heading.kind = "heading";
  heading.level = 1;
  office_export::Span title;
  title.text = "Quarterly figures";
  heading.runs.push_back(title);
  doc.blocks.push_back(heading);
  office_export::Block table;
  table.kind = "table";
  for (int r = 0; r < 2000; ++r) {
    office_export::Row row;
    for (int c = 0; c < 32; ++c) {
      std::string text = r == 0 ? "Column " + std::to_string(c)
                         : c % 2 ? std::to_string(r * 32 + c) + ".25"
                                 : "Item " + std::to_string(r) + " & note";
      office_export::Span span;
      span.text = std::move(text);
      row.push_back({span});
    }
    table.rows.push_back(std::move(row));
  }
  doc.blocks.push_back(std::move(table));
  return doc;
}

void BM_XlsxWorkbookInMemory(benchmark::State& state) {
  const auto doc = xlsx_bench_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto book = xlsx::workbook(xlsx::tables(doc));
    bytes = book->size();
    benchmark::DoNotOptimize(book);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_XlsxWorkbookInMemory)->Unit(benchmark::kMillisecond);

void BM_XlsxSheetToNewFile(benchmark::State& state) {
  const auto doc = xlsx_bench_document();
  const auto dir = std::filesystem::temp_directory_path() / ("xlsx-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (auto _ : state) {
    auto path = dir / ("book-" + std::to_string(n++) + ".xlsx");
    auto sheets = xlsx::sheet(doc, path);
    if (!sheets) state.SkipWithError(sheets.error().c_str());
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_XlsxSheetToNewFile)->Unit(benchmark::kMillisecond);

}  // namespace
