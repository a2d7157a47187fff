// The stage engine. Every call the system makes to an AI model goes through one interface,
// `Engine`: a step's run, a review, a question about a step and a coordinator turn each hold an
// engine and call it without knowing which provider answers.
//
// Engines report failures as values: `run_worker` and `run_review` never fail, a failed call is
// a result whose `ok` is false and whose text is the failure sentence (which the failure
// classifier reads back). Every operation takes the engine read-only, so one engine may serve
// several threads when its own state allows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/meters.hpp"
#include "store/plan.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::engine {

// What one worker or review call is about. The texts are borrowed from the caller for the length
// of the call; an engine copies what it keeps.
struct RunRequest {
  std::string_view route;          // route id of the assignment ("R3", "R5", ...)
  std::string_view task;           // the run ledger's task id, "t" and a number
  std::filesystem::path folder;    // the task folder: tasks/{task} in the project folder
  std::string_view prompt;         // the whole prompt
  std::string_view model;
  std::string_view effort;
  bool web_search = false;         // the step's owner is the web researcher; never for reviews
  // The call works on the artifact.md already in the task folder (reviews and owner revisions):
  // an engine that answers with text sends that file's text along as data.
  bool existing_artifact = false;
};

struct WorkerResult {
  std::string text;                   // the answer when ok, otherwise the failure sentence
  std::vector<meters::Entry> usage;   // what the call used, for the run ledger to record
  bool ok = false;

  bool operator==(const WorkerResult&) const = default;
};

struct ReviewRun {
  std::string text;                   // the raw answer, or the failure sentence
  std::vector<meters::Entry> usage;
  std::optional<json::Value> reply;   // the answer read as JSON; absent on failure
  bool ok = false;

  bool operator==(const ReviewRun&) const = default;
};

// A plan a model proposed for a brief, with the usage of proposing it.
struct PlanProposal {
  plan::Plan plan;
  std::vector<meters::Entry> usage;
};

// A subscription usage window: its name and the share used, in percent.
using PlanWindow = std::pair<std::string, double>;

class Engine {
 public:
  virtual ~Engine() = default;

  // A short name of the engine's mode; working engines answer "live".
  virtual std::string label() const = 0;
  // A plan for the brief, or the failure sentence.
  virtual Result<PlanProposal> propose_plan(std::string_view brief) const = 0;
  // The subscription usage windows; none when the engine has no such windows.
  virtual std::optional<std::vector<PlanWindow>> plan_windows() const = 0;
  // One worker call. Never fails: a failure is a result whose ok is false.
  virtual WorkerResult run_worker(const RunRequest& request) const = 0;
  // One review call whose answer must follow `schema`. Never fails: a failure is a run whose ok
  // is false.
  virtual ReviewRun run_review(const RunRequest& request, const json::Value& schema) const = 0;
};

}  // namespace noxel_core::engine
