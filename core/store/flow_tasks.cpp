// The run ledger: the token budget, task starts and ends, recovery and the reports.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "store/flow.hpp"
#include "store/flow_internal.hpp"
#include "store/flow_replay.hpp"
#include "util/clock.hpp"
#include "util/folder.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

namespace fs = std::filesystem;
using detail::refuse;

// Where usage without a route or a model is counted.
constexpr std::string_view kUnattributed = "unattributed";
constexpr std::string_view kPlanning = "planning";

json::Value object() { return json::Value::object(); }

// Whether `name` is "{task}-{digits}.json": a checkpoint of exactly that task.
bool checkpoint_of(std::string_view name, std::string_view task) {
  // For task "t1", "t1-003.json" leaves "-003" and matches, while "t12-003.json" leaves "2-003"
  // and fails at the dash. This keeps the files of a task whose id merely starts the same.
  if (!name.starts_with(task) || !name.ends_with(".json")) return false;
  name.remove_prefix(task.size());
  name.remove_suffix(5);
  // Two characters are the least that can hold a dash and a digit, so "t1-.json" is not a
  // checkpoint.
  if (name.size() < 2 || name.front() != '-') return false;
  name.remove_prefix(1);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes a task folder and its checkpoint files, reached through the open project folder and
// never through a link; gives the errno of the first failure, or 0.
int remove_task(const fs::path& project, std::string_view task) {
  auto root = folder::Folder::open(project);
  // errno is read straight after the failing call, before another call can change it.
  if (!root) return errno;
  if (!root->remove_tree("tasks/" + std::string(task))) return errno;
  auto checkpoints = root->folder("checkpoints");
  // A project without a checkpoints folder has nothing more to remove, so this counts as success.
  if (!checkpoints) return errno == ENOENT ? 0 : errno;
  auto names = checkpoints->names();
  if (!names) return errno;
  for (const std::string& name : *names) {
    if (!checkpoint_of(name, task)) continue;
    // A file that has gone since the names were listed is already in the wanted state.
    if (!checkpoints->remove(name) && errno != ENOENT) return errno;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- token budget

Result<void> Studio::set_token_budget(std::uint64_t limit, std::uint64_t per_task) {
  // Both ends are allowed: with a limit of 1000, per_task may be 1 or 1000, but 0 and 1001 are
  // refused before the journal is read.
  if (per_task < 1 || per_task > limit) return refuse(say::kPerTask);
  TRY_VOID(catch_up());
  // The new book is built beside the old one and takes its place after the event is recorded. If
  // either step fails, the budget in force stays as it was.
  reserve::Reservations meter = TRY(token_meter(limit, per_task, 0));
  json::Value payload = object();
  payload["limit"] = limit;
  payload["per_task"] = per_task;
  TRY(record("budget.set", payload, clock::stamp(clock_())));
  reservations_ = std::move(meter);
  per_task_ = per_task;
  return {};
}

Result<void> Studio::raise_token_budget(std::uint64_t new_limit) {
  // budget_status catches up with the journal itself, so the limit compared here includes raises
  // written elsewhere.
  const auto status = budget_status();
  if (!status) return refuse(say::kNoBudget);
  // The new limit has to be strictly higher; repeating the current one is refused.
  if (new_limit <= status->limit) return refuse(say::raise_above(status->limit));
  // Works on a copy, so neither a refused raise nor a failed record changes the reservations in
  // use.
  reserve::Reservations raised = reservations_;
  if (auto r = raised.raise_and_resume(kTokens, new_limit); !r) return refuse(reserve::to_string(r.error()));
  json::Value payload = object();
  payload["limit"] = new_limit;
  TRY(record("budget.raised", payload, clock::stamp(clock_())));
  reservations_ = std::move(raised);
  return {};
}

std::optional<BudgetStatus> Studio::budget_status() const {
  (void)catch_up();  // a journal that cannot be read leaves the book as it was
  // An empty result means no budget is in force. The check further down gives the same answer if
  // one of the five figures cannot be had, so a caller does not see a half-filled status.
  if (!per_task_) return std::nullopt;
  auto limit = reservations_.limit(kTokens);
  auto spent = reservations_.spent(kTokens);
  auto available = reservations_.available(kTokens);
  auto paused = reservations_.is_paused(kTokens);
  auto unknown = reservations_.unknown_charges(kTokens);
  if (!limit || !spent || !available || !paused || !unknown) return std::nullopt;
  return BudgetStatus{*limit, *spent, *available, *unknown, *paused};
}

// ---------------------------------------------------------------- starting tasks

Result<Dispatch> Studio::dispatch(std::string_view stage, std::int64_t at) {
  // Starts a plan step, which needs an open approval gate, a step that the plan contains and no
  // block on it. These checks come before start_now, so a refusal here holds no tokens and creates
  // no folder.
  TRY_VOID(catch_up());
  const std::string hash = TRY(open_gate_now());
  const detail::Replay& memory = *memory_;
  if (!memory.plan) return refuse(say::kNoPlan);
  const bool known =
      std::any_of(memory.plan->stages.begin(), memory.plan->stages.end(), [&](const auto& s) { return s.id == stage; });
  if (!known) return refuse(say::no_stage(stage));
  for (const auto& [blocked_stage, reason] : memory.blocked)
    if (blocked_stage == stage) return refuse(say::blocked(stage, reason));
  // Passing the hash on records the same one that the gate returned and spares start_now from
  // computing it again. The kind "stage" is what makes the replay tie the task to its step.
  return start_now(stage, "stage", at, &hash);
}

// Needs the open gate but does not look the subject up among the plan's steps, so it can name
// something else.
Result<Dispatch> Studio::dispatch_task(std::string_view kind, std::string_view subject, std::int64_t at) {
  TRY_VOID(catch_up());
  const std::string hash = TRY(open_gate_now());
  return start_now(subject, kind, at, &hash);
}

// Planning work needs a plan but no approval. Without a hash passed in, start_now computes the
// current one for the event.
Result<Dispatch> Studio::dispatch_planning_task(std::string_view kind, std::string_view subject, std::int64_t at) {
  TRY_VOID(catch_up());
  if (!memory_->plan) return refuse(say::kNoPlan);
  return start_now(subject, kind, at);
}

// Leaves out the gate as well as an early plan check; start_now still refuses when there is no
// plan.
Result<Dispatch> Studio::start_task(std::string_view subject, std::string_view kind, std::int64_t at) {
  TRY_VOID(catch_up());
  return start_now(subject, kind, at);
}

// Picks a number above what the journal names and above the folders found, with one exception.
// With 4 as the journal's highest, a folder t5 is treated as a leftover and 5 is given out,
// whereas a folder t7 leads to 8.
Result<std::uint64_t> Studio::next_task_number() {
  // The folder scan runs once and its result is kept. Tasks started later are covered by the
  // journal's highest number, which is read on each call.
  if (!folder_high_) {
    std::uint64_t highest = 0;
    auto root = folder::Folder::open(project_.root());
    auto tasks = root ? root->folder("tasks") : ::noxel_core::fail(std::move(root.error()));
    auto names = tasks ? tasks->names() : ::noxel_core::fail(std::move(tasks.error()));
    // A folder that cannot be opened or listed counts as holding no tasks, so the journal alone
    // decides the number.
    for (const std::string& name : names.value_or(std::vector<std::string>{}))
      if (auto n = detail::task_number(name)) highest = std::max(highest, *n);
    folder_high_ = highest;
  }
  const std::uint64_t known = memory_->highest_task;
  // At the largest 64-bit number, adding one would wrap around to 0, so the start is refused
  // instead.
  if (known == UINT64_MAX || *folder_high_ == UINT64_MAX) return refuse(say::kNoTaskNumber);
  // The folder right after the journal's highest is an interrupted start's leftover, which
  // clear_leftover removes; a folder further on is kept and numbered past.
  return *folder_high_ > known + 1 ? *folder_high_ + 1 : known + 1;
}

Result<void> Studio::clear_leftover(std::string_view task) {
  auto root = folder::Folder::open(project_.root());
  // Only "does not exist" ends the work early. If the project cannot be opened or the look fails
  // otherwise, remove_task tries and reports the error.
  if (root && !root->look("tasks/" + std::string(task)) && errno == ENOENT) return {};
  // The journal names no task of this number or above, so the folder is what a start left
  // behind when it failed (or the app stopped) between making it and journaling the dispatch.
  if (const int removed = remove_task(project_.root(), task); removed != 0) return refuse(oserror::text(removed));
  return {};
}

// Expects a caller that has caught up. Tokens are held first, then the folder and checkpoint are
// made, and the dispatch is journaled last, so a recorded dispatch has both on disk. A failure
// along the way goes through undo.
Result<Dispatch> Studio::start_now(std::string_view subject, std::string_view kind, std::int64_t at,
                                   const std::string* approval_hash) {
  const std::string task = fmt::format("t{}", TRY(next_task_number()));
  // Holding tokens before touching the disk means that a lack of room leaves nothing to clean up,
  // so these refusals return without undo.
  if (per_task_) {
    if (auto held = reservations_.reserve(kTokens, task, *per_task_); !held) {
      const reserve::Refusal& r = held.error();
      // With 300 tokens available and 500 per task, the refusal carries both numbers so that the
      // person can see the gap.
      if (const auto* room = std::get_if<reserve::Insufficient>(&r)) return refuse(say::no_room(room->available, *per_task_));
      if (std::holds_alternative<reserve::Paused>(r)) return refuse(say::kPaused);
      return refuse(reserve::to_string(r));
    }
  }
  // Set after new_task_dir succeeds, so undo does not delete a folder that this start did not
  // make.
  bool made_folder = false;
  auto undo = [&](std::string failure) -> Result<Dispatch> {
    // The results of the cleanup are ignored so that the first failure is the one reported. A
    // folder left behind is handled by clear_leftover when its number is given out again.
    if (made_folder) (void)remove_task(project_.root(), task);
    if (per_task_) (void)reservations_.release(kTokens, task);
    return refuse(failure);
  };

  // Checked here although some callers have done so, because start_task has not.
  if (!memory_->plan) return undo(std::string(say::kNoPlan));
  auto hash = approval_hash ? Result<std::string>(*approval_hash) : hash_now();
  if (!hash) return undo(hash.error());
  // Has to come before new_task_dir, which would otherwise meet the leftover folder of the same
  // name.
  if (auto cleared = clear_leftover(task); !cleared) return undo(cleared.error());
  auto folder = project_.new_task_dir(task);
  if (!folder) return undo(folder.error());
  made_folder = true;
  auto checkpoint = project_.checkpoint(task);
  if (!checkpoint) return undo(checkpoint.error());

  json::Value payload = object();
  // Folding this member raises the journal's highest task number, which moves the next start on to
  // a new id.
  payload["task"] = task;
  payload["stage"] = std::string(subject);
  payload["kind"] = std::string(kind);
  payload["plan_hash"] = *hash;
  payload["checkpoint"] = checkpoint->first;
  // If the event cannot be written, the task does not exist for the ledger, so its folder,
  // checkpoint and tokens are given back.
  if (auto appended = record("worker.dispatched", payload, at); !appended) return undo(appended.error());
  return Dispatch{task, std::string(subject), *folder, checkpoint->first};
}

// ---------------------------------------------------------------- ending tasks

Result<void> Studio::record_usage(std::span<const meters::Entry> usage, std::int64_t at) {
  // Stops at the first entry that fails; those before it are already in the journal.
  for (const auto& entry : usage) TRY(record("usage", meters::to_payload(entry), at));
  return {};
}

// The usage is journaled before the end. If the app stops in between, the task still counts as
// running and recover can end it. The reservation is settled last, once both are recorded.
Result<void> Studio::end_task(std::string_view kind, const json::Value& payload, std::string_view task,
                              std::span<const meters::Entry> usage, std::int64_t at) {
  TRY_VOID(record_usage(usage, at));
  TRY(record(kind, payload, at));
  settle(task, usage);
  return {};
}

// For tasks that leave no artifact to store; complete handles those that do.
Result<void> Studio::finish_task(std::string_view task, std::string_view kind, std::span<const meters::Entry> usage,
                                 std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["kind"] = std::string(kind);
  return end_task("worker.finished", payload, task, usage, at);
}

Result<fs::path> Studio::complete(std::string_view task, std::string_view relative, std::string_view name,
                                  std::span<const meters::Entry> usage, std::int64_t at) {
  // The result is stored before the end is journaled. If promote fails, nothing is recorded and
  // the task is still running, so the caller can still fail or abandon it.
  fs::path stored = TRY(project_.promote(task, relative, name));
  json::Value payload = object();
  payload["task"] = std::string(task);
  // Records the file name without its folder, made valid UTF-8 because a native name may hold
  // other bytes. A path without a file name gives null.
  payload["artifact"] = stored.has_filename() ? json::Value(text::valid_utf8(stored.filename().native())) : json::Value();
  TRY_VOID(end_task("worker.finished", payload, task, usage, at));
  return stored;
}

Result<void> Studio::fail(std::string_view task, std::string_view reason, std::span<const meters::Entry> usage,
                          std::int64_t at, const json::Value& too_long) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["reason"] = std::string(reason);
  // Anything but an object is left out, which matches the replay's own test when it reads the
  // member back.
  if (too_long.is_object()) payload["too_long"] = too_long;
  return end_task("worker.failed", payload, task, usage, at);
}

// Ends a task as failed without any usage and gives its whole reservation back. recover differs:
// it charges an unknown amount for a task that was cut off.
Result<void> Studio::abandon(std::string_view task, std::string_view reason, std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["reason"] = std::string(reason);
  // Recorded first, so the tokens stay held if the journal refuses the event.
  TRY(record("worker.failed", payload, at));
  if (per_task_) (void)reservations_.release(kTokens, task);
  return {};
}

// Turns a task's hold into a charge. Token entries of 100 and 50 settle at 150; 100 and one
// without a value settle as unknown; no token entry at all releases the hold.
void Studio::settle(std::string_view task, std::span<const meters::Entry> usage) {
  if (!per_task_) return;
  std::optional<double> sum;
  bool missing = false;
  bool any = false;
  for (const auto& entry : usage) {
    if (entry.meter != meters::Meter::Tokens) continue;
    any = true;
    // One entry without a value makes the whole amount unknown, since the sum of the others would
    // be too low.
    if (!entry.value) missing = true;
    else sum = sum.value_or(0) + *entry.value;
  }
  // Usage on other meters alone says nothing about tokens, so the task is treated as having spent
  // none.
  if (!any) {
    (void)reservations_.release(kTokens, task);
    return;
  }
  std::optional<std::uint64_t> actual;
  // The sum has a value at this point: there was at least one token entry and none lacked its
  // amount.
  if (!missing) actual = detail::whole(*sum);
  (void)reservations_.settle(kTokens, task, actual);
}

Result<void> Studio::record_timing(std::string_view task, std::string_view route, std::string_view model, double secs,
                                   std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  // JSON has no form for infinity or NaN, so these are written as null, which the replay reads
  // back as 0 seconds.
  payload["secs"] = std::isfinite(secs) ? json::Value(secs) : json::Value();
  payload["route"] = std::string(route);
  payload["model"] = std::string(model);
  TRY(record("worker.timing", payload, at));
  return {};
}

// Ends the tasks that the journal shows as dispatched but not ended. It has no way to tell a live
// task from a dead one, so it must not run while tasks are still at work.
Result<std::vector<std::string>> Studio::recover(std::int64_t at) {
  TRY_VOID(catch_up());
  std::vector<std::string> running;
  // Copied out by name first, because folding each "worker.failed" removes the task from the list
  // being read.
  for (std::uint32_t task : memory_->running) running.push_back(memory_->names.text(task));
  std::vector<std::string> handled;
  for (const auto& task : running) {
    // One end event clears all dispatches of the same task id, so a repeated id must not be ended
    // twice.
    if (std::find(handled.begin(), handled.end(), task) != handled.end()) continue;
    // The spent tokens cannot be known, so the entry has no value and status Unknown, the pair
    // that the replay accepts as well formed. settle then charges the task as unknown instead of
    // releasing it.
    const meters::Entry interrupted{task, meters::Meter::Tokens, std::nullopt, meters::Status::Unknown, "interrupted"};
    json::Value payload = object();
    payload["task"] = task;
    payload["reason"] = std::string(say::kInterrupted);
    TRY_VOID(end_task("worker.failed", payload, task, std::span(&interrupted, 1), at));
    handled.push_back(task);
  }
  return handled;
}

// ---------------------------------------------------------------- reports

Result<std::vector<std::pair<std::string, json::Value>>> Studio::too_long_failures() const {
  TRY_VOID(catch_up());
  // Ordered by step name, unlike failed_stages, which follows the order of failure.
  return std::vector<std::pair<std::string, json::Value>>(memory_->too_long.begin(), memory_->too_long.end());
}

Result<Pairs> Studio::failed_stages() const {
  TRY_VOID(catch_up());
  return memory_->failed;
}

// Shows what failed_stages would return after recover, without writing to the journal.
Result<Pairs> Studio::failed_stages_after_recovery() const {
  TRY_VOID(catch_up());
  const detail::Replay& memory = *memory_;
  Pairs failed = memory.failed;
  // As the replay folds the "worker.failed" that `recover` journals for each task, in dispatch order.
  for (std::uint32_t task : memory.running) {
    const detail::TaskFacts* known = memory.facts(task);
    // Tasks that ran no plan step add no failure, just as in the replay.
    if (!known || !known->stage) continue;
    const std::string& stage = memory.names.text(known->stage);
    // Removing the older failure first moves the step to the end with its new reason.
    std::erase_if(failed, [&](const auto& f) { return f.first == stage; });
    failed.emplace_back(stage, std::string(say::kInterrupted));
  }
  return failed;
}

Result<std::vector<std::pair<std::string, json::Value>>> Studio::stand_ins_used() const {
  TRY_VOID(catch_up());
  return memory_->stand_ins;
}

Result<std::map<std::string, RouteCost>> Studio::cost_by_route() const {
  TRY_VOID(catch_up());
  const detail::Replay& memory = *memory_;
  // Added up by the kept number of the route's name, in journal order, and named at the end. A
  // route named "unattributed" shares its number with the usage that has no route.
  const std::uint32_t unattributed = memory.names.find(kUnattributed);
  std::unordered_map<std::uint32_t, RouteCost> by_name;
  for (const detail::UsageRow& u : memory.usage) {
    const detail::TaskFacts* facts = memory.facts(u.step);
    // The route is looked up now and not when the usage was recorded, so a task's last route takes
    // all of its usage, including what came before it.
    RouteCost& cost = by_name[facts && facts->route ? facts->route : unattributed];
    if (u.meter == meters::Meter::ApiDollars && u.has_value) {
      cost.api_dollars = cost.api_dollars.value_or(0) + u.value;
    } else if (u.meter == meters::Meter::Tokens) {
      // Two token entries of 100 and one without an amount give tokens 200 and one unknown step.
      // If no entry has an amount, tokens stays empty.
      if (u.has_value) cost.tokens = cost.tokens.value_or(0) + u.value;
      else ++cost.unknown_token_steps;
    }
  }
  std::map<std::string, RouteCost> costs;
  for (auto& [name, cost] : by_name) costs.emplace(name ? memory.names.text(name) : std::string(kUnattributed), cost);
  return costs;
}

Result<std::vector<ModelTokens>> Studio::tokens_by_model() const {
  TRY_VOID(catch_up());
  const detail::Replay& memory = *memory_;
  // Rows found by the kept numbers of their route and model names (texts kept once have one number
  // each), in order of first appearance, and named at the end. Usage without a model counts under
  // the empty route and "planning", found the same way.
  const auto key_of = [](std::uint32_t route, std::uint32_t model) {
    // Packs two 32-bit numbers into one key without overlap: route 3 and model 5 become 3 times
    // 2^32 plus 5. The cast must come before the shift, or the route's bits would be lost.
    return (static_cast<std::uint64_t>(route) << 32) | model;
  };
  // If "planning" was never kept, the lower half of this key is 0. It cannot then meet a known
  // model's key, whose model number is above 0.
  const std::uint64_t planning = key_of(memory.names.find(""), memory.names.find(kPlanning));
  std::vector<std::pair<std::uint64_t, ModelTokens>> found;
  // Holds positions and not pointers, because adding a row can move the others in memory.
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (const detail::UsageRow& u : memory.usage) {
    if (u.meter != meters::Meter::Tokens) continue;
    const detail::TaskFacts* facts = memory.facts(u.step);
    const bool known = facts && facts->model;
    // Uses the route that was named together with the model, as a later event may have changed the
    // task's plain route.
    const std::uint64_t key = known ? key_of(facts->model_route, facts->model) : planning;
    // The next free position is offered for a new key; for a known key the stored position is kept
    // and the offer is ignored.
    auto [slot, fresh] = index.try_emplace(key, found.size());
    if (fresh) {
      ModelTokens row;
      row.route = known ? memory.names.text(facts->model_route) : std::string();
      row.model = known ? memory.names.text(facts->model) : std::string(kPlanning);
      found.emplace_back(key, std::move(row));
    }
    ModelTokens& row = found[slot->second].second;
    if (u.has_value) row.tokens = row.tokens.value_or(0) + u.value;
    else ++row.unknown_token_steps;
  }
  std::vector<ModelTokens> rows;
  rows.reserve(found.size());
  for (auto& [key, row] : found) rows.push_back(std::move(row));
  // Puts the largest token total first, with an unknown total ranked as 0. Equal totals go by
  // model name, and rows equal in both, which may differ by route, keep their order of first
  // appearance.
  std::stable_sort(rows.begin(), rows.end(), [](const ModelTokens& a, const ModelTokens& b) {
    const double ta = a.tokens.value_or(0);
    const double tb = b.tokens.value_or(0);
    if (ta != tb) return ta > tb;
    return a.model < b.model;
  });
  return rows;
}

// A caller that has already read n records can pass n to get just the newer ones; a start past the
// end gives an empty list.
Result<std::vector<Timing>> Studio::timings(std::size_t first) const {
  TRY_VOID(catch_up());
  return memory_->timing_records(first);
}

}  // namespace noxel_core::flow
