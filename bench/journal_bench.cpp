// The event journal: one durable append, and a full replay of a large journal.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "journal_fill.hpp"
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

// A journal of 100,000 events of a long-running project, built once in one transaction.
const fs::path& large_journal() {
  static const fs::path path = [] {
    fs::path p = scratch().path() / "large.db";
    { Journal created = open_journal(p); }
    bench_fixtures::fill_journal(p, kEvents);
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
