// The stage engine. Every call the system makes to an AI model goes through one interface,
// `Engine`: a step's run, a review, a question about a step and a coordinator turn each hold an
// engine and call it without knowing which provider answers.
//
// Engines report failures as values: `run_worker` and `run_review` never fail, a failed call is
// a result whose `ok` is false and whose text is the failure sentence (which the failure
// classifier reads back). Every operation takes the engine read-only, so one engine may serve
// several threads when its own state allows it.
//
// `engine::sha256_hex` (util/hash.hpp) is the one lower-case hex SHA-256 of bytes that the
// approval hash, a step's finish, the owner's revision and the code drafts share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "code/code_review.hpp"
#include "store/flow.hpp"
#include "store/meters.hpp"
#include "store/plan.hpp"
#include "store/stop.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::engine {

// What one worker or review call is about. The texts are borrowed from the caller for the length
// of the call; an engine copies what it keeps.
struct RunRequest {
  std::string_view route = {};        // route id of the assignment ("R3", "R5", ...)
  std::string_view task = {};         // the run ledger's task id, "t" and a number
  std::filesystem::path folder = {};  // the task folder: tasks/{task} in the project folder
  std::string_view prompt = {};       // the whole prompt
  std::string_view model = {};
  std::string_view effort = {};
  bool web_search = false;            // the step's owner is the web researcher; never for reviews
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

// The failure text of a call whose answer came but could not be read as the JSON it was asked for.
// It names no one: the review, the question about a step and the coordinator turn each say it in
// their own words, with the party who answered.
inline constexpr std::string_view kUnreadableAnswer = "the answer could not be read";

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

// ---- The subscription routes ----

// The engine of the subscription routes R1 and R2, which this system refuses: every call fails
// with a sentence that sends the person to an API connection.
class SubscriptionUnavailable final : public Engine {
 public:
  std::string label() const override;
  // Fails with "Connect an API key in Settings → AI connections first. Subscription connections
  // are unavailable in this beta."
  Result<PlanProposal> propose_plan(std::string_view brief) const override;
  std::optional<std::vector<PlanWindow>> plan_windows() const override;
  // Not ok, with the two "unknown" usage entries of the request's task and model.
  WorkerResult run_worker(const RunRequest& request) const override;
  ReviewRun run_review(const RunRequest& request, const json::Value& schema) const override;
};

// ---- The routing engine ----

// The engine a run command holds: the API engines by route id and the two subscription engines.
// It sends each call to the engine of the call's route, refuses excluded models, and opens every
// call with a check of the application's stop latch and the person's stop flag. After a failed
// call it classifies the failure sentence and trips the latch when the kind is a safety stop
// (billing route, stop rule, outside write, policy violation): it is the one place where a
// failed AI call halts all further AI work.
//
// Built for one run command and dropped after it, with every engine it owns. It takes no lock of
// its own; the latch serialises itself and the stop flag is read atomically.
class RoutedEngine final : public Engine {
 public:
  // An empty route table, a SubscriptionUnavailable for R1 and for R2, no latch, no stop flag, no
  // plan route.
  RoutedEngine();
  // The same with the given engines for R1 and R2.
  RoutedEngine(std::unique_ptr<Engine> r1, std::unique_ptr<Engine> r2);

  RoutedEngine(RoutedEngine&&) noexcept;
  RoutedEngine& operator=(RoutedEngine&&) noexcept;
  ~RoutedEngine() override;

  // Each replaces what was held before and gives the engine back, so they chain.
  RoutedEngine with_latch(stop::StopLatch latch) &&;
  RoutedEngine with_cancel(std::shared_ptr<std::atomic<bool>> flag) &&;
  // Drops the engines registered under `route` and appends this one at the end of the table.
  RoutedEngine with_route(std::string route, std::unique_ptr<Engine> engine) &&;
  // The route that answers plan requests. Unset, plan requests go to the R1 engine.
  RoutedEngine with_planner(std::string route) &&;
  const std::optional<std::string>& planner() const { return planner_; }

  // The check that opens every call: the latch's hold sentence when it is tripped (or when the
  // periodic look at the subscription plan windows, every 120 s, finds one at 50 % or more and
  // trips it), "paused: a stop was requested before the step started" when the stop flag is set.
  Result<void> blocked() const;

  // "live" when the R1, R2 and every table engine answer "live", otherwise "replay".
  std::string label() const override;
  // The engine of the plan route answers (R1's without one). A set plan route without an engine
  // fails with "Connect an API key before asking for a plan".
  Result<PlanProposal> propose_plan(std::string_view brief) const override;
  // Always none.
  std::optional<std::vector<PlanWindow>> plan_windows() const override;
  WorkerResult run_worker(const RunRequest& request) const override;
  ReviewRun run_review(const RunRequest& request, const json::Value& schema) const override;

 private:
  // The engine for a route: R1 and R2 their own, any other the first table pair of that id.
  const Engine* engine_for(std::string_view route) const;
  // Trips the latch when a failure sentence is a safety stop.
  void classify(std::string_view failure) const;

  std::vector<std::pair<std::string, std::unique_ptr<Engine>>> routes_;
  std::unique_ptr<Engine> r1_;
  std::unique_ptr<Engine> r2_;
  std::optional<stop::StopLatch> latch_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<std::string> planner_;
};

// ---- One step's road ----
//
// Under the app lock a ready step is prepared (`prepare_stage`): the run ledger starts its task
// and the prompt is built from fenced material. Without the lock it runs (`run_prepared`): one
// engine call after a fresh check of the approval. Under the lock again it is finished
// (`finish_stage`): timing, approval re-check, polish check, code draft, promotion, usage, and on
// a recoverable failure the choice of one fallback re-run. The step's result file is
// "artifact.md" in its task folder throughout.
//
// A code writer's step on an API route also runs git: its worktree is made in the preparation and
// its draft recorded in the finish. Given the Locked of the step's project, `prepare_stage` and
// `finish_stage` take the app lock only for their steps with the ledger and run git between them
// (code_review); given the Studio itself, they are the same for a caller that holds it alone.

// A step ready to run.
struct Prepared {
  flow::Dispatch dispatch;        // the started task
  plan::Stage stage;              // the step as the plan held it
  plan::Assignment assignment;    // role, route, model and effort the step runs on
  std::string prompt;
  plan::Plan plan;                // the plan at preparation; the finish compares the ledger's with it
  std::string approval_hash;      // at preparation; the run refuses to call the model if it changed
  std::uint32_t fallbacks = 0;    // fallback re-runs that led to this attempt: 0 or 1
};

// The assignment that runs the step: its owner's team member, with the step's own route, model
// and effort when it has them. Fails with "there is no plan", "no stage \"{id}\" in the plan" or
// "the stage owner is not on the team".
Result<plan::Assignment> first_hand(const flow::Studio& studio, std::string_view stage);

// Starts the step's task on `assignment` and builds its prompt. Refuses before starting anything
// when a code draft of an earlier step is still open, a needed step has no result, or the action
// policy does not allow reading and writing the result. Once the task is started, a failure gives
// it up ("worker.failed" with "the step could not be prepared: {}"), so no task is left open.
// Given the Locked, the step runs on its first hand (`first_hand`) when no assignment is given,
// chosen in the same hold of the lock that starts the task.
Result<Prepared> prepare_stage(const code_review::Locked& locked, std::string_view stage,
                               const std::optional<plan::Assignment>& assignment, std::uint32_t fallbacks,
                               std::int64_t at);
Result<Prepared> prepare_stage(flow::Studio& studio, std::string_view stage, const plan::Assignment& assignment,
                               std::uint32_t fallbacks, std::int64_t at);

// Whether the step is a code writer's on an API route, whose preparation and finish run git.
bool drafts_code(const Prepared& prepared);

// The whole prompt of a started step: rules, step guide, notes, look and skills, the step's fenced
// material, and for a code writer on an API route the code-draft contract; writes the step's
// instruction trace and material file.
Result<std::string> build_prompt(flow::Studio& studio, const plan::Plan& plan, const plan::Stage& stage,
                                 const plan::Assignment& assignment, const flow::Dispatch& dispatch, std::int64_t at);

// On an approved plan, ends every step that waits only on steps no longer in the plan and has no
// result, with the "Skipped." result and a "stage.skipped" event; gives their ids in plan order.
Result<std::vector<std::string>> skip_without_input(flow::Studio& studio, std::int64_t at);

// What a run gives: the engine's result and the seconds from the start of the run, checks
// included.
struct TimedResult {
  WorkerResult result;
  double secs = 0;
};

// The checks before a prepared step's engine call, on the ledger it was prepared with (brought up
// to date with the journal, never opened again): the task folder lies in a project folder, the
// ledger still holds the approval the step was prepared under ("stopped: approval changed before
// provider dispatch" otherwise), and the result file stays inside the task folder.
Result<void> check_prepared(const flow::Studio& studio, const Prepared& prepared);

// How a run reaches those checks: whoever holds the step's ledger makes them, under its own lock.
using PreparedCheck = std::function<Result<void>(const Prepared&)>;

// Runs a prepared step: `check`, and when it passes one engine call; a failed check is the run's
// failure. Takes no lock itself; any thread.
TimedResult run_prepared(const Engine& engine, const Prepared& prepared, const PreparedCheck& check);
// The same on the ledger the step was prepared with, which the caller holds on this thread for
// the run.
TimedResult run_prepared(const Engine& engine, const Prepared& prepared, const flow::Studio& studio);

// What a finished step reports.
struct StageOutcome {
  std::string task;
  std::string note;  // the worker's answer for a promoted result, else why the step failed
  std::optional<std::filesystem::path> artifact;  // the stored copy of a promoted result

  bool operator==(const StageOutcome&) const = default;
};

// The step's task has ended, finished or failed.
struct Done {
  StageOutcome outcome;
  bool operator==(const Done&) const = default;
};
// Run the step again on this fallback assignment; `fallbacks` is the prepared count plus one.
struct Retry {
  plan::Assignment assignment;
  std::uint32_t fallbacks = 0;
  bool operator==(const Retry&) const = default;
};

using Next = std::variant<Done, Retry>;

// Ends the prepared step's task with the run's result: promoted when the worker wrote a result
// under an unchanged approval, failed otherwise, and `Retry` when the failure may run once more on
// an approved fallback ("fallback.used" journaled). A finish that cannot complete its checks
// fails the task with the sentence and the worker's usage before it fails; when even that cannot
// be journaled the task is left for recovery.
Result<Next> finish_stage(const code_review::Locked& locked, Prepared prepared, WorkerResult result,
                          std::int64_t at, double secs);
Result<Next> finish_stage(flow::Studio& studio, Prepared prepared, WorkerResult result, std::int64_t at, double secs);

// Prepares, runs and finishes the step until it is done, moving to a fallback at most once; each
// fallback assignment is written back into `assignment`. Gives the last attempt's outcome. For a
// caller that holds the Studio alone: the engine call and git run on its thread.
Result<StageOutcome> continue_stage(flow::Studio& studio, const Engine& engine, std::string_view stage,
                                    plan::Assignment& assignment, std::uint32_t fallbacks, std::int64_t at);
// The same given the Locked of the step's project: the lock is taken for the steps with the ledger
// (the checks before the engine call among them), never across the engine call or git.
Result<StageOutcome> continue_stage(const code_review::Locked& locked, const Engine& engine, std::string_view stage,
                                    plan::Assignment& assignment, std::uint32_t fallbacks, std::int64_t at);

// For a polishing step "polish_{draft}": why the polished text in the task folder may not replace
// the draft step's current result, or none.
std::optional<std::string> humanised_problem(const flow::Studio& studio, std::string_view stage,
                                             const std::filesystem::path& task_folder);

}  // namespace noxel_core::engine
