// Instruction traces: what a step's run was told and given (route, model and effort, the step's
// guide, the owner's notes, the memory notes, the project rules, its inputs and skills) and,
// once its result is stored, that result's SHA-256; beside it the run's complete material text.
// One pair of files per task in the project's folder `trace`: "{task}.json" and
// "{task}.material.txt". No lock of its own: callers hold the app lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "stage/context.hpp"
#include "stage/notes.hpp"
#include "util/result.hpp"

namespace noxel_core::trace {

namespace fs = std::filesystem;

// Written with its keys in this order.
struct Trace {
  std::string task;    // the run's task id
  std::string stage;   // the step id
  std::string route;   // of the step's assignment
  std::string model;
  std::string effort;
  std::uint64_t at = 0;  // Unix seconds when the prompt was prepared
  std::string guide;     // the step's guide as the plan holds it
  std::string result_sha256;                   // empty until the run's result is stored
  std::vector<notes::Note> notes;              // the project notes the step received
  std::vector<notes::Note> everywhere_notes;   // the memory notes it received
  std::string rules;                           // the project rules text, or empty
  std::vector<context::Input> inputs;
  std::vector<std::string> skills;  // ids of the skills whose guidance went into the prompt

  bool operator==(const Trace&) const = default;
};

// The trace as a JSON object with its thirteen keys in order.
nlohmann::ordered_json to_json(const Trace& trace);
// Reads a trace object: "result_sha256", "everywhere_notes", "rules" and "skills" may be absent
// (empty), every other key is required; unknown keys are ignored.
Result<Trace> read(const nlohmann::json& value);

// trace/{task}.json in the project folder. A task name is refused, before any path is built,
// unless it is non-empty ASCII letters, digits, '-' and '_': "{name} is not a task name" with the
// name debug-quoted.
Result<fs::path> file(const fs::path& project, std::string_view task);

// Writes the trace's file (pretty, two-space indent), creating the folder `trace`; replaces an
// earlier trace of the task whole.
Result<void> record(const fs::path& project, const Trace& trace);
// Writes the task's material file. The folder is made by `record`, which callers run first.
Result<void> record_material(const fs::path& project, std::string_view task, std::string_view material);

// The task's trace, or none when its file does not exist; "{path}: {fault}" otherwise.
Result<std::optional<Trace>> load(const fs::path& project, std::string_view task);
// The task's material text, or none when its file does not exist; "{path}: {fault}" otherwise.
Result<std::optional<std::string>> load_material(const fs::path& project, std::string_view task);

// Stores the SHA-256 of the run's result in the task's trace; "no trace for task {task}" when
// there is none.
Result<void> set_result(const fs::path& project, std::string_view task, std::string_view sha256);

// The trace of the run that produced the step's current result: among the traces of the step
// whose result hash is the hash of the step's latest artifact entry, the one with the highest
// task number. None when the step has no artifact (or its entry no hash) or the folder `trace`
// cannot be listed; a trace file that cannot be read fails the whole search.
Result<std::optional<Trace>> latest_for(const fs::path& project, std::string_view step);

}  // namespace noxel_core::trace
