// One model call's task in the run ledger, from its start to its end. An ask, a coordinator
// exchange, a review and an owner's revision all take the same course: the task is started (each
// its own way, under the app lock), the model is called without the lock and timed on a steady
// clock, and then, under the lock again, the call's timing is recorded before the task ends,
// finished with the call's usage or failed with a reason and that usage. The timing comes first
// so that a task that fails still shows how long its call took.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "stage/engine.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "util/result.hpp"

namespace noxel_core::model_call {

// A model's answer and how long the call took, in seconds of the steady clock.
template <typename Run>
struct Timed {
  Run run;
  double secs = 0;
};

// The request that sends `prompt` to the model of `who` in the started task `dispatch`; web
// search is off, and `existing_artifact` says the call works on the artifact.md already in the
// task folder.
engine::RunRequest request(const flow::Dispatch& dispatch, const plan::Assignment& who, std::string_view prompt,
                           bool existing_artifact = false);

// The call for an answer that must match `schema`, timed. Never fails: a failed call is a
// `ReviewRun` that is not ok.
Timed<engine::ReviewRun> ask(const engine::Engine& engine, const engine::RunRequest& request,
                             const json::Value& schema);
// The call for a worker that changes the task folder's files, timed.
Timed<engine::WorkerResult> work(const engine::Engine& engine, const engine::RunRequest& request);

// The end of one call's task. Made only by `record`, so no task ends without its call's timing.
class Ending {
 public:
  // Records the timing of the call `who` made in `task` (route, model, seconds) at `at`; then the
  // task is to be ended through this value.
  static Result<Ending> record(flow::Studio& studio, std::string_view task, const plan::Assignment& who, double secs,
                               std::int64_t at);

  // Ends the task as finished, a `kind` task, with the call's usage.
  Result<void> finish(std::string_view kind, std::span<const meters::Entry> usage) const;
  // Ends the task as failed with `reason` and the call's usage. Gives the failure to return: the
  // reason, or the ledger's own error when the failure could not be recorded.
  std::unexpected<std::string> fail(std::string reason, std::span<const meters::Entry> usage) const;

 private:
  Ending(flow::Studio& studio, std::string_view task, std::int64_t at) : studio_(&studio), task_(task), at_(at) {}

  flow::Studio* studio_;
  std::string task_;
  std::int64_t at_;
};

}  // namespace noxel_core::model_call
