// The decision log: a Markdown account of a project's story written from its own records, with
// no model involved. It tells what the checking steps said and what was written after each
// check, the second opinions, what the person decided or changed, what each run of a step was
// newly given, and every stored version of every result. Only reads; nothing here writes a file.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "review/stored_results.hpp"
#include "stage/trace.hpp"
#include "store/flow.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::changelog {

// One traced run of a step whose result is a stored version.
struct Run {
  trace::Trace trace;
  std::string text;  // the stored result's text; empty when it cannot be read
  std::string file;  // the stored file's name in the folder `artifacts`

  bool operator==(const Run&) const = default;
};

// Step id to the step's runs in run order; keys in byte order.
using RunsByStep = std::map<std::string, std::vector<Run>, std::less<>>;

// Every trace of the folder `trace` whose result still stands in the artifact list (the last
// entry named like the trace's step with the trace's result hash, holding a text "file"), in
// order of (prepare time, task number). A missing or unlistable folder gives no runs; a trace
// that cannot be loaded fails with the loader's sentence. A result file that the project's
// artifact reader refuses or cannot read gives the run with an empty text.
Result<RunsByStep> runs_by_step(const flow::Studio& studio, const std::vector<json::Value>& artifacts);
// The same, reading the result files through `results`.
Result<RunsByStep> runs_by_step(const flow::Studio& studio, const std::vector<json::Value>& artifacts,
                                const stored_results::StoredResults& results);

// The whole log at Unix time `now`, or the first failure among the records it reads.
Result<std::string> build(const flow::Studio& studio, std::uint64_t now);
// The same from the journal's events read already (every event, in id order), with `studio`
// brought up to date with them.
Result<std::string> build(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now);
// The same, reading the artifact list and the result files through `results` (the studio's project's).
Result<std::string> build(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now,
                          const stored_results::StoredResults& results);

// How `later` differs from `earlier`: "The text is the same as the version before.", a sentence
// for texts too long to compare, or "{n} added, {m} removed." and a fenced diff of the changed lines.
std::string change_text(std::string_view earlier, std::string_view later);

// The text trimmed and written as block-quote lines ("> " before each), joined by line feeds, no
// final line feed; empty for an empty or all-white text.
std::string quote(std::string_view text);

// A member of a journal payload (or any object) as text: empty when the value is not an object or
// the member is missing or not a JSON string.
std::string payload_text(const json::Value& payload, std::string_view key);

// The number in a task id: from its first ASCII digit to the end, read as a decimal number;
// 0 when there is no digit, the rest is not all digits or does not fit 64 bits.
std::uint64_t task_number(std::string_view task);

}  // namespace noxel_core::changelog
