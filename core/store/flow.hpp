// The run ledger of a project and the rules a plan must meet before it is stored and run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/journal.hpp"
#include "store/meters.hpp"
#include "store/plan.hpp"
#include "store/policy.hpp"
#include "store/reserve.hpp"
#include "store/workspace.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::flow {

// ---- Plan validation ----
//
// Every problem of the plan as a finished sentence, in a fixed order: brief, stages, team (in
// team order), fallbacks (in fallback order), steps (step by step), keeping-nothing problems,
// waits (step by step). Empty when the plan can be stored and run. Never stops at the first
// problem; pure, no input or output.
Sentences validate_plan(const plan::Plan& plan);

// The problems that arise only because the plan asks providers to keep nothing: steps and
// fallbacks on routes that cannot promise it, and web research. Empty for a plan with standard
// privacy. `validate_plan` includes them.
Sentences no_retention_problems(const plan::Plan& plan);

// ---- The run ledger ----

// A started task.
struct Dispatch {
  std::string task;                   // "t" and the dispatch number
  std::string stage;                  // the subject: a step id, "ask:{step}", "review:{name}", "coordinator"
  std::filesystem::path folder;       // tasks/{task}
  std::uint32_t checkpoint = 0;       // number of the folder's first checkpoint

  bool operator==(const Dispatch&) const = default;
};

// The token budget as the person sees it.
struct BudgetStatus {
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;
  std::uint64_t available = 0;  // limit minus spent minus open holds, never below 0
  std::uint32_t unknown_charges = 0;
  bool paused = false;

  bool operator==(const BudgetStatus&) const = default;
};

// Usage of one route.
struct RouteCost {
  std::optional<double> tokens;
  std::optional<double> api_dollars;
  std::uint64_t unknown_token_steps = 0;

  bool operator==(const RouteCost&) const = default;
};

// Token usage of one route and model.
struct ModelTokens {
  std::string route;
  std::string model;
  std::optional<double> tokens;
  std::uint64_t unknown_token_steps = 0;

  bool operator==(const ModelTokens&) const = default;
};

struct Timing {
  std::string task;
  std::string route;
  std::string model;
  double secs = 0;

  bool operator==(const Timing&) const = default;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace detail {
struct Replay;
class Fields;
}

}  // namespace noxel_core::flow

namespace noxel_core::fshash {
class DigestCache;
}

namespace noxel_core::flow {

// The run ledger of one project: the state that decides whether work may start, replayed from the
// project's journal when it is opened. It holds the plan, the last approval, blocked steps, the
// token budget and the dispatched tasks, and it is the only writer of plan, approval, budget, task
// and action-policy events. Every change is appended to the journal before memory changes, so a
// ledger opened later reaches the same state.
//
// Work may start only while the plan is approved and nothing the approval covers has changed: the
// approval hash covers the plan, the permission matrix and the ids of the last policy and budget
// events, every file under sources/, source_roles.json, selection.json, exercise.json and the
// application's api-routes.json. Every check looks at the files again; a file whose size, times,
// inode and device are what they were when the ledger last read it is not read again.
//
// The ledger remembers what it has replayed and the id of the last event it has folded in. Every
// check (the gate, the approval hash, the budget, the policy, authorizing, starting a task,
// recovery and the reports) first reads the events after that id, whoever wrote them (another
// ledger on the same project, another process), then answers from memory. So another writer's
// approval, policy, budget change or task is seen by the next check, and a check costs the same on
// a long journal as on a short one. A budget moved by another writer's events is rebuilt as
// opening the ledger would build it, keeping this ledger's own holds.
//
// Task ids are "t" and a number: one past the highest number any event names, or past a task
// folder beyond it that the journal does not know. A folder right after the journal's highest is
// what an interrupted start left behind: it is cleared and its number used.
//
// One thread at a time. All times `at` are Unix seconds from the caller.
class Studio {
 public:
  // Replays the project's journal (creating journal.db when missing). `clock` stamps the budget
  // events, whose callers pass no time.
  static Result<Studio> open(workspace::Project project, clock::Source clock = clock::now);
  // A reader of the journal's events beside the ledger: handed each event the replay folds in,
  // in id order, with the top-level members the ledger read from its payload (store/flow_payload.hpp).
  using Follower = std::function<void(const journal::StoredEvent& event, const detail::Fields& members)>;
  // The same, handing every event of the replay to `follower` as well, so that whatever else is
  // made from the whole journal at open is made in the ledger's one pass over it.
  static Result<Studio> open(workspace::Project project, clock::Source clock, const Follower& follower);

  Studio(Studio&&) noexcept;
  Studio& operator=(Studio&&) noexcept;
  ~Studio();

  const workspace::Project& project() const { return project_; }
  journal::Journal& journal() { return journal_; }
  const journal::Journal& journal() const { return journal_; }
  // The next five answer from memory as of the last check; `catch_up` brings it up to date.
  const std::optional<plan::Plan>& plan() const;
  const std::optional<plan::Approval>& approval() const;
  // (step id, reason) of every block not lifted.
  const Pairs& blocked() const;
  // Tokens held per task; present exactly while a budget is in force.
  std::optional<std::uint64_t> per_task() const { return per_task_; }
  // The number of "worker.dispatched" events.
  std::uint32_t dispatched() const;

  // Folds in the journal's events that memory does not hold yet (one read).
  Result<void> catch_up() const;
  // The id of the last event folded in.
  std::int64_t seen() const;

  // ---- plan and approval ----

  // Validates and journals the plan; on a plan that no longer fits an explicitly set policy,
  // journals the default policy for its team. The approval is kept.
  Checked<void> set_plan(plan::Plan plan, std::int64_t at);
  // 64 lower-case hex digits; writes nothing.
  Result<std::string> approval_hash() const;
  // Approves the current plan in the name of `by` (trimmed).
  Result<void> approve(std::string_view by, std::int64_t at);
  plan::Gate gate() const;
  // Nothing when the gate is Allowed, else the gate's sentence.
  Result<void> open_gate() const;
  // The usage ledger of the whole journal.
  Result<meters::Ledger> ledger() const;
  // Its totals (meter displays and step rows), kept as the events are folded in; the same failure
  // as `ledger`. Valid until the ledger next changes.
  Result<const meters::Totals*> usage_totals() const;
  // Rebuilds the tokens meter from the limit and the recorded usage, counting each running task
  // and each usage entry without an amount as one per-task amount, and puts the budget in force.
  Result<void> apply_token_budget(std::uint64_t limit, std::uint64_t per_task, std::uint64_t running);

  // ---- token budget ----

  Result<void> set_token_budget(std::uint64_t limit, std::uint64_t per_task);
  Result<void> raise_token_budget(std::uint64_t new_limit);
  std::optional<BudgetStatus> budget_status() const;

  // ---- tasks ----

  // A plan step, behind the gate.
  Result<Dispatch> dispatch(std::string_view stage, std::int64_t at);
  // Any task behind the gate (questions: kind "ask").
  Result<Dispatch> dispatch_task(std::string_view kind, std::string_view subject, std::int64_t at);
  // A task that needs a plan but no approval (coordinator turns).
  Result<Dispatch> dispatch_planning_task(std::string_view kind, std::string_view subject, std::int64_t at);
  // The common start: token hold, task folder, first checkpoint, "worker.dispatched".
  Result<Dispatch> start_task(std::string_view subject, std::string_view kind, std::int64_t at);
  // Ends a task that produced no artifact.
  Result<void> finish_task(std::string_view task, std::string_view kind, std::span<const meters::Entry> usage,
                           std::int64_t at);
  // Promotes tasks/{task}/{relative} as `name`, then ends the task; gives the stored copy's path.
  Result<std::filesystem::path> complete(std::string_view task, std::string_view relative, std::string_view name,
                                         std::span<const meters::Entry> usage, std::int64_t at);
  // Ends a task as failed. `too_long`, when it is an object, is what a step refused for its length
  // needs (the "too_long" of its "worker.failed"), kept whole beside the reason.
  Result<void> fail(std::string_view task, std::string_view reason, std::span<const meters::Entry> usage,
                    std::int64_t at, const json::Value& too_long = json::Value());
  // Ends a task as failed before any model call: no usage, its hold released.
  Result<void> abandon(std::string_view task, std::string_view reason, std::int64_t at);
  // Settles the task's hold with its token usage (the held amount when any amount is missing). A
  // task whose usage has no token entry made no call that could use tokens: its hold is released,
  // as the ledger opened afresh counts it.
  void settle(std::string_view task, std::span<const meters::Entry> usage);
  Result<void> record_usage(std::span<const meters::Entry> usage, std::int64_t at);
  Result<void> record_timing(std::string_view task, std::string_view route, std::string_view model, double secs,
                             std::int64_t at);
  // Marks every task that was dispatched and never ended as failed; gives their ids.
  Result<std::vector<std::string>> recover(std::int64_t at);

  // ---- reports ----

  // (step id, reason) of steps whose latest run failed, ordered by that failure.
  Result<Pairs> failed_stages() const;
  // `failed_stages` as `recover` leaves it: every step task still running counts as failed with
  // the interrupted reason. The view of a ledger that no task runs in now (any project but the
  // open one, whose tasks were recovered when it opened), so that it reads as it will once opened.
  Result<Pairs> failed_stages_after_recovery() const;
  // (step id, "too_long") of the steps of `failed_stages` whose failure carries one, in step id order.
  Result<std::vector<std::pair<std::string, json::Value>>> too_long_failures() const;
  // (step id, "fallback.used" payload) of steps whose latest run used a fallback.
  Result<std::vector<std::pair<std::string, json::Value>>> stand_ins_used() const;
  Result<std::map<std::string, RouteCost>> cost_by_route() const;
  Result<std::vector<ModelTokens>> tokens_by_model() const;
  // The "worker.timing" records in journal order, from the `first`-th on (none past the last): a
  // caller that keeps what it read asks for the ones added since.
  Result<std::vector<Timing>> timings(std::size_t first = 0) const;

  // ---- action policy ----

  // The matrix of the last "policy.set", else the defaults of the plan's team.
  Result<policy::Matrix> policy() const;
  Result<void> set_policy(const policy::Matrix& matrix, std::int64_t at);
  // The "policy.action" payloads still waiting for a decision under `scope`, in ascending action-id
  // order: what `policy::pending` finds in the whole journal.
  Result<std::vector<json::Value>> pending_actions(std::string_view scope) const;
  // Null without a plan, else {"assurance", "counts", "guardrails", "matrix", "pending", "scope_hash"}.
  Result<json::Value> policy_view() const;
  // Nothing when the action may go ahead (an approval is used up), else the refusal.
  Result<void> authorize_action(const policy::Action& action, std::int64_t at);
  // Records a person's decision on actions waiting under the current approval hash.
  Result<void> decide_actions(std::span<const std::string> ids, bool approve, std::string_view by, std::int64_t at);

 private:
  Studio(workspace::Project project, journal::Journal journal, clock::Source clock);

  // `catch_up`, handing each event folded in to `follower` too when there is one.
  Result<void> catch_up(const Follower* follower) const;

  // Appends one event of this ledger and folds it in: straight from `payload` when no other
  // writer's event came before it, else by catching up. A catch-up that fails leaves the event to
  // the next check; only the append's failure is returned. `plan` is a "plan.set"'s plan.
  Result<std::int64_t> record(std::string_view kind, const json::Value& payload, std::int64_t at,
                              const plan::Plan* plan = nullptr);
  // Rebuilds the budget's book from memory, keeping this ledger's open holds.
  Result<void> rebuild_book() const;

  // The checks on memory as it stands, without reading the journal.
  Result<std::string> hash_now() const;
  plan::Gate gate_now(std::string* hash = nullptr) const;
  // Nothing when the gate is Allowed, else its sentence; gives the approval hash.
  Result<std::string> open_gate_now() const;
  Result<policy::Matrix> policy_now() const;
  // The tokens meter of a budget, seeded from the usage of the whole journal.
  Result<reserve::Reservations> token_meter(std::uint64_t limit, std::uint64_t per_task, std::uint64_t running) const;
  // The number of the next task.
  Result<std::uint64_t> next_task_number();
  Result<void> clear_leftover(std::string_view task);
  Result<Dispatch> start_now(std::string_view subject, std::string_view kind, std::int64_t at,
                             const std::string* approval_hash = nullptr);
  Result<void> end_task(std::string_view kind, const json::Value& payload, std::string_view task,
                        std::span<const meters::Entry> usage, std::int64_t at);

  workspace::Project project_;
  journal::Journal journal_;
  clock::Source clock_;
  // What has been folded in from the journal. Checks bring it up to date, the const ones too.
  std::unique_ptr<detail::Replay> memory_;
  // The digests of the files the approval hash covers, kept while the files stay as they were.
  std::unique_ptr<fshash::DigestCache> digests_;
  // The budget's book: replayed, then kept by this ledger's holds and settlements.
  mutable std::optional<std::uint64_t> per_task_;
  mutable reserve::Reservations reservations_;
  // Another writer's events moved the budget since the book was last built.
  mutable bool book_stale_ = false;
  // Ids of this ledger's events not folded in yet.
  mutable std::vector<std::int64_t> own_;
  // The highest "t{n}" in tasks/, looked up at the first start.
  std::optional<std::uint64_t> folder_high_;
};

}  // namespace noxel_core::flow
