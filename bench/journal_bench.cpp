// The event journal: one durable append, and a full replay of a large journal.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/journal.hpp"
#include "util/json.hpp"

namespace {

using noxel_core::journal::Journal;
namespace json = noxel_core::json;
namespace fs = std::filesystem;

// A temporary folder for the benchmark run, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "fernhive-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

Journal open_journal(const fs::path& p) {
  auto j = Journal::open(p);
  if (!j) std::abort();
  return std::move(*j);
}

json::Value dispatch_payload(int i) {
  return {{"task", fmt::format("t{}", i)}, {"stage", fmt::format("draft-{}", i % 40)}, {"kind", "stage"},
          {"plan_hash", std::string(64, 'a')}, {"checkpoint", 1}};
}

void BM_JournalAppend(benchmark::State& state) {
  fs::path p = scratch().path() / "append.db";
  Journal j = open_journal(p);
  int i = 0;
  for (auto _ : state) {
    auto id = j.append("worker.dispatched", dispatch_payload(i++), 1700000000);
    if (!id) state.SkipWithError(id.error().c_str());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMicrosecond);

constexpr int kEvents = 100000;

// A journal of 100,000 events of the usual kinds, built once in one transaction.
const fs::path& large_journal() {
  static const fs::path path = [] {
    fs::path p = scratch().path() / "large.db";
    { Journal created = open_journal(p); }
    sqlite3* db = nullptr;
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events (kind, payload, at) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
    for (int i = 0; i < kEvents; ++i) {
      std::string kind;
      json::Value payload;
      switch (i % 4) {
        case 0: kind = "worker.dispatched"; payload = dispatch_payload(i); break;
        case 1:
          kind = "usage";
          payload = {{"detail", "openai"}, {"meter", "tokens"}, {"status", "reported"},
                     {"step", fmt::format("t{}", i)}, {"value", 1234.0}};
          break;
        case 2:
          kind = "worker.timing";
          payload = {{"task", fmt::format("t{}", i)}, {"secs", 12.5}, {"route", "R5"}, {"model", "gpt-5"}};
          break;
        default: kind = "worker.finished"; payload = {{"task", fmt::format("t{}", i)}, {"kind", "stage"}}; break;
      }
      std::string text = json::compact(payload);
      sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, 1700000000 + i);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void BM_JournalEventsSince100k(benchmark::State& state) {
  Journal j = open_journal(large_journal());
  for (auto _ : state) {
    auto events = j.events_since(0);
    if (!events || events->size() != kEvents) state.SkipWithError("wrong event count");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// Several iterations: the first pays for touching fresh memory, the rest show the steady state.
BENCHMARK(BM_JournalEventsSince100k)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(2);

}  // namespace
