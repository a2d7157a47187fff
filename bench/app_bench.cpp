// The App facade opening a long-running project: 10,000 journal events replayed into the run
// ledger, the recovery check of unfinished tasks and the review state rebuilt from the same
// journal. The window opens a project each time it shows one, so this must stay well under
// 100 ms. Beside it, the run ledger's open alone on the same journal, so the facade's own share
// shows as a ratio.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using noxel_core::app::App;

constexpr int kEvents = 10'000;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "fernhive-app-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path projects() const { return path_ / "projects"; }

 private:
  fs::path path_;
};

noxel_core::plan::Plan three_step_plan() {
  noxel_core::plan::Plan p;
  p.brief = "Write the quarterly update for the board.";
  p.stages = {{"draft", "Draft", "writer", "", {}, std::nullopt},
              {"edit", "Edit", "editor", "", {}, std::nullopt},
              {"check", "Check", "reviewer", "", {}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"},
            {"editor", "R3", "claude-sonnet-5-5", "low"},
            {"reviewer", "R5", "gpt-6-luna", "medium"}};
  return p;
}

// "busy" with a plan, its approval and kEvents events in all: per task its dispatch, timing,
// usage and finish, and every few tasks a new version of the step's artifact.
const Scratch& busy() {
  static Scratch scratch;
  static bool made = false;
  if (made) return scratch;
  made = true;
  App app;
  app.root = scratch.projects();
  if (!app.create_project("busy", "brief", 1'700'000'000)) std::abort();
  if (!app.studio->set_plan(three_step_plan(), 1)) std::abort();
  if (!app.approve("Ada", 2)) std::abort();
  app = App{};

  sqlite3* db = nullptr;
  if (sqlite3_open((scratch.projects() / "busy" / "journal.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (kind, payload, at) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  const char* stages[] = {"draft", "edit", "check"};
  const char* owners[] = {"writer", "editor", "reviewer"};
  std::string heads[3];
  int written = 2;
  auto put = [&](const std::string& kind, const json::Value& payload) {
    const std::string text = json::compact(payload);
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1'700'000'000 + written);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    ++written;
  };
  for (int n = 1; written < kEvents; ++n) {
    const std::string task = fmt::format("t{}", n);
    const int k = n % 3;
    put("worker.dispatched", {{"task", task}, {"stage", stages[k]}, {"kind", "stage"}, {"checkpoint", 1}});
    put("worker.timing", {{"task", task}, {"secs", 12.5}, {"route", "R3"}, {"model", "claude-sonnet-5-5"}});
    put("usage", {{"detail", "anthropic"}, {"meter", "tokens"}, {"status", "reported"}, {"step", task},
                  {"value", 1234.0}});
    put("worker.finished", {{"task", task}, {"artifact", fmt::format("{}-0a1b2c3d.md", stages[k])}});
    if (n % 4 != 0 || written >= kEvents) continue;
    const std::string sha = noxel_core::hash::sha256_hex(task);
    if (heads[k].empty())
      put("artifact.registered", {{"name", stages[k]}, {"owner", owners[k]}, {"sha256", sha}});
    else
      put("artifact.changed", {{"name", stages[k]}, {"by", owners[k]}, {"base", heads[k]}, {"sha256", sha},
                               {"material", true}, {"rerun", true}});
    heads[k] = sha;
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return scratch;
}

void BM_AppOpenProject(benchmark::State& state) {
  App app;
  app.root = busy().projects();
  app.clock = [] { return std::uint64_t{1'800'000'000}; };
  for (auto _ : state) {
    auto opened = app.open_project("busy");
    if (!opened) state.SkipWithError(opened.error().c_str());
    benchmark::DoNotOptimize(app.peer);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AppOpenProject)->Unit(benchmark::kMillisecond);

// The run ledger's open alone on the same journal.
void BM_AppOpenLedgerOnly(benchmark::State& state) {
  const fs::path folder = busy().projects() / "busy";
  for (auto _ : state) {
    auto project = noxel_core::workspace::Project::open(folder);
    auto studio = noxel_core::flow::Studio::open(*project);
    if (!studio) state.SkipWithError(studio.error().c_str());
    benchmark::DoNotOptimize(studio);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AppOpenLedgerOnly)->Unit(benchmark::kMillisecond);

}  // namespace
