// Throughput of the text hygiene that runs on everything a person adds or sends out: the secret
// scanner and the prompt-injection guard, over 10 MB of mixed text (prose, code, Markdown, URLs,
// e-mail addresses, digests, a few token-shaped words, accented and CJK text), and the scanner over
// one 1 MB line of "password:" repeated, where every sign starts a value that runs to the line's
// end: it must scan at about the speed of ordinary text. Reported as bytes per second (MB/s in the
// benchmark output).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "textsafety/guard.hpp"
#include "textsafety/secrets.hpp"

namespace {

using namespace noxel_core;

// A deterministic word of `n` letters and digits, so no key-like literal sits in the sources.
std::string token(std::uint32_t& seed, std::size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s.push_back(alphabet[(seed >> 16) % 62]);
  }
  return s;
}

const std::string& mixed_text() {
  static const std::string text = [] {
    const char* lines[] = {
        "The quarterly review shows that the new onboarding flow cut support tickets by a third.",
        "## Results of the interviews",
        "- Customers asked for clearer pricing, faster exports and a dark theme.",
        "const timeout = config.get(\"timeout\", 30); // seconds before the request is retried",
        "See https://example.org/docs/getting-started?lang=en#install for the installation guide.",
        "Contact: maria.keller@example.com or the team at support@example.org.",
        "commit 3f2a9c1d4b5e6f708192a3b4c5d6e7f8091a2b3c  Merge branch 'feature/export'",
        "La r\xC3\xA9union de pr\xC3\xA9sentation a \xC3\xA9t\xC3\xA9 d\xC3\xA9plac\xC3\xA9" "e \xC3\xA0 jeudi apr\xC3\xA8s-midi.",
        "\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xB0\x86\xE5\x9C\xA8\xE6\x98\x9F\xE6\x9C\x9F\xE5\x9B\x9B\xE4\xB8\x8B\xE5\x8D\x88\xE4\xB8\xBE\xE8\xA1\x8C\xE3\x80\x82",
        "| Region | Revenue | Growth |",
        "|--------|---------|--------|",
        "| North  | 1.2M    | 4.5%   |",
        "password_hint: \"ask the admin\", retries = 3;",
        "if (user.isAdmin && !session.expired) { return render(dashboard, { user, items }); }",
        "Files were saved to /home/anna/projects/report/final-draft.md yesterday.",
        "",
    };
    std::string out;
    std::uint32_t seed = 7;
    std::size_t i = 0;
    while (out.size() < 10 * 1000 * 1000) {
      out += lines[i % (sizeof lines / sizeof *lines)];
      out += '\n';
      if (++i % 97 == 0) out += "id " + token(seed, 40) + " ref " + token(seed, 24) + "\n";
    }
    return out;
  }();
  return text;
}

void BM_SecretsScan(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(secrets::scan(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SecretsScan)->Unit(benchmark::kMillisecond);

void BM_SecretsScanOneLongAssignmentLine(benchmark::State& state) {
  std::string line;
  while (line.size() < 1000 * 1000) line += "password:";
  for (auto _ : state) benchmark::DoNotOptimize(secrets::scan(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SecretsScanOneLongAssignmentLine)->Unit(benchmark::kMillisecond);

void BM_GuardInspect(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(guard::inspect(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GuardInspect)->Unit(benchmark::kMillisecond);

}  // namespace
