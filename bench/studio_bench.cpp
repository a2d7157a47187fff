// The run ledger: opening (replaying) a project with 10,000 and 100,000 journal events, and the
// approval hash of a project with 200 source files. Each comes with the plain work it is built on
// (stepping through the same rows; reading the same journal into trees; hashing the same source
// tree), so the ledger's own cost shows as a ratio.
//
// The peer for opening is simdjson reading the same rows, built when its package is installed:
//   apt-get install libsimdjson-dev     (Debian 12: 3.0.1; only these benchmarks use it)
// Peak memory of an open is measured in a process of its own (noxel_open_peak) and reported as
// the counter peak_MiB, beside journal_only_MiB for the same process only stepping the rows.
#include <sqlite3.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#ifdef FERNHIVE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "app_fixtures.hpp"
#include "store/flow.hpp"
#include "store/fshash.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = noxel_core::json;
using noxel_core::flow::Studio;
using noxel_core::workspace::Project;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "fernhive-studio-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    fs::create_directories(path_ / "projects");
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

Project make_project(const std::string& name) {
  auto p = Project::create(scratch().path() / "projects", name, "brief", 1'700'000'000);
  if (!p) std::abort();
  return *p;
}

Studio open_studio(const Project& project) {
  auto s = Studio::open(project);
  if (!s) std::abort();
  return std::move(*s);
}

// A project whose journal holds a plan, its approval, a budget and `events` events in all, the
// rest a long-running project's tasks.
const Project& busy_project(int events) {
  static std::map<int, Project> made;
  if (auto it = made.find(events); it != made.end()) return it->second;
  Project p = make_project(fmt::format("busy-{}", events));
  {
    Studio s = open_studio(p);
    if (!s.set_plan(bench_fixtures::six_step_plan(), 1)) std::abort();
    if (!s.approve("Ada", 2)) std::abort();
    if (!s.set_token_budget(500'000'000, 10'000)) std::abort();
  }
  bench_fixtures::fill_journal(p.root() / "journal.db", events);
  return made.emplace(events, std::move(p)).first->second;
}

void BM_StudioOpen(benchmark::State& state) {
  const auto events = static_cast<int>(state.range(0));
  const Project& project = busy_project(events);
  for (auto _ : state) {
    auto s = Studio::open(project);
    if (!s || s->dispatched() == 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_StudioOpen)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor: stepping through the same rows, payload texts untouched.
void BM_JournalRowsOnly(benchmark::State& state) {
  const auto events = static_cast<int>(state.range(0));
  auto journal = noxel_core::journal::Journal::open(busy_project(events).root() / "journal.db");
  if (!journal) std::abort();
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto read = journal->visit_since(0, [&](const noxel_core::journal::StoredEvent& e) -> noxel_core::Result<void> {
      bytes += e.payload.size();
      return {};
    });
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_JournalRowsOnly)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Reading every event into a tree, as whole-event readers do.
void BM_JournalRead(benchmark::State& state) {
  const auto events = static_cast<int>(state.range(0));
  auto journal = noxel_core::journal::Journal::open(busy_project(events).root() / "journal.db");
  if (!journal) std::abort();
  for (auto _ : state) {
    auto read = journal->events_since(0);
    if (!read || read->size() != static_cast<std::size_t>(events)) state.SkipWithError("wrong event count");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_JournalRead)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

#ifdef FERNHIVE_HAVE_SIMDJSON
// The peer: the same rows, each payload parsed by simdjson and every top-level member taken (its
// string or number read, anything else passed over).
void BM_SimdjsonRead(benchmark::State& state) {
  const auto events = static_cast<int>(state.range(0));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((busy_project(events).root() / "journal.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, kind, payload, at FROM events WHERE id > ?1 ORDER BY id", -1, &st, nullptr);
  simdjson::ondemand::parser parser;
  std::string buffer;
  for (auto _ : state) {
    std::size_t seen = 0;
    double sum = 0;
    sqlite3_bind_int64(st, 1, 0);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      buffer.assign(text, size);
      buffer.resize(size + simdjson::SIMDJSON_PADDING);
      auto doc = parser.iterate(buffer.data(), size, buffer.size());
      simdjson::ondemand::object object;
      if (doc.get_object().get(object)) {
        state.SkipWithError("not an object");
        break;
      }
      for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) break;
        seen += key.size();
        simdjson::ondemand::value value = field.value();
        simdjson::ondemand::json_type type;
        if (value.type().get(type)) break;
        if (type == simdjson::ondemand::json_type::string) {
          std::string_view s;
          if (!value.get_string().get(s)) seen += s.size();
        } else if (type == simdjson::ondemand::json_type::number) {
          double d = 0;
          if (!value.get_double().get(d)) sum += d;
        }
      }
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(seen);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_SimdjsonRead)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
#endif

// Peak memory of a process that opens the project's ledger (noxel_open_peak), with the peak of the
// same process when it only steps through the journal, so the ledger's own share shows.
long peak_kib(const fs::path& project, const char* what) {
  const std::string program = FERNHIVE_OPEN_PEAK;
  const std::string folder = project.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), const_cast<char*>(what),
                  nullptr};
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return std::stol(text);
}

void BM_StudioOpenPeakMemory(benchmark::State& state) {
  const Project& project = busy_project(static_cast<int>(state.range(0)));
  long studio = 0;
  long journal = 0;
  for (auto _ : state) {
    studio = peak_kib(project.root(), "studio");
    journal = peak_kib(project.root(), "journal");
    if (studio < 0 || journal < 0) state.SkipWithError("the measuring process failed");
  }
  state.counters["peak_MiB"] = static_cast<double>(studio) / 1024.0;
  state.counters["journal_only_MiB"] = static_cast<double>(journal) / 1024.0;
}
BENCHMARK(BM_StudioOpenPeakMemory)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kSources = 200;

// An approved project with 200 sources, each a folder with its original (8 KiB of text) and its
// snapshot record, plus the three settings files.
const Project& sourced_project() {
  static const Project project = [] {
    Project p = make_project("sourced");
    std::string body;
    while (body.size() < 8192) body += "The routing system cut empty kilometres by a fifth in the first quarter. ";
    for (int i = 1; i <= kSources; ++i) {
      const fs::path dir = p.root() / "sources" / fmt::format("src-{}", i);
      fs::create_directories(dir);
      if (!noxel_core::workspace::write_atomic(dir / "original.txt", fmt::format("{} {}", i, body))) std::abort();
      json::Value snapshot = {{"id", fmt::format("src-{}", i)}, {"name", fmt::format("notes-{}.txt", i)},
                              {"pages", json::Value::array({body})}};
      if (!noxel_core::workspace::write_json(dir / "snapshot.json", snapshot)) std::abort();
    }
    for (const char* name : {"source_roles.json", "selection.json", "exercise.json"})
      if (!noxel_core::workspace::write_atomic(p.root() / name, "{}")) std::abort();
    Studio s = open_studio(p);
    if (!s.set_plan(bench_fixtures::six_step_plan(), 1)) std::abort();
    if (!s.approve("Ada", 2)) std::abort();
    return p;
  }();
  return project;
}

void BM_ApprovalHash200Sources(benchmark::State& state) {
  Studio s = open_studio(sourced_project());
  for (auto _ : state) {
    auto hash = s.approval_hash();
    if (!hash) state.SkipWithError(hash.error().c_str());
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations() * kSources);
}
BENCHMARK(BM_ApprovalHash200Sources)->Unit(benchmark::kMillisecond);

// The baseline: the tree hash of the same sources folder.
void BM_SourcesTreeHash200(benchmark::State& state) {
  const fs::path sources = sourced_project().root() / "sources";
  for (auto _ : state) {
    auto tree = noxel_core::fshash::hash_tree(sources);
    if (!tree) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(state.iterations() * kSources);
}
BENCHMARK(BM_SourcesTreeHash200)->Unit(benchmark::kMillisecond);

}  // namespace
