/*
 * Builds the engine's request from a started task and its assignment, runs it inside the timing
 * helper, and writes the outcome to the studio. A caller passes the result of `request` to `ask`
 * or `work`, gives the measured seconds to `Ending::record`, and closes the task with `finish` or
 * `fail` on the value it gets back.
 */
#include "review/model_call.hpp"

#include <chrono>
#include <utility>

namespace noxel_core::model_call {

namespace {

// `call` run and timed on the steady clock, which no change of the wall clock moves.
template <typename Call>
auto timed_call(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  // The answer is kept in a local, so that moving it into the result is not counted in the time.
  auto run = call();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return Timed<decltype(run)>{std::move(run), took.count()};
}

}  // namespace

engine::RunRequest request(const flow::Dispatch& dispatch, const plan::Assignment& who, std::string_view prompt,
                           bool existing_artifact) {
  return engine::RunRequest{.route = who.route,
                            .task = dispatch.task,
                            .folder = dispatch.folder,
                            .prompt = prompt,
                            .model = who.model,
                            .effort = who.effort,
                            .web_search = false,
                            .existing_artifact = existing_artifact};
}

Timed<engine::ReviewRun> ask(const engine::Engine& engine, const engine::RunRequest& request,
                             const json::Value& schema) {
  return timed_call([&] { return engine.run_review(request, schema); });
}

Timed<engine::WorkerResult> work(const engine::Engine& engine, const engine::RunRequest& request) {
  return timed_call([&] { return engine.run_worker(request); });
}

Result<Ending> Ending::record(flow::Studio& studio, std::string_view task, const plan::Assignment& who, double secs,
                              std::int64_t at) {
  // An error returns from here before an `Ending` is made, so the caller then has no value to end
  // the task through.
  TRY_VOID(studio.record_timing(task, who.route, who.model, secs, at));
  return Ending(studio, task, at);
}

Result<void> Ending::finish(std::string_view kind, std::span<const meters::Entry> usage) const {
  return studio_->finish_task(task_, kind, usage, at_);
}

std::unexpected<std::string> Ending::fail(std::string reason, std::span<const meters::Entry> usage) const {
  // `reason` is not moved here, because it is still needed as the returned error below.
  if (auto failed = studio_->fail(task_, reason, usage, at_); !failed) return std::unexpected(std::move(failed).error());
  return std::unexpected(std::move(reason));
}

}  // namespace noxel_core::model_call
