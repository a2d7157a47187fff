// The run ledger: the token budget, task starts and ends, recovery and the reports.
#include <algorithm>
#include <system_error>

#include "store/flow.hpp"
#include "store/flow_internal.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

namespace fs = std::filesystem;
using detail::number;
using detail::refuse;
using detail::str;
using detail::str_or_empty;

constexpr std::string_view kTokens = "tokens";
constexpr std::size_t kReasonLimit = 300;

json::Value object() { return json::Value::object(); }

// Whether `name` is "{task}-{digits}.json": a checkpoint of exactly that task.
bool checkpoint_of(std::string_view name, std::string_view task) {
  if (!name.starts_with(task) || !name.ends_with(".json")) return false;
  name.remove_prefix(task.size());
  name.remove_suffix(5);
  if (name.size() < 2 || name.front() != '-') return false;
  name.remove_prefix(1);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes a task folder and its checkpoint files; gives the first system error.
std::error_code remove_task(const fs::path& project, std::string_view task) {
  std::error_code ec;
  fs::remove_all(project / "tasks" / std::string(task), ec);
  if (ec) return ec;
  std::error_code list_ec;
  for (const auto& entry : fs::directory_iterator(project / "checkpoints", list_ec)) {
    if (!checkpoint_of(entry.path().filename().native(), task)) continue;
    fs::remove(entry.path(), ec);
    if (ec) return ec;
  }
  return {};
}

std::string running_task(const json::Value& payload) { return str_or_empty(payload, "task"); }

}  // namespace

// ---------------------------------------------------------------- token budget

Result<void> Studio::set_token_budget(std::uint64_t limit, std::uint64_t per_task) {
  if (per_task < 1 || per_task > limit) return refuse(say::kPerTask);
  auto events = TRY(journal_.events_since(0));
  reserve::Reservations meter = TRY(token_meter(limit, per_task, 0, events));
  json::Value payload = object();
  payload["limit"] = limit;
  payload["per_task"] = per_task;
  TRY(journal_.append("budget.set", payload, static_cast<std::int64_t>(clock_())));
  reservations_ = std::move(meter);
  per_task_ = per_task;
  return {};
}

Result<void> Studio::raise_token_budget(std::uint64_t new_limit) {
  const auto status = budget_status();
  if (!status) return refuse(say::kNoBudget);
  if (new_limit <= status->limit) return refuse(say::raise_above(status->limit));
  reserve::Reservations raised = reservations_;
  if (auto r = raised.raise_and_resume(kTokens, new_limit); !r) return refuse(reserve::to_string(r.error()));
  json::Value payload = object();
  payload["limit"] = new_limit;
  TRY(journal_.append("budget.raised", payload, static_cast<std::int64_t>(clock_())));
  reservations_ = std::move(raised);
  return {};
}

std::optional<BudgetStatus> Studio::budget_status() const {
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
  TRY_VOID(open_gate());
  if (!plan_) return refuse(say::kNoPlan);
  const bool known = std::any_of(plan_->stages.begin(), plan_->stages.end(), [&](const auto& s) { return s.id == stage; });
  if (!known) return refuse(say::no_stage(stage));
  for (const auto& [blocked_stage, reason] : blocked_)
    if (blocked_stage == stage) return refuse(say::blocked(stage, reason));
  return start_task(stage, "stage", at);
}

Result<Dispatch> Studio::dispatch_task(std::string_view kind, std::string_view subject, std::int64_t at) {
  TRY_VOID(open_gate());
  return start_task(subject, kind, at);
}

Result<Dispatch> Studio::dispatch_planning_task(std::string_view kind, std::string_view subject, std::int64_t at) {
  if (!plan_) return refuse(say::kNoPlan);
  return start_task(subject, kind, at);
}

Result<void> Studio::clear_leftover(std::string_view task) {
  const fs::path folder = project_.root() / "tasks" / std::string(task);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  // A folder of the next task id exists only when an earlier start failed (or the app stopped)
  // between making it and journaling the dispatch. It is a leftover unless the journal knows it.
  auto events = TRY(journal_.events_since(0));
  for (const auto& e : events)
    if (e.kind == "worker.dispatched" && str(e.payload, "task") == task) return {};
  if (auto removed = remove_task(project_.root(), task)) return refuse(oserror::text(removed));
  return {};
}

Result<Dispatch> Studio::start_task(std::string_view subject, std::string_view kind, std::int64_t at) {
  const std::string task = "t" + std::to_string(static_cast<std::uint64_t>(dispatched_) + 1);
  if (per_task_) {
    if (auto held = reservations_.reserve(kTokens, task, *per_task_); !held) {
      const reserve::Refusal& r = held.error();
      if (const auto* room = std::get_if<reserve::Insufficient>(&r)) return refuse(say::no_room(room->available, *per_task_));
      if (std::holds_alternative<reserve::Paused>(r)) return refuse(say::kPaused);
      return refuse(reserve::to_string(r));
    }
  }
  bool made_folder = false;
  auto undo = [&](std::string failure) -> Result<Dispatch> {
    if (made_folder) (void)remove_task(project_.root(), task);
    if (per_task_) (void)reservations_.release(kTokens, task);
    return refuse(failure);
  };

  if (!plan_) return undo(std::string(say::kNoPlan));
  auto hash = approval_hash();
  if (!hash) return undo(hash.error());
  if (auto cleared = clear_leftover(task); !cleared) return undo(cleared.error());
  auto folder = project_.new_task_dir(task);
  if (!folder) return undo(folder.error());
  made_folder = true;
  auto checkpoint = project_.checkpoint(task);
  if (!checkpoint) return undo(checkpoint.error());

  json::Value payload = object();
  payload["task"] = task;
  payload["stage"] = std::string(subject);
  payload["kind"] = std::string(kind);
  payload["plan_hash"] = *hash;
  payload["checkpoint"] = checkpoint->first;
  if (auto appended = journal_.append("worker.dispatched", payload, at); !appended) return undo(appended.error());

  ++dispatched_;
  return Dispatch{task, std::string(subject), *folder, checkpoint->first};
}

// ---------------------------------------------------------------- ending tasks

Result<void> Studio::record_usage(std::span<const meters::Entry> usage, std::int64_t at) {
  for (const auto& entry : usage) TRY(meters::record(journal_, entry, at));
  return {};
}

Result<void> Studio::end_task(std::string_view kind, const json::Value& payload, std::string_view task,
                              std::span<const meters::Entry> usage, std::int64_t at) {
  TRY_VOID(record_usage(usage, at));
  TRY(journal_.append(kind, payload, at));
  settle(task, usage);
  return {};
}

Result<void> Studio::finish_task(std::string_view task, std::string_view kind, std::span<const meters::Entry> usage,
                                 std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["kind"] = std::string(kind);
  return end_task("worker.finished", payload, task, usage, at);
}

Result<fs::path> Studio::complete(std::string_view task, std::string_view relative, std::string_view name,
                                  std::span<const meters::Entry> usage, std::int64_t at) {
  fs::path stored = TRY(project_.promote(task, relative, name));
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["artifact"] = stored.has_filename() ? json::Value(text::valid_utf8(stored.filename().native())) : json::Value();
  TRY_VOID(end_task("worker.finished", payload, task, usage, at));
  return stored;
}

Result<void> Studio::fail(std::string_view task, std::string_view reason, std::span<const meters::Entry> usage,
                          std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["reason"] = std::string(reason);
  return end_task("worker.failed", payload, task, usage, at);
}

Result<void> Studio::abandon(std::string_view task, std::string_view reason, std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["reason"] = std::string(reason);
  TRY(journal_.append("worker.failed", payload, at));
  if (per_task_) (void)reservations_.release(kTokens, task);
  return {};
}

void Studio::settle(std::string_view task, std::span<const meters::Entry> usage) {
  if (!per_task_) return;
  std::optional<double> sum;
  bool missing = false;
  bool any = false;
  for (const auto& entry : usage) {
    if (entry.meter != meters::Meter::Tokens) continue;
    any = true;
    if (!entry.value) missing = true;
    else sum = sum.value_or(0) + *entry.value;
  }
  std::optional<std::uint64_t> actual;
  if (any && !missing) actual = detail::whole(*sum);
  (void)reservations_.settle(kTokens, task, actual);
}

Result<void> Studio::record_timing(std::string_view task, std::string_view route, std::string_view model, double secs,
                                   std::int64_t at) {
  json::Value payload = object();
  payload["task"] = std::string(task);
  payload["secs"] = std::isfinite(secs) ? json::Value(secs) : json::Value();
  payload["route"] = std::string(route);
  payload["model"] = std::string(model);
  TRY(journal_.append("worker.timing", payload, at));
  return {};
}

Result<std::vector<std::string>> Studio::recover(std::int64_t at) {
  auto events = TRY(journal_.events_since(0));
  std::vector<std::string> running;
  for (const auto& e : events) {
    if (e.kind == "worker.dispatched") {
      running.push_back(running_task(e.payload));
    } else if (e.kind == "worker.finished" || e.kind == "worker.failed") {
      std::erase(running, running_task(e.payload));
    }
  }
  std::vector<std::string> handled;
  for (const auto& task : running) {
    if (std::find(handled.begin(), handled.end(), task) != handled.end()) continue;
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

Result<Pairs> Studio::failed_stages() const {
  auto events = TRY(journal_.events_since(0));
  std::map<std::string, std::string> stage_of;
  Pairs failed;
  for (const auto& e : events) {
    const json::Value& p = e.payload;
    const std::string task = str_or_empty(p, "task");
    if (e.kind == "worker.dispatched") {
      auto stage = str(p, "stage");
      if (str(p, "kind") == "stage" && stage) stage_of[task] = std::string(*stage);
      continue;
    }
    if (e.kind != "worker.finished" && e.kind != "worker.failed") continue;
    auto mapped = stage_of.find(task);
    if (mapped == stage_of.end()) continue;
    const std::string& stage = mapped->second;
    std::erase_if(failed, [&](const auto& f) { return f.first == stage; });
    if (e.kind == "worker.failed")
      failed.emplace_back(stage, text::cut(str(p, "reason").value_or(say::kDidNotFinish), kReasonLimit));
  }
  return failed;
}

Result<std::vector<std::pair<std::string, json::Value>>> Studio::stand_ins_used() const {
  auto events = TRY(journal_.events_since(0));
  std::vector<std::pair<std::string, json::Value>> used;
  std::map<std::string, int> reruns_due;
  for (const auto& e : events) {
    if (e.kind != "fallback.used" && e.kind != "worker.dispatched") continue;
    const std::string stage = str_or_empty(e.payload, "stage");
    if (e.kind == "fallback.used") {
      std::erase_if(used, [&](const auto& u) { return u.first == stage; });
      used.emplace_back(stage, e.payload);
      ++reruns_due[stage];
    } else if (reruns_due[stage] > 0) {
      --reruns_due[stage];
    } else {
      std::erase_if(used, [&](const auto& u) { return u.first == stage; });
    }
  }
  return used;
}

Result<std::map<std::string, RouteCost>> Studio::cost_by_route() const {
  auto events = TRY(journal_.events_since(0));
  std::map<std::string, std::string> route_of;
  for (const auto& e : events) {
    auto task = str(e.payload, "task");
    auto route = str(e.payload, "route");
    if (task && route) route_of[std::string(*task)] = std::string(*route);
  }
  std::map<std::string, RouteCost> costs;
  for (const auto& e : events) {
    if (e.kind != "usage") continue;
    auto found = route_of.find(str_or_empty(e.payload, "step"));
    RouteCost& cost = costs[found == route_of.end() ? std::string("unattributed") : found->second];
    const auto meter = str(e.payload, "meter");
    const auto value = number(e.payload, "value");
    if (meter == "api_dollars" && value) {
      cost.api_dollars = cost.api_dollars.value_or(0) + *value;
    } else if (meter == "tokens") {
      if (value) cost.tokens = cost.tokens.value_or(0) + *value;
      else ++cost.unknown_token_steps;
    }
  }
  return costs;
}

Result<std::vector<ModelTokens>> Studio::tokens_by_model() const {
  auto events = TRY(journal_.events_since(0));
  std::map<std::string, std::pair<std::string, std::string>> model_of;
  for (const auto& e : events) {
    auto task = str(e.payload, "task");
    auto route = str(e.payload, "route");
    auto model = str(e.payload, "model");
    if (task && route && model) model_of[std::string(*task)] = {std::string(*route), std::string(*model)};
  }
  std::vector<ModelTokens> rows;
  for (const auto& e : events) {
    if (e.kind != "usage" || str(e.payload, "meter") != "tokens") continue;
    auto found = model_of.find(str_or_empty(e.payload, "step"));
    const auto [route, model] =
        found == model_of.end() ? std::pair<std::string, std::string>{"", "planning"} : found->second;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.route == route && r.model == model; });
    if (row == rows.end()) row = rows.insert(rows.end(), ModelTokens{route, model, std::nullopt, 0});
    if (auto value = number(e.payload, "value")) row->tokens = row->tokens.value_or(0) + *value;
    else ++row->unknown_token_steps;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ModelTokens& a, const ModelTokens& b) {
    const double ta = a.tokens.value_or(0);
    const double tb = b.tokens.value_or(0);
    if (ta != tb) return ta > tb;
    return a.model < b.model;
  });
  return rows;
}

Result<std::vector<Timing>> Studio::timings() const {
  auto events = TRY(journal_.events_since(0));
  std::vector<Timing> out;
  for (const auto& e : events) {
    if (e.kind != "worker.timing") continue;
    out.push_back(Timing{str_or_empty(e.payload, "task"), str_or_empty(e.payload, "route"),
                         str_or_empty(e.payload, "model"), number(e.payload, "secs").value_or(0)});
  }
  return out;
}

}  // namespace noxel_core::flow
