// Parsing a client document near its limits: a body of just under 1,000,000 bytes within 2,000
// blocks (1,800 paragraphs of about 450 bytes with emphasis, strong text, inline code and links,
// and a 32-column table of 200 body rows), from Markdown to the document model. Reported as time
// per parse and bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "documents/office_export.hpp"

namespace {

using namespace noxel_core;

std::string office_bench_body() {
  std::string body;
  for (int p = 0; p < 1800; ++p) {
    std::string para = "Paragraph " + std::to_string(p) +
                       ": the quarterly review shows that the *new onboarding flow* cut support tickets by a "
                       "**third**, see [the report](https://example.org/reports/q" +
                       std::to_string(p % 4 + 1) +
                       ") and `export --all` for details. Customers asked for clearer pricing, faster exports "
                       "and a ~~dark~~ theme; the team will follow up with [support](mailto:team@example.org) "
                       "before the next release.";
    while (para.size() < 448) para += " More words follow here.";
    para.resize(448);
    body += para + "\n\n";
  }
  std::string table = "|";
  for (int c = 0; c < 32; ++c) table += " Column " + std::to_string(c) + " |";
  table += "\n|";
  for (int c = 0; c < 32; ++c) table += "---|";
  table += "\n";
  body += table;
  // Body rows sized so that the whole body ends just under 1,000,000 bytes.
  const std::size_t row_budget = (999'000 - body.size()) / 200;
  for (int r = 0; r < 200; ++r) {
    std::string row = "|";
    for (int c = 0; c < 32; ++c) {
      std::string cell = " " + std::to_string(r * 32 + c) + ".50 item";
      row += cell + " |";
    }
    while (row.size() + 1 < row_budget) row.insert(row.size() - 1, "x");
    body += row + "\n";
  }
  return body;
}

void BM_OfficeParseNearLimits(benchmark::State& state) {
  const std::string body = office_bench_body();
  auto check = office_export::parse("Title", "Subtitle", body);
  if (!check || body.size() >= office_export::kMaxTextBytes || check->blocks.size() != 1801) {
    state.SkipWithError("the fixture is not the intended document");
    return;
  }
  for (auto _ : state) {
    auto doc = office_export::parse("Title", "Subtitle", body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["blocks"] = static_cast<double>(check->blocks.size());
}
BENCHMARK(BM_OfficeParseNearLimits)->Unit(benchmark::kMillisecond);

// A short answer (about 2 KB: a heading, paragraphs with marks and links, a list and a small
// table), parsed as a preview or the export of a short document parses it, again and again: the
// reader the first parse started waits for the next one.
void BM_OfficeParseShort(benchmark::State& state) {
  std::string body = "# Quarterly update\n\n";
  for (int p = 0; body.size() < 1'600; ++p)
    body += "The *new onboarding flow* cut support tickets by a **third**, see [the report](https://example.org/q" +
            std::to_string(p) + ").\n\n";
  body += "- first point\n- second point\n\n| Item | Q1 |\n|---|---|\n| Sales | 12 |\n";
  for (auto _ : state) {
    auto doc = office_export::parse("Title", "", body);
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_OfficeParseShort)->Unit(benchmark::kMicrosecond);

void BM_OfficeDocumentJson(benchmark::State& state) {
  auto doc = office_export::parse("Title", "Subtitle", office_bench_body());
  if (!doc) {
    state.SkipWithError("parse failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = office_export::document_json(*doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OfficeDocumentJson)->Unit(benchmark::kMillisecond);

}  // namespace
