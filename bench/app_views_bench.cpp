// The views over every project: the decision inbox (the notice poller asks for it every 3 s under
// the app lock, so it must stay well under 200 ms) and the tray's two lines (every 30 s), over 100
// projects of 1,000 journal events each. The inbox is measured both as the poller sees it (the
// replays kept from the call before) and from a fresh App (every journal replayed); beside them,
// the replay of every ledger alone.
#include <sqlite3.h>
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



// Appends finished tasks with their usage to a project's journal until it holds `events` events.
void fill_journal(const fs::path& folder, int events) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "journal.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &count, nullptr);
  sqlite3_step(count);
  int written = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (kind, payload, at) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  auto put = [&](const std::string& kind, const json::Value& payload) {
    const std::string text = json::compact(payload);
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(kViewNow) - events + written);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    ++written;
  };
  for (int n = 1; written < events; ++n) {
    const std::string task = fmt::format("t{}", n);
    put("worker.dispatched", {{"task", task}, {"stage", "draft"}, {"kind", "stage"}, {"checkpoint", 1}});
    put("usage", {{"detail", "anthropic"}, {"meter", "tokens"}, {"status", "reported"}, {"step", task},
                  {"value", 1234.0}});
    put("usage", {{"detail", "anthropic"}, {"meter", "api_dollars"}, {"status", "reported"}, {"step", task},
                  {"value", 0.01}});
    put("worker.finished", {{"task", task}});
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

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
    fill_journal(scratch.projects() / name, kViewEvents);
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
