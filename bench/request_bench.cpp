// Provider requests and answers at the sizes a long step reaches:
//   BM_BuildRequest      building and serialising a request whose prompt is 150,000 characters;
//   BM_ParseAnswer       reading a 1 MB answer (JSON text to Answer, as the engine does);
// with the JSON library's own reader and writer on the same data as the baselines to compare with.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "providers/apiroute.hpp"
#include "util/json.hpp"

namespace {

using namespace noxel_core;

// Prose with the characters that need escaping and some non-ASCII text.
std::string prose(std::size_t size) {
  static const std::string line =
      "The \"quarterly\" figures rose by 4.2% \xE2\x80\x94 see the table below.\n\tRegion\tSales\tCaf\xC3\xA9 "
      "notes\\n ";
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  out.resize(size);
  // Never end inside a multi-byte character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

apiroute::Job long_job() {
  apiroute::Job job;
  job.model = "anthropic/claude-sonnet-4.5";
  job.effort = "high";
  job.prompt = prose(150'000);
  job.system = "You are the writer of this project. Follow the rules below.";
  return job;
}

const apiroute::Limits kLimits{400'000, 32'000, 10'000'000, 5, {3'000'000, 15'000'000, 10'000}};

void BM_BuildRequest(benchmark::State& state) {
  const apiroute::Job job = long_job();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto built = apiroute::build(apiroute::Provider::OpenRouter, job, kLimits);
    if (!built) state.SkipWithError("refused");
    std::string body = json::compact(built->body);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildRequest);

// Baseline: the JSON library's own writer on the built body.
void BM_BuildRequestBaselineDump(benchmark::State& state) {
  auto built = apiroute::build(apiroute::Provider::OpenRouter, long_job(), kLimits);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = built->body.dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildRequestBaselineDump);

std::string megabyte_answer() {
  json::Value answer = {
      {"id", "gen-1"},
      {"choices", json::Value::array({{{"index", 0},
                                       {"finish_reason", "stop"},
                                       {"message", {{"role", "assistant"}, {"content", prose(1'000'000)}}}}})},
      {"usage", {{"prompt_tokens", 40'000}, {"completion_tokens", 250'000}, {"cost", 0.0123456}}},
  };
  return json::compact(answer);
}

void BM_ParseAnswer(benchmark::State& state) {
  const std::string text = megabyte_answer();
  for (auto _ : state) {
    auto value = json::parse(text);
    auto answer = apiroute::parse(apiroute::Provider::OpenRouter, *value);
    if (!answer) state.SkipWithError("unusable");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAnswer);

// Baseline: the JSON library's own reader on the same text.
void BM_ParseAnswerBaselineLibrary(benchmark::State& state) {
  const std::string text = megabyte_answer();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAnswerBaselineLibrary);

}  // namespace
