// Throughput of HTML to text (the reader of web pages added as sources) on one generated 5 MB page
// and on 1,000 generated 5 kB pages, reported as bytes per second. The whole-program comparison
// with Debian's html2text on the same pages is bench/webtext_vs_html2text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sources/webtext.hpp"
#include "webtext_pages.hpp"

namespace {

using namespace noxel_core;

void BM_WebTextLargePage(benchmark::State& state) {
  const std::string html = webtext_pages::large_page();
  for (auto _ : state) {
    auto page = webtext::html_to_text(html);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_WebTextLargePage)->Unit(benchmark::kMillisecond);

void BM_WebTextSmallPages(benchmark::State& state) {
  std::vector<std::string> pages;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < webtext_pages::kSmallCount; ++i) {
    pages.push_back(webtext_pages::small_page(i));
    bytes += pages.back().size();
  }
  for (auto _ : state) {
    for (const auto& html : pages) {
      auto page = webtext::html_to_text(html);
      benchmark::DoNotOptimize(page);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WebTextSmallPages)->Unit(benchmark::kMillisecond);

}  // namespace
