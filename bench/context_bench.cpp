// Assembling a step's material: a project with 10 source files of 1 MB of text each (ten pages of
// 100 KB) and 5 earlier results of 40 KB, for the sixth step of a linear plan. Beside it the
// baseline that any material needs: opening the source store (reading and parsing the ten
// snapshots). The material itself stays within its 150,000-character budget. And what a refusal
// for length adds to the step it refused, at its worst: its advice, where every source taken away
// leaves room that the next one, and then the earlier results, take, so that it tries every source
// and finds that removing them does not make the step fit.
//
// glibc's adaptive malloc thresholds map and unmap the text pieces on every iteration, or not,
// depending on what ran before in the process, which moves these figures by up to a factor of
// four. For comparable figures fix the thresholds (one command line):
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=134217728
//     noxel_bench --benchmark_filter='SourceStore|Material'
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sources/sources.hpp"
#include "stage/context.hpp"
#include "stage/too_long.hpp"
#include "store/workspace.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace {

using namespace noxel_core;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Prose-like text of `n` bytes with a few characters that need escaping in blocks.
std::string prose(std::size_t n, char seed) {
  const std::string line = std::string("Quarterly figures for region ") + seed +
                           ": revenue grew 4.5% while costs << plan; see the table below.\n";
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

struct Project {
  fs::path dir;
  fs::path root;
  plan::Plan plan;

  Project() {
    std::string tmpl = (fs::temp_directory_path() / "fernhive-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_directories(dir / "projects");
    root = workspace::Project::create(dir / "projects", "bench", "brief", 1).value().root();
    for (int i = 1; i <= 10; ++i) {
      sources::Snapshot s;
      s.id = "src-" + std::to_string(i);
      s.name = "report-" + std::to_string(i) + ".pdf";
      s.ext = "pdf";
      for (int page = 0; page < 10; ++page) s.pages.push_back(prose(100'000, static_cast<char>('a' + page)));
      s.sha256 = hash::sha256_hex(s.name);
      s.bytes = 1'000'000;
      s.flags = {"read as text"};
      fs::create_directories(root / "sources" / s.id);
      write(root / "sources" / s.id / "snapshot.json", s.to_json());
    }
    json::Value entries = json::Value::array();
    plan.brief = "brief";
    for (int i = 1; i <= 6; ++i) {
      std::string id = "step" + std::to_string(i);
      plan.stages.push_back({id, "Step " + std::to_string(i), "writer", "", {}, std::nullopt});
      if (i == 6) break;
      std::string text = prose(40'000, static_cast<char>('0' + i));
      std::string file = id + "-00000000.md";
      write(root / "artifacts" / file, text);
      entries.push_back(json::Value{{"name", id}, {"file", file}, {"sha256", hash::sha256_hex(text)}});
    }
    write(root / "artifacts.json", json::pretty(entries));
  }
  ~Project() { fs::remove_all(dir); }
};

Project& project() {
  static Project p;
  return p;
}

void BM_OpenSourceStore(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(sources::SourceStore::open(p.root));
}
BENCHMARK(BM_OpenSourceStore)->Unit(benchmark::kMillisecond);

void BM_BuildMaterial(benchmark::State& state) {
  Project& p = project();
  std::size_t size = 0;
  for (auto _ : state) {
    auto material = context::build_with(p.root, p.plan, "step6", "0123456789abcdef");
    if (!material) state.SkipWithError(material.error().c_str());
    size = material ? material->size() : 0;
    benchmark::DoNotOptimize(material);
  }
  state.counters["material_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildMaterial)->Unit(benchmark::kMillisecond);

void BM_LengthAdvice(benchmark::State& state) {
  Project& p = project();
  const std::size_t whole = context::build_with(p.root, p.plan, "step6", "0123456789abcdef").value().size();
  // The rest of the request weighs 2,000 bytes; the service takes 60,000 bytes less than was sent.
  const too_long::Counts counts{whole + 2'000, whole - 58'000};
  std::size_t named = 0;
  for (auto _ : state) {
    auto advice = too_long::advice(p.root, p.plan, "step6", counts);
    if (!advice) state.SkipWithError(advice.error().c_str());
    named = advice && (*advice)["remove"].is_array() ? (*advice)["remove"].size() : 0;
    benchmark::DoNotOptimize(advice);
  }
  state.counters["sources_named"] = static_cast<double>(named);
}
BENCHMARK(BM_LengthAdvice)->Unit(benchmark::kMillisecond);

}  // namespace
