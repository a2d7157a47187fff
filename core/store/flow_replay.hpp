// Shared by the run ledger's source files only: what the ledger remembers of its journal.
//
// Every event is folded in once, in id order, into the few facts the ledger's checks and reports
// answer from: the plan, the approval, blocks, the policy and budget events in force, tasks,
// usage, timings, fallbacks and action decisions. A check then reads only the events after the
// last one folded, whoever wrote them, so its cost does not grow with the journal. The facts of
// every task, usage and timing are kept small (texts that events repeat, such as task ids,
// routes and models, are kept once and referred to by number), so a long journal fits in little
// memory; the reports turn them back into their records.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/flow.hpp"
#include "store/flow_payload.hpp"
#include "store/meters.hpp"
#include "store/plan.hpp"
#include "store/policy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::flow::detail {

// The number of a task id "t{n}" (n written without leading zeros, at least 1); none for any other
// text.
std::optional<std::uint64_t> task_number(std::string_view task);

// Texts kept once each and referred to by number; 0 stands for no text at all.
class Names {
 public:
  Names();
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  std::uint32_t id(std::string_view text);
  // The number of a text kept before; 0 when it never was.
  std::uint32_t find(std::string_view text) const;
  const std::string& text(std::uint32_t id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;  // a deque, so the views the index holds stay put
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// What the events of one task said about it, as numbers of names (0: never said).
struct TaskFacts {
  std::uint32_t route = 0;        // the last "route" beside the task
  std::uint32_t model_route = 0;  // the last "route" and "model" together
  std::uint32_t model = 0;
  std::uint32_t stage = 0;        // the plan step it ran, for step tasks
};

// One "usage" event as its members read. A malformed one (the reports still count it) keeps its
// step, value and meter, an unknown meter as a plan window.
struct UsageRow {
  std::uint32_t step = 0;
  std::uint32_t detail = 0;
  meters::Meter meter = meters::Meter::Tokens;
  meters::Status status = meters::Status::Unknown;
  bool has_value = false;
  double value = 0;
};

struct TimingRow {
  std::uint32_t task = 0;
  std::uint32_t route = 0;
  std::uint32_t model = 0;
  double secs = 0;
};

struct Replay {
  // Folds the event after the last one folded. `plan`, when given, is the plan a "plan.set" of this
  // ledger stored, taken as it is instead of read back. Fails only on a "plan.set" whose plan
  // cannot be read; the event is then not folded.
  Result<void> fold(std::int64_t id, std::string_view kind, const Fields& payload, const plan::Plan* plan = nullptr);

  // The matrix in force: the last "policy.set", else the defaults of `for_plan`'s team.
  Result<policy::Matrix> matrix(const plan::Plan& for_plan) const;
  // Whether a budget is in force: one was set, with a per-task amount from 1 to the limit.
  bool budget_in_force() const { return budget_seen && per_task >= 1 && per_task <= limit; }
  // The payloads of the "policy.action" events waiting for a decision under `scope`, in
  // ascending action-id order.
  std::vector<json::Value> pending(std::string_view scope) const;
  // The usage ledger of the whole journal, or the first malformed usage event.
  Result<meters::Ledger> ledger() const;
  // The timing records from the `first`-th on.
  std::vector<Timing> timing_records(std::size_t first = 0) const;
  // The facts of a task; none when no event named it with a route or a step.
  const TaskFacts* facts(std::uint32_t task) const;

  std::int64_t seen = 0;  // the id of the last event folded

  std::optional<plan::Plan> plan;
  std::optional<plan::Approval> approval;
  Pairs blocked;

  std::int64_t policy_revision = 0;                  // id of the last "policy.set", 0 for none
  std::optional<Result<policy::Matrix>> policy_set;  // its matrix, or why it cannot be read
  std::int64_t budget_revision = 0;                  // id of the last "budget.set" or "budget.raised"
  bool budget_seen = false;
  std::uint64_t limit = 0;
  std::uint64_t per_task = 0;

  Names names;
  std::uint32_t dispatched = 0;          // "worker.dispatched" events
  std::uint64_t highest_task = 0;        // the highest n of a task "t{n}" any event names
  std::vector<std::uint32_t> running;    // tasks dispatched and not ended, in dispatch order

  std::vector<UsageRow> usage;             // every "usage" event, in order
  std::optional<std::string> usage_error;  // the first malformed usage event
  meters::Totals usage_totals;             // the usage ledger's totals of the well-formed ones
  // The token total as the usage ledger adds it up, and the token entries without an amount.
  std::optional<double> token_sum;
  std::uint64_t tokens_without_value = 0;

  std::unordered_map<std::uint32_t, TaskFacts> tasks;
  std::vector<TimingRow> timings;
  Pairs failed;                                                 // failed steps, ordered by their failure
  // What the failure of a step in `failed` refused for its length carries ("too_long"), by step.
  std::map<std::string, json::Value, std::less<>> too_long;
  std::vector<std::pair<std::string, json::Value>> stand_ins;   // the latest fallback per step
  std::map<std::string, int, std::less<>> reruns_due;

  std::map<std::string, std::uint64_t, std::less<>> outcomes;  // "policy.action" outcomes counted
  // Actions asked and not yet decided: id, then scope, to the latest asking payload.
  std::map<std::string, std::map<std::string, json::Value, std::less<>>, std::less<>> asked;
  // The last decision on an action: "policy.approved", "policy.consumed" or "policy.rejected".
  std::map<std::string, std::string, std::less<>> decided;
};

// Whether an event of this kind, written by someone else, changes the token budget's book.
bool moves_budget(std::string_view kind);

}  // namespace noxel_core::flow::detail
