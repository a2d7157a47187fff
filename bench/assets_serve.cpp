// Serving the embedded front end: the application page (decompression, nonce, served marker and
// policy header) and every file of the table once, decompression included. Beside it the baseline
// of reading the same files from ui/dist on disk, as an uncompressed server would.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON
//   cmake --build build-bench --target noxel_assets_bench && build-bench/bench/noxel_assets_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace {

using namespace noxel_app;

std::uint64_t bench_nonce() { return 1234567890123456789ull; }

void ServeApplicationPage(benchmark::State& state) {
  const auto& table = assets::embedded();
  for (auto _ : state) {
    auto served = assets::serve(table, content_policy(), "/index.html");
    benchmark::DoNotOptimize(served);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ServeApplicationPage);

void ServeApplicationPageFreshNonce(benchmark::State& state) {
  const auto& table = assets::embedded();
  for (auto _ : state) {
    auto served = assets::serve(table, content_policy(), "/", assets::random_nonce);
    benchmark::DoNotOptimize(served);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ServeApplicationPageFreshNonce);

// One iteration serves every file once; items are requests.
void ServeEveryFile(benchmark::State& state) {
  const auto& table = assets::embedded();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& asset : table.assets) {
      auto served = assets::serve(table, content_policy(), asset.key, bench_nonce);
      bytes += served->body.size();
      benchmark::DoNotOptimize(served);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.assets.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ServeEveryFile)->Unit(benchmark::kMicrosecond);

void ReadEveryFileFromDisk(benchmark::State& state) {
  const auto& table = assets::embedded();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& asset : table.assets) {
      std::ifstream in(std::filesystem::path(FERNHIVE_UI_DIST) / std::string(asset.key.substr(1)), std::ios::binary);
      std::string body(std::istreambuf_iterator<char>(in), {});
      bytes += body.size();
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.assets.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ReadEveryFileFromDisk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
