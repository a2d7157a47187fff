// Source intake of a folder of 200 mixed files (plain text, Word files, small PDFs), as the page's
// `add_source_path` runs it:
//   BM_PrepareFolder    reading and preparing the files alone (the readers, the reader process),
//                       with the processor time per file of this process and its reader;
//   BM_AddSourceFolder  the whole command into a fresh project: reading and preparing without any
//                       lock, keeping under the app lock; files per second;
//   BM_KeepFolder       the keeping step alone, which is how long the command holds the app lock;
//   BM_ReadFolder       the files read alone, as the program reads them (a journal open, the data
//                       folder held), without preparing them;
//   BM_OpenToRead       each file opened and read as intake opens it (looked at through an O_PATH
//                       descriptor, then opened through that descriptor: looked_first:1) against
//                       the open it replaced (opened straight, without blocking, and looked at
//                       afterwards: looked_first:0); the ratio is what looking first costs a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app_fixtures.hpp"
#include "office_parts.hpp"
#include "own_usage.hpp"
#include "shell/commands/files.hpp"
#include "shell_fixtures.hpp"
#include "store/journal.hpp"
#include "testkit/pdf_fixture.hpp"
#include "util/data_root.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = noxel_core::app;

constexpr int kIntakeFiles = 200;

std::string intake_docx(int n) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (int p = 0; p < 40; ++p) {
    body += "<w:p><w:r><w:t>Memo " + std::to_string(n) + ", paragraph " + std::to_string(p) +
            ": the quarterly figures rose in the northern region, ahead of the plan agreed in spring.</w:t></w:r></w:p>";
  }
  body += "</w:body></w:document>";
  return bench_office::docx_package(std::move(body));
}

std::string intake_pdf(int n) {
  std::vector<testkit::FixturePage> pages;
  for (int p = 0; p < 3; ++p) {
    std::string content = "BT /F1 11 Tf 72 720 Td 14 TL";
    for (int line = 0; line < 30; ++line) {
      content += " (Report " + std::to_string(n) + " page " + std::to_string(p) + " line " + std::to_string(line) +
                 ": costs held steady across the year) '";
    }
    content += " ET";
    pages.emplace_back(content);
  }
  return testkit::fixture_pdf(pages);
}

std::string intake_text(int n) {
  std::string text = "# Notes " + std::to_string(n) + "\n\n";
  for (int line = 0; line < 120; ++line) {
    text += "Line " + std::to_string(line) + " of the meeting notes, with a decision and its reason.\n";
  }
  return text;
}

// The folder of 200 files, written once.
const fs::path& intake_folder() {
  static const bench_fixtures::Scratch files("fernhive-intake-files");
  static const fs::path folder = [&] {
    fs::path at = files.projects().parent_path() / "mixed";
    fs::create_directories(at);
    for (int n = 0; n < kIntakeFiles; ++n) {
      std::string name;
      std::string bytes;
      switch (n % 3) {
        case 0: name = "notes-" + std::to_string(n) + ".md", bytes = intake_text(n); break;
        case 1: name = "memo-" + std::to_string(n) + ".docx", bytes = intake_docx(n); break;
        default: name = "report-" + std::to_string(n) + ".pdf", bytes = intake_pdf(n); break;
      }
      std::ofstream(at / name, std::ios::binary) << bytes;
    }
    return at;
  }();
  return folder;
}

void BM_AddSourceFolder(benchmark::State& state) {
  bench_fixtures::Scratch scratch("fernhive-intake");
  const fs::path& folder = intake_folder();
  auto sh = bench_fixtures::bench_state(scratch.projects().parent_path());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_fixtures::open_fresh_project(*sh, "intake-" + std::to_string(round++), "Reading a folder.");
    state.ResumeTiming();
    auto answer = noxel_app::add_source_path(*sh, folder.string());
    if (!answer || (*answer)["added"].size() != static_cast<std::size_t>(kIntakeFiles)) {
      state.SkipWithError(answer ? (*answer)["skipped"].dump().c_str() : answer.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kIntakeFiles);
}
BENCHMARK(BM_AddSourceFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading and preparing the folder's files (the intake's work before anything is kept), with the
// processor time of every process it used per file (this one, and its readers whether they still
// wait for the next intake or have ended).
void BM_PrepareFolder(benchmark::State& state) {
  const fs::path& folder = intake_folder();
  double cpu = 0;
  for (auto _ : state) {
    const double start = fernhive_bench::cpu_seconds();
    auto read = app::App::read_source_path(folder.string(), {});
    if (!read) {
      state.SkipWithError(read.error().c_str());
      break;
    }
    auto prepared = app::App::prepare_files(std::move(read->items));
    benchmark::DoNotOptimize(prepared);
    cpu += fernhive_bench::cpu_seconds() - start;
  }
  state.counters["cpu_ms_per_file"] = cpu * 1000 / static_cast<double>(state.iterations() * kIntakeFiles);
  state.SetItemsProcessed(state.iterations() * kIntakeFiles);
}
BENCHMARK(BM_PrepareFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepFolder(benchmark::State& state) {
  bench_fixtures::Scratch scratch("fernhive-keep");
  const fs::path& folder = intake_folder();
  auto sh = bench_fixtures::bench_state(scratch.projects().parent_path());
  auto read = app::App::read_source_path(folder.string(), {});
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().c_str());
    std::abort();
  }
  const auto prepared = app::App::prepare_files(std::move(read->items));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_fixtures::open_fresh_project(*sh, "intake-" + std::to_string(round++), "Reading a folder.");
    auto items = prepared;
    state.ResumeTiming();
    auto kept = sh->app->with([&](app::App& a) { return a.keep_prepared(std::move(items)); });
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kIntakeFiles);
}
BENCHMARK(BM_KeepFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// A data folder held with a project's journal open in it, as while the program runs: every open
// of a file is then looked at against the journal's files.
struct RunningProgram {
  bench_fixtures::Scratch scratch{"fernhive-running"};
  std::optional<noxel_core::journal::Journal> journal;

  RunningProgram() {
    const fs::path data = scratch.projects().parent_path();
    fs::create_directories(scratch.projects() / "held");
    if (!noxel_core::data_root::hold(data)) std::abort();
    auto opened = noxel_core::journal::Journal::open(scratch.projects() / "held" / "journal.db");
    if (!opened || !opened->append("project.created", noxel_core::json::Value::object(), 1)) std::abort();
    journal.emplace(std::move(*opened));
  }
  ~RunningProgram() {
    journal.reset();
    noxel_core::data_root::release();
  }
};

void BM_ReadFolder(benchmark::State& state) {
  const fs::path& folder = intake_folder();
  const RunningProgram running;
  for (auto _ : state) {
    auto read = app::App::read_source_path(folder.string(), {});
    if (!read || read->items.size() != static_cast<std::size_t>(kIntakeFiles)) {
      state.SkipWithError(read ? "not every file was read" : read.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * kIntakeFiles);
}
BENCHMARK(BM_ReadFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenToRead(benchmark::State& state) {
  const bool looked_first = state.range(0) == 1;
  const fs::path& folder = intake_folder();
  const RunningProgram running;
  auto top = noxel_core::folder::Folder::open(folder);
  auto names = top ? top->names() : noxel_core::Result<std::vector<std::string>>();
  if (!top || !names || names->size() != static_cast<std::size_t>(kIntakeFiles)) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& name : *names) {
      if (looked_first) {
        auto read = noxel_core::fd::read_regular(top->get(), name);
        bytes += read ? read->size() : 0;
        continue;
      }
      const noxel_core::fd::Fd in(::openat(top->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto read = noxel_core::fd::read_all(in.get());
      bytes += read ? read->size() : 0;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kIntakeFiles);
}
BENCHMARK(BM_OpenToRead)->ArgName("looked_first")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
