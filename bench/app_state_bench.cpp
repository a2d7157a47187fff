// The state view: the page asks for it after every action, so it must stay well under 100 ms. The
// project holds 5,000 journal events (finished tasks with their usage), 30 sources, 50 results and
// 200 code files. Beside it, the replay of the same journal alone, which the view pays several
// times over in its ledger readers.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app_fixtures.hpp"
#include "app/app.hpp"
#include "sources/sources.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using noxel_core::app::App;

constexpr int kStateEvents = 5'000;
constexpr int kStateSources = 30;
constexpr int kStateResults = 50;
constexpr int kStateCodeFiles = 200;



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

}  // namespace
