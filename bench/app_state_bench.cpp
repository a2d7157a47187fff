// The state view: the page asks for it after every action, so it must stay well under 100 ms. The
// project holds 5,000 journal events (finished tasks with their usage), 30 sources, 50 results and
// 200 code files. Beside it, the replay of the same journal alone, which the view pays several
// times over in its ledger readers.
//
// BM_StateViewHistory asks for the state view of two projects alike but for their history, 1,000
// and 100,000 journal events of the shared filler's shape (the policy checks, dispatch, timing,
// usage and end of every task), and writes each answer out as the page receives it (compact
// text); it gives the ratio of their CPU times against its limit of 1.5. Beside each figure, its
// floor: the same answer copied as the program holds it, and the project's sources and code files
// listed; and the median count of pages each call touched first.
//
// BM_FirstStateViewAfterOpen opens the project of 100,000 events in a fresh App and asks for its
// first state view, written out as compact text; it gives the ratio of the view's CPU time to the
// open's against its limit of 1.5. The floor beside it: one plain read of the journal's events,
// which the open cannot do without.
#include <stdlib.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app_fixtures.hpp"
#include "app/app.hpp"
#include "code/code.hpp"
#include "store/journal.hpp"
#include "sources/sources.hpp"
#include "util/heap.hpp"
#include "util/json.hpp"

namespace {

// The heap as the desktop program sets it at start, before any benchmark runs (this process holds
// every noxel_bench benchmark).
[[maybe_unused]] const bool kHeapAsTheProgramHasIt = noxel_core::heap::keep_answer_sized_blocks();

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using noxel_core::app::App;

constexpr int kStateEvents = 5'000;
constexpr int kStateSources = 30;
constexpr int kStateResults = 50;
constexpr int kStateCodeFiles = 200;

// The sources, results and code files of a project of realistic size.
void furnish(const fs::path& folder) {
  auto store = noxel_core::sources::SourceStore::open(folder);
  if (!store) std::abort();
  for (int i = 0; i < kStateSources; ++i)
    if (!store->import_with(fmt::format("source-{}.txt", i), fmt::format("Source number {} about the quarter.", i), {},
                            fmt::format("https://example.com/{}", i)))
      std::abort();
  json::Value artifacts = json::Value::array();
  fs::create_directories(folder / "artifacts");
  for (int i = 0; i < kStateResults; ++i) {
    const std::string file = fmt::format("draft-{:08x}.md", i);
    std::ofstream(folder / "artifacts" / file) << "# Draft\n\nThe quarter went well.\n";
    artifacts.push_back({{"file", file}, {"name", "draft"}, {"sha256", std::string(64, 'a')}});
  }
  std::ofstream(folder / "artifacts.json") << artifacts.dump();
  for (int i = 0; i < kStateCodeFiles; ++i) {
    const fs::path file = folder / "code" / fmt::format("module{}", i % 10) / fmt::format("file{}.js", i);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "export const value = " << i << ";\n";
  }
}

// The project "big", made once and left open in the returned App.
App& big_project() {
  static bench_fixtures::Scratch scratch{"fernhive-state-bench"};
  static App app;
  static bool made = false;
  if (made) return app;
  made = true;
  app.root = scratch.projects();
  if (!app.create_project("big", "brief", 1'700'000'000)) std::abort();
  if (!app.studio->set_plan(bench_fixtures::two_step_plan(), 1)) std::abort();
  const fs::path folder = app.studio->project().root();
  bench_fixtures::fill_journal(folder / "journal.db", kStateEvents, {.steps = {{"draft", "writer"}}});
  if (!app.studio->catch_up()) std::abort();
  furnish(folder);
  return app;
}

void BM_StateView(benchmark::State& state) {
  App& app = big_project();
  auto first = app.state("live");
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  if ((*first)["sources"].size() != kStateSources || (*first)["code_files"].size() != kStateCodeFiles)
    state.SkipWithError("unexpected state");
  for (auto _ : state) benchmark::DoNotOptimize(app.state("live"));
}
BENCHMARK(BM_StateView)->Unit(benchmark::kMillisecond);

void BM_StateViewJournalReplay(benchmark::State& state) {
  App& app = big_project();
  const fs::path folder = app.studio->project().root();
  for (auto _ : state) {
    auto project = noxel_core::workspace::Project::open(folder);
    if (!project) state.SkipWithError(project.error().c_str());
    auto studio = noxel_core::flow::Studio::open(*project);
    if (!studio) state.SkipWithError(studio.error().c_str());
    benchmark::DoNotOptimize(studio);
  }
}
BENCHMARK(BM_StateViewJournalReplay)->Unit(benchmark::kMillisecond);

// ---- the state view against the length of the history ----

constexpr std::uint64_t kShortHistory = 1'000;
constexpr std::uint64_t kLongHistory = 100'000;

// A project of realistic size with `events` journal events, open in an App of its own.
App& project_with_history(std::uint64_t events) {
  struct Made {
    std::unique_ptr<bench_fixtures::Scratch> scratch;
    std::unique_ptr<App> app;
  };
  static std::map<std::uint64_t, Made> made;
  if (auto found = made.find(events); found != made.end()) return *found->second.app;
  auto scratch = std::make_unique<bench_fixtures::Scratch>("fernhive-state-history-bench");
  auto app = std::make_unique<App>();
  app->root = scratch->projects();
  if (!app->create_project("long", "brief", 1'700'000'000)) std::abort();
  if (!app->studio->set_plan(bench_fixtures::six_step_plan(), 1) || !app->approve("Ada", 2)) std::abort();
  const fs::path folder = app->studio->project().root();
  furnish(folder);
  *app = App{};
  app->root = scratch->projects();
  bench_fixtures::fill_journal(folder / "journal.db", static_cast<int>(events));
  if (!app->open_project("long")) std::abort();
  return *made.emplace(events, Made{std::move(scratch), std::move(app)}).first->second.app;
}

double thread_cpu_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The minor page faults of this thread so far. A multi-megabyte answer lands on pages the heap
// has just taken from the system more or less often, as the allocator gives memory back and takes
// it again; on some machines each such page costs microseconds, so the figures say how many.
long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct ViewFigures {
  double view_ms = 0;
  double floor_ms = 0;
  double page_faults = 0;  // the pages the call and its writing touched for the first time
  std::size_t usage_rows = 0;
};

ViewFigures state_figures(App& app, int calls) {
  std::vector<double> views, floors, faults;
  std::size_t rows = 0;
  const fs::path folder = app.studio->project().root();
  for (int call = 0; call < calls; ++call) {
    const long faults_before = minor_faults();
    double start = thread_cpu_ms();
    auto view = app.state("live");
    if (!view) std::abort();
    benchmark::DoNotOptimize(json::compact(*view));
    views.push_back(thread_cpu_ms() - start);
    faults.push_back(static_cast<double>(minor_faults() - faults_before));
    rows = json::read_back((*view)["usage_rows"]).size();
    start = thread_cpu_ms();
    json::Value copy = *view;
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(noxel_core::sources::SourceStore::open(folder));
    benchmark::DoNotOptimize(noxel_core::code::files(folder));
    floors.push_back(thread_cpu_ms() - start);
  }
  return {median_of(views), median_of(floors), median_of(faults), rows};
}

void BM_StateViewHistory(benchmark::State& state) {
  App& short_app = project_with_history(kShortHistory);
  App& long_app = project_with_history(kLongHistory);
  // The first call of each brings what it keeps up to date.
  if (!short_app.state("live") || !long_app.state("live")) std::abort();
  ViewFigures short_figures, long_figures;
  for (auto _ : state) {
    short_figures = state_figures(short_app, 15);
    long_figures = state_figures(long_app, 9);
  }
  state.counters["cpu_ms_1k"] = short_figures.view_ms;
  state.counters["cpu_ms_100k"] = long_figures.view_ms;
  state.counters["ratio_100k_to_1k"] = long_figures.view_ms / short_figures.view_ms;
  state.counters["limit"] = 1.5;
  state.counters["floor_cpu_ms_1k"] = short_figures.floor_ms;
  state.counters["floor_cpu_ms_100k"] = long_figures.floor_ms;
  state.counters["floor_ratio_100k_to_1k"] = long_figures.floor_ms / short_figures.floor_ms;
  state.counters["page_faults_1k"] = short_figures.page_faults;
  state.counters["page_faults_100k"] = long_figures.page_faults;
  state.counters["usage_rows_1k"] = static_cast<double>(short_figures.usage_rows);
  state.counters["usage_rows_100k"] = static_cast<double>(long_figures.usage_rows);
}
BENCHMARK(BM_StateViewHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstStateViewAfterOpen(benchmark::State& state) {
  App& kept = project_with_history(kLongHistory);
  const fs::path projects = kept.root;
  const fs::path folder = kept.studio->project().root();
  std::vector<double> opens, views, reads;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      App app;
      app.root = projects;
      double start = thread_cpu_ms();
      if (!app.open_project("long")) std::abort();
      opens.push_back(thread_cpu_ms() - start);
      start = thread_cpu_ms();
      auto view = app.state("live");
      if (!view) std::abort();
      benchmark::DoNotOptimize(json::compact(*view));
      views.push_back(thread_cpu_ms() - start);

      auto journal = noxel_core::journal::Journal::open(folder / "journal.db");
      if (!journal) std::abort();
      start = thread_cpu_ms();
      std::size_t bytes = 0;
      if (!journal->visit_since(0, [&](const noxel_core::journal::StoredEvent& e) -> noxel_core::Result<void> {
            bytes += e.payload.size();
            return {};
          }))
        std::abort();
      benchmark::DoNotOptimize(bytes);
      reads.push_back(thread_cpu_ms() - start);
    }
  }
  const double open_ms = median_of(opens);
  const double view_ms = median_of(views);
  state.counters["open_cpu_ms"] = open_ms;
  state.counters["first_view_cpu_ms"] = view_ms;
  state.counters["ratio_view_to_open"] = view_ms / open_ms;
  state.counters["limit"] = 1.5;
  state.counters["floor_journal_read_ms"] = median_of(reads);
}
BENCHMARK(BM_FirstStateViewAfterOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
