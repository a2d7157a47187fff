// The views over every project: the decision inbox (the notice poller asks for it every 3 s under
// the app lock, so it must stay well under 200 ms) and the tray's two lines (every 30 s), over 100
// projects of 1,000 journal events each. The inbox is measured both as the poller sees it (the
// replays kept from the call before) and from a fresh App (every journal replayed); beside them,
// the replay of every ledger alone.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app_fixtures.hpp"
#include "app/app.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using noxel_core::app::App;

constexpr int kViewProjects = 100;
constexpr int kViewEvents = 1'000;
constexpr std::uint64_t kViewNow = 1'700'050'000;

// 100 projects, each with a plan waiting for approval and 1,000 events in all.
const bench_fixtures::Scratch& many_projects() {
  static bench_fixtures::Scratch scratch{"fernhive-views-bench"};
  static bool made = false;
  if (made) return scratch;
  made = true;
  for (int i = 0; i < kViewProjects; ++i) {
    App app;
    app.root = scratch.projects();
    const std::string name = fmt::format("p{:03}", i);
    if (!app.create_project(name, "brief", 1'700'000'000)) std::abort();
    if (!app.studio->set_plan(bench_fixtures::two_step_plan(), 1)) std::abort();
    app = App{};
    // No task fails, so each project's one decision is its plan; the last event comes just before now.
    bench_fixtures::fill_journal(
        scratch.projects() / name / "journal.db", kViewEvents,
        {.steps = {{"draft", "writer"}}, .fail_every = 0, .first_at = kViewNow - kViewEvents});
  }
  return scratch;
}

void BM_DecisionInboxPolled(benchmark::State& state) {
  App app;
  app.root = many_projects().projects();
  if (app.decision_inbox()["items"].size() != kViewProjects) state.SkipWithError("unexpected inbox");
  for (auto _ : state) benchmark::DoNotOptimize(app.decision_inbox());
}
BENCHMARK(BM_DecisionInboxPolled)->Unit(benchmark::kMillisecond);

void BM_DecisionInboxFresh(benchmark::State& state) {
  const fs::path projects = many_projects().projects();
  for (auto _ : state) {
    App app;
    app.root = projects;
    benchmark::DoNotOptimize(app.decision_inbox());
  }
}
BENCHMARK(BM_DecisionInboxFresh)->Unit(benchmark::kMillisecond);

void BM_MenuBarLines(benchmark::State& state) {
  App app;
  app.root = many_projects().projects();
  for (auto _ : state) benchmark::DoNotOptimize(app.menu_bar_lines(kViewNow));
}
BENCHMARK(BM_MenuBarLines)->Unit(benchmark::kMillisecond);

// The baseline both views pay: every project opened and its journal replayed into a run ledger.
void BM_ReplayEveryLedger(benchmark::State& state) {
  const fs::path projects = many_projects().projects();
  for (auto _ : state) {
    for (const auto& name : App::every_project(projects)) {
      auto project = noxel_core::workspace::Project::open(projects / name);
      if (!project) state.SkipWithError(project.error().c_str());
      auto studio = noxel_core::flow::Studio::open(*project);
      if (!studio) state.SkipWithError(studio.error().c_str());
      benchmark::DoNotOptimize(studio);
    }
  }
}
BENCHMARK(BM_ReplayEveryLedger)->Unit(benchmark::kMillisecond);

}  // namespace
