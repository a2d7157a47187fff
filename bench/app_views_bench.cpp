// The views over every project: the decision inbox (the notice poller asks for it every 3 s under
// the app lock, so it must stay well under 200 ms) and the tray's two lines (every 30 s), over 100
// projects of 1,000 journal events each. The inbox is measured both as the poller sees it (the
// replays kept from the call before) and from a fresh App (every journal replayed); beside them,
// the replay of every ledger alone.
//
// BM_TrayRoundHistory runs the tray's rounds over projects that are alike but for their history,
// 1,000 and 100,000 journal events each of the shared filler's shape, while one of them records a
// new usage entry before every round as a running project does; it gives the ratio of a round's CPU
// time at the two lengths against its limit of 1.5. Beside each figure, its floor: the decision
// inbox sweep alone over the same projects (the tray's second line is its count, so no round costs
// less).
#include <sqlite3.h>
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app_fixtures.hpp"
#include "app/app.hpp"
#include "store/journal.hpp"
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

// ---- the tray's round against the length of the history ----

constexpr int kTrayProjects = 4;
// Far after every filled event: today's line counts only what the rounds record.
constexpr std::uint64_t kTrayNow = 1'800'000'000;

// kTrayProjects projects with an approved plan and `events` journal events each.
const bench_fixtures::Scratch& tray_projects(int events) {
  static std::map<int, std::unique_ptr<bench_fixtures::Scratch>> made;
  if (auto found = made.find(events); found != made.end()) return *found->second;
  auto scratch = std::make_unique<bench_fixtures::Scratch>("fernhive-tray-bench");
  for (int i = 0; i < kTrayProjects; ++i) {
    App app;
    app.root = scratch->projects();
    const std::string name = fmt::format("p{:03}", i);
    if (!app.create_project(name, "brief", 1'700'000'000)) std::abort();
    if (!app.studio->set_plan(bench_fixtures::two_step_plan(), 1) || !app.approve("Ada", 2)) std::abort();
    app = App{};
    bench_fixtures::fill_journal(scratch->projects() / name / "journal.db", events);
  }
  return *made.emplace(events, std::move(scratch)).first->second;
}

double cpu_now_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double middle(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median CPU ms of a tray round and of an inbox sweep over the same projects, each round after
// one project recorded a usage entry of today.
std::pair<double, double> tray_rounds(int events, int rounds) {
  const fs::path projects = tray_projects(events).projects();
  App app;
  app.root = projects;
  benchmark::DoNotOptimize(app.menu_bar_lines(kTrayNow));
  std::vector<double> tray, inbox;
  // One project records a usage entry of today, as a running project does.
  auto record = [&](int n) {
    auto journal = noxel_core::journal::Journal::open(projects / fmt::format("p{:03}", n % kTrayProjects) / "journal.db");
    if (!journal || !journal->append("usage", {{"detail", "anthropic"}, {"meter", "tokens"}, {"status", "reported"},
                                               {"step", fmt::format("t{}", 900'000 + n)}, {"value", 1000.0}},
                                     static_cast<std::int64_t>(kTrayNow) + n))
      std::abort();
  };
  for (int round = 0; round < rounds; ++round) {
    record(2 * round);
    double start = cpu_now_ms();
    benchmark::DoNotOptimize(app.menu_bar_lines(kTrayNow + static_cast<std::uint64_t>(2 * round)));
    tray.push_back(cpu_now_ms() - start);
    record(2 * round + 1);
    start = cpu_now_ms();
    benchmark::DoNotOptimize(app.decision_inbox());
    inbox.push_back(cpu_now_ms() - start);
  }
  return {middle(tray), middle(inbox)};
}

void BM_TrayRoundHistory(benchmark::State& state) {
  std::pair<double, double> short_history, long_history;
  for (auto _ : state) {
    short_history = tray_rounds(1'000, 9);
    long_history = tray_rounds(100'000, 5);
  }
  state.counters["round_cpu_ms_1k"] = short_history.first;
  state.counters["round_cpu_ms_100k"] = long_history.first;
  state.counters["ratio_100k_to_1k"] = long_history.first / short_history.first;
  state.counters["limit"] = 1.5;
  state.counters["floor_cpu_ms_1k"] = short_history.second;
  state.counters["floor_cpu_ms_100k"] = long_history.second;
  state.counters["floor_ratio_100k_to_1k"] = long_history.second / short_history.second;
}
BENCHMARK(BM_TrayRoundHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
