// The reliability report: across all projects, how plans of each outcome fared with each pair of
// writing model and checking model. One sample per project, computed from saved data only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stage/workflows.hpp"
#include "store/journal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::plan {
struct Plan;
}

namespace noxel_core::reliability {

// One project.
struct Sample {
  std::string outcome;  // the label of the plan's workflow, e.g. "Case study" or "Your own plan"
  std::string writer;   // the model of the plan's first making role, or "none"
  std::string checker;  // the model of the plan's first checking role, or "none"
  std::uint64_t failed = 0;  // failed steps, as the caller counted them
  std::uint64_t findings = 0;
  std::uint64_t accepted = 0;
  std::uint64_t stand_ins = 0;
  bool finished = false;
  bool stopped = false;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// One (outcome, writer, checker) group. The field names are also the keys of its JSON object.
struct Row {
  std::string outcome;
  std::string writer;
  std::string checker;
  std::uint64_t projects = 0;
  std::uint64_t finished = 0;
  std::uint64_t stopped = 0;
  std::uint64_t findings = 0;
  std::uint64_t accepted = 0;
  std::uint64_t stand_ins = 0;

  friend bool operator==(const Row&, const Row&) = default;
};

// What a project's journal says for its sample, kept event by event: after the events of a
// journal are folded in, in id order and each once, the sample made from it is the sample made
// from those events. Its keeper folds only the events after `seen` on each look.
struct History {
  std::int64_t seen = 0;  // the last event folded or passed over
  bool stopped = false;
  std::uint64_t findings = 0;
  std::uint64_t accepted = 0;
  std::uint64_t stand_ins = 0;

  // Whether events of this kind count; the others need not be folded.
  static bool reads(std::string_view kind);
  void fold(const journal::Event& event);
  // Folds in the journal's events after `seen` (one read); the payloads of the kinds that do not
  // count are not parsed. A payload that cannot be read fails the call, and the events before it
  // stay folded.
  Result<void> catch_up(const journal::Journal& journal);
  // The project's sample, as `reliability::sample` makes it from the events folded in.
  Sample sample(const plan::Plan& plan, std::uint64_t with_result, std::uint64_t failed) const;
};

// The sample of one project: its plan, its journal, how many of the plan's steps have a result
// and how many failed. Finished means every step has a result and none failed; stopped, that a
// step failed with a "stopped:" note; stand-ins count fallback runs; accepted counts accepted
// findings; findings, the findings of every review received.
Sample sample(const plan::Plan& plan, std::span<const journal::Event> events, std::uint64_t with_result,
              std::uint64_t failed);

// The outcome label of a plan's workflow ("Case study", ...); "Your own plan" for none.
std::string_view outcome_label(std::optional<workflows::Workflow> workflow);

// The groups, most projects first, then by outcome, then by writer and checker.
std::vector<Row> report(std::span<const Sample> samples);

json::Value to_value(const Row& row);

// A sample as a JSON object whose keys are its field names, and read back from one (every field
// required, of its own type).
json::Value to_value(const Sample& sample);
Result<Sample> read_sample(const json::Value& value);

}  // namespace noxel_core::reliability
