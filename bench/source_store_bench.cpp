// What the stored sources cost the commands that do not read them, and what a folder's intake holds:
//   BM_StateView/S/K    the state view of a project of S sources holding K KiB of text each, after
//                       the first view of the run (processor time of this thread);
//   BM_AddSmallPdf/S/K  the desktop program's `add_source_path` of one 800-byte PDF into that
//                       project (wall time; `cpu_ms` the processor time of this process and its
//                       reader processes), the source removed again between rounds;
//   BM_DocxFolderPeak   `add_source_path` of a folder of 200 Word files of some ten KiB, each
//                       unpacking to 4 MiB of text, into a fresh project: the program's peak
//                       resident memory above what it held before (`peak_over_base_mib`, the
//                       reader processes not counted), what it still holds after
//                       (`after_over_base_mib`), and the goal for the peak: the largest file's text
//                       plus 64 MiB (`goal_mib`).
//   BM_StateViewAfterStart/S/K  the first state view of that project after a start (processor
//                       time of this thread): each round moves the project's folder to a new name,
//                       which no listing of the run has seen.
//   BM_FolderIntoHeldSources/N  `add_source_path` of a folder of 200 small text files into a
//                       project that already holds N sources (processor time per folder and per
//                       file), the 200 removed again between rounds.
// The cost of a view or of a small intake must not grow with the text the sources hold: compare
// the /1024 rows with the /1 rows of the same source count (goal: within 1.5 times); nor the cost
// of a file's intake with the sources held: compare /2000 with /0 (goal: within 1.3 times).
//
//   build-bench/bench/noxel_source_store_bench --benchmark_filter=BM_StateView
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_fixtures.hpp"
#include "office_parts.hpp"
#include "own_usage.hpp"
#include "shell/commands/files.hpp"
#include "shell_fixtures.hpp"
#include "sources/sources.hpp"
#include "testkit/pdf_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = noxel_core::app;

// Text of about `bytes` bytes, different for every `n`, with a heading on its first line.
std::string source_text(int n, std::size_t bytes) {
  std::string text = "# Source " + std::to_string(n) + "\n\n";
  for (int line = 0; text.size() < bytes; ++line)
    text += "Line " + std::to_string(line) + " of source " + std::to_string(n) +
            ": the figures for the quarter, the region and the plan agreed in spring.\n";
  return text;
}

struct Filled {
  std::unique_ptr<bench_fixtures::Scratch> scratch;
  std::shared_ptr<noxel_app::Shared> sh;
  fs::path project;
};

// A project of `sources` text sources of `kib` KiB each, open in a program state of its own; made
// once per run.
Filled& project_of(int sources, int kib) {
  static std::map<std::pair<int, int>, Filled> made;
  if (auto found = made.find({sources, kib}); found != made.end()) return found->second;
  Filled f;
  f.scratch = std::make_unique<bench_fixtures::Scratch>("fernhive-source-store");
  f.sh = bench_fixtures::bench_state(f.scratch->projects().parent_path());
  f.project = bench_fixtures::open_fresh_project(*f.sh, "p", "Reading sources.");
  auto store = noxel_core::sources::SourceStore::open(f.project);
  if (!store) std::abort();
  for (int n = 0; n < sources; ++n)
    if (!store->import_with("source-" + std::to_string(n) + ".txt", source_text(n, std::size_t(kib) * 1024), {}, ""))
      std::abort();
  return made.emplace(std::pair{sources, kib}, std::move(f)).first->second;
}

void BM_StateView(benchmark::State& state) {
  Filled& f = project_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto view = [&] { return f.sh->app->with([](app::App& a) { return a.state("live"); }); };
  // The first view of the run reads what it has not seen yet.
  auto first = view();
  if (!first || (*first)["sources"].size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError(first ? "unexpected sources" : first.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(view());
}
BENCHMARK(BM_StateView)->ArgsProduct({{20, 200}, {1, 1024}})->Unit(benchmark::kMillisecond);

// The first state view after a start. Each round moves the project's folder to a new name and opens
// it there: the listings of the run know nothing of it, as after a start of the program, while
// every file in it stays the same file (a start finds the files as they were left).
void BM_StateViewAfterStart(benchmark::State& state) {
  Filled& f = project_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  static int moves = 0;
  const std::string other = "elsewhere-" + std::to_string(++moves);
  auto opened = [&](const std::string& name) {
    return f.sh->app->with([&](app::App& a) { return a.open_project(name).has_value(); });
  };
  // Another project is open while the project moves.
  f.sh->app->with([&](app::App& a) { return a.create_project(other, "Elsewhere.", 1'700'000'000).has_value(); });
  const std::uint64_t reads = noxel_core::sources::snapshot_reads();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "started-" + std::to_string(++moves);
    const fs::path moved = f.project.parent_path() / name;
    if (!opened(other)) std::abort();
    fs::rename(f.project, moved);
    f.project = moved;
    if (!opened(name)) std::abort();
    state.ResumeTiming();
    auto view = f.sh->app->with([](app::App& a) { return a.state("live"); });
    if (!view || (*view)["sources"].size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(view ? "unexpected sources" : view.error().c_str());
      break;
    }
  }
  // Snapshot files read and parsed by each first view.
  state.counters["snapshots_read"] =
      static_cast<double>(noxel_core::sources::snapshot_reads() - reads) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StateViewAfterStart)->ArgsProduct({{200}, {1, 1024}})->Iterations(5)->Unit(benchmark::kMillisecond);

// A one-page PDF of some 800 bytes whose words name `n`.
std::string small_pdf(int n) {
  return testkit::fixture_pdf({testkit::FixturePage(
      "BT /F1 12 Tf 72 720 Td 14 TL (A short letter, number " + std::to_string(n) +
      ", about the plan for the spring.) Tj (It asks for the figures of the northern region by Friday.) ' "
      "(The board meets on the first Monday of the month.) ' (Please send them to the office.) ' ET")});
}

void BM_AddSmallPdf(benchmark::State& state) {
  Filled& f = project_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  (void)f.sh->app->with([](app::App& a) { return a.state("live"); });
  const fs::path file = f.scratch->projects().parent_path() / "letter.pdf";
  static int round = 0;
  double cpu = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string pdf = small_pdf(round++);
    size = pdf.size();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pdf;
    state.ResumeTiming();
    const double start = fernhive_bench::cpu_seconds();
    auto answer = noxel_app::add_source_path(*f.sh, file.string());
    cpu += fernhive_bench::cpu_seconds() - start;
    state.PauseTiming();
    if (!answer || (*answer)["added"].size() != 1) {
      state.SkipWithError(answer ? (*answer)["skipped"].dump().c_str() : answer.error().c_str());
      break;
    }
    const std::string id = (*answer)["added"][0]["id"];
    if (!f.sh->app->with([&](app::App& a) { return a.remove_source(id); })) std::abort();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["pdf_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_AddSmallPdf)->ArgsProduct({{20, 200}, {1, 1024}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- folders taken in one after another into a project that holds many sources ----

constexpr int kFolderFiles = 200;

// A project holding `held` small text sources, open in a program state of its own; made once per
// run.
Filled& holding(int held) {
  static std::map<int, Filled> made;
  if (auto found = made.find(held); found != made.end()) return found->second;
  Filled f;
  f.scratch = std::make_unique<bench_fixtures::Scratch>("fernhive-source-holding");
  f.sh = bench_fixtures::bench_state(f.scratch->projects().parent_path());
  f.project = bench_fixtures::open_fresh_project(*f.sh, "p", "Reading sources.");
  auto store = noxel_core::sources::SourceStore::open(f.project);
  if (!store) std::abort();
  for (int n = 0; n < held; ++n)
    if (!store->import_with("held-" + std::to_string(n) + ".txt", source_text(n, 700), {}, "")) std::abort();
  return made.emplace(held, std::move(f)).first->second;
}

// `add_source_path` of a folder of 200 small text files (some 700 bytes each, new ones every round)
// into a project that already holds N sources (/N): the processor time of the whole command per
// folder (`cpu_ms`) and per file (`cpu_ms_per_file`). The 200 sources are removed again between
// rounds, and a first intake of the run is not counted. The time shown is the intake's processor
// time too. The goal: a file costs the same whatever the project holds (/2000 within 1.3 times /0).
void BM_FolderIntoHeldSources(benchmark::State& state) {
  Filled& f = holding(static_cast<int>(state.range(0)));
  const fs::path folder = f.scratch->projects().parent_path() / "notes";
  static int round = 0;
  // One intake: a folder of new files written, taken in, and its sources removed again; the
  // processor time of the intake alone.
  auto intake = [&]() -> std::optional<double> {
    fs::remove_all(folder);
    fs::create_directories(folder);
    ++round;
    for (int n = 0; n < kFolderFiles; ++n)
      std::ofstream(folder / ("note-" + std::to_string(n) + ".txt"), std::ios::binary)
          << source_text(round * 1000 + n + 100'000, 700);
    const double start = fernhive_bench::cpu_seconds();
    auto answer = noxel_app::add_source_path(*f.sh, folder.string());
    const double cpu = fernhive_bench::cpu_seconds() - start;
    if (!answer || (*answer)["added"].size() != static_cast<std::size_t>(kFolderFiles)) {
      state.SkipWithError(answer ? (*answer)["skipped"].dump().c_str() : answer.error().c_str());
      return std::nullopt;
    }
    for (const auto& row : (*answer)["added"])
      if (!f.sh->app->with([&](app::App& a) { return a.remove_source(row["id"].get<std::string>()); })) std::abort();
    return cpu;
  };
  // A first intake of the run starts what every later one finds started.
  if (!intake()) return;
  double cpu = 0;
  for (auto _ : state) {
    auto took = intake();
    if (!took) break;
    cpu += *took;
    state.SetIterationTime(*took);
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_file"] = cpu * 1000 / static_cast<double>(state.iterations() * kFolderFiles);
}
BENCHMARK(BM_FolderIntoHeldSources)->Arg(0)->Arg(1000)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- a folder of Word files that unpack to much text ----

constexpr int kDocxFiles = 200;
constexpr std::size_t kDocxText = 4u << 20;

// A Word file whose text is about 4 MiB: one paragraph repeated, which packs small.
std::string big_docx(int n, std::size_t* text_bytes) {
  const std::string words = "Memo " + std::to_string(n) +
                            ": the quarterly figures rose in the northern region, ahead of the plan agreed in spring.";
  const std::string paragraph = "<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>";
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  std::size_t text = 0;
  while (text < kDocxText) {
    body += paragraph;
    text += words.size() + 1;
  }
  body += "</w:body></w:document>";
  *text_bytes = text;
  return bench_office::docx_package(std::move(body));
}

// This process's resident memory now and at its peak, in MiB (VmRSS, VmHWM).
std::pair<double, double> resident_mib() {
  return {static_cast<double>(fernhive_bench::detail::status_kib("self", "VmRSS:")) / 1024,
          static_cast<double>(fernhive_bench::detail::status_kib("self", "VmHWM:")) / 1024};
}

// Sets the peak back to what is resident now; false where the kernel does not allow it.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

void BM_DocxFolderPeak(benchmark::State& state) {
  bench_fixtures::Scratch scratch("fernhive-docx-folder");
  const fs::path folder = scratch.projects().parent_path() / "memos";
  fs::create_directories(folder);
  std::size_t largest_text = 0;
  std::size_t largest_file = 0;
  for (int n = 0; n < kDocxFiles; ++n) {
    std::size_t text = 0;
    const std::string bytes = big_docx(n, &text);
    largest_text = std::max(largest_text, text);
    largest_file = std::max(largest_file, bytes.size());
    std::ofstream(folder / ("memo-" + std::to_string(n) + ".docx"), std::ios::binary) << bytes;
  }
  auto sh = bench_fixtures::bench_state(scratch.projects().parent_path());
  int round = 0;
  double base = 0, peak = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_fixtures::open_fresh_project(*sh, "memos-" + std::to_string(round++), "Reading sources.");
    base = resident_mib().first;
    const bool reset = reset_peak();
    state.ResumeTiming();
    auto answer = noxel_app::add_source_path(*sh, folder.string());
    state.PauseTiming();
    peak = resident_mib().second - (reset ? base : 0);
    after = resident_mib().first - base;
    if (!answer || (*answer)["added"].size() != static_cast<std::size_t>(kDocxFiles)) {
      state.SkipWithError(answer ? (*answer)["skipped"].dump().c_str() : answer.error().c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["base_mib"] = base;
  state.counters["peak_over_base_mib"] = peak;
  state.counters["after_over_base_mib"] = after;
  state.counters["largest_text_mib"] = static_cast<double>(largest_text) / (1 << 20);
  state.counters["largest_file_kib"] = static_cast<double>(largest_file) / 1024;
  state.counters["goal_mib"] = static_cast<double>(largest_text) / (1 << 20) + 64;
}
BENCHMARK(BM_DocxFolderPeak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
