// PowerPoint decks through the bounded JavaScript engine: decks of 10, 120 and 250 slides of
// three kinds (short text lines, wrapped paragraphs, 6-column tables), from the document model to
// the checked bytes of the presentation (everything but writing the file). Reported as time per
// deck, and the peak resident memory of a child process that renders one deck, beside the peak
// of a child that renders nothing (the baseline of this program: the difference is the deck's).
//
//   build-bench/bench/noxel_bench --benchmark_filter=Deck
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "documents/deck.hpp"
#include "deck_markdown.hpp"
#include "documents/office_export.hpp"

namespace {

using namespace noxel_core;

using fernhive_bench::kDeckTable;
using fernhive_bench::kDeckText;
using fernhive_bench::kDeckWrapped;

// A body whose deck has exactly `slides` slides: the title slide and one section per further slide.
std::string deck_bench_body(int kind, int slides) {
  std::string body;
  for (int s = 1; s < slides; ++s) body += fernhive_bench::deck_section(s, kind);
  return body;
}

Result<std::string> deck_bench_render(const office_export::Document& document) {
  office_export::DeckRun run;
  run.layout_script = office_export::deck_layout_script();
  // The figures are compared with the 30-second limit, not cut by it: on a busy machine a deck's
  // wall time can pass it while its own CPU time stays well inside.
  run.limits.time = std::chrono::minutes(10);
  return office_export::render_deck(office_export::document_json(document), run);
}

// The peak resident set, in MiB, of a child that runs `work` and ends.
template <typename Work>
double deck_bench_child_peak(Work work) {
  ::malloc_trim(0);  // the child starts with what this process really holds, not its freed heap
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = work();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_Deck(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int slides = static_cast<int>(state.range(1));
  auto document = office_export::parse("Quarterly review", "For the board", deck_bench_body(kind, slides));
  if (!document) {
    state.SkipWithError(document.error().c_str());
    return;
  }
  const double peak = deck_bench_child_peak([&] { return deck_bench_render(*document).has_value(); });
  const double baseline = deck_bench_child_peak([] { return true; });
  auto first = deck_bench_render(*document);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  const std::string last_slide = "ppt/slides/slide" + std::to_string(slides) + ".xml";
  const std::string one_more = "ppt/slides/slide" + std::to_string(slides + 1) + ".xml";
  if (first->find(last_slide) == std::string::npos || first->find(one_more) != std::string::npos) {
    state.SkipWithError("the fixture does not have the intended number of slides");
    return;
  }
  for (auto _ : state) {
    auto bytes = deck_bench_render(*document);
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["slides"] = slides;
  state.counters["file_KiB"] = static_cast<double>(first->size()) / 1024.0;
  state.counters["peak_MiB"] = peak;
  state.counters["baseline_MiB"] = baseline;
}
BENCHMARK(BM_Deck)
    ->ArgNames({"kind", "slides"})
    ->ArgsProduct({{kDeckText, kDeckWrapped, kDeckTable}, {10, 120, 250}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
