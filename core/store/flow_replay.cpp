/*
 * Turns journal events into the state that the ledger's checks and reports read. Replay::fold
 * takes one event at a time, in id order, and updates the facts for that kind; Names gives
 * repeated texts a number, which the task, usage and timing rows store in place of the text. The
 * const methods afterwards build matrices, ledgers and timing records from those facts without
 * touching the journal. Values that cannot be read are mostly kept as an error or a default, so
 * that one bad event does not stop the replay; an unreadable plan does stop it.
 */
#include "store/flow_replay.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "store/flow_internal.hpp"
#include "util/text.hpp"

namespace noxel_core::flow::detail {

namespace {

// Bounds the failure reason kept in memory; the journal's own event keeps the full text.
constexpr std::size_t kReasonLimit = 300;

// A well-formed usage event as its entry, by the usage ledger's own rules; none when malformed.
std::optional<meters::Entry> usage_entry(const Fields& p) {
  if (!p.is_object()) return std::nullopt;
  auto meter_text = p.str(Key::Meter);
  if (!meter_text) return std::nullopt;
  auto meter = meters::meter_named(*meter_text);
  auto status_text = p.str(Key::Status);
  if (!meter || !status_text) return std::nullopt;
  auto status = meters::status_named(*status_text);
  // The member has to be present even when it holds no number, so an absent value and a null one
  // are told apart.
  if (!status || !p.has(Key::Value)) return std::nullopt;
  meters::Entry e;
  e.meter = *meter;
  e.status = *status;
  // A value and a known status go together. A number with status Unknown is malformed, and so is a
  // null with any other status.
  if (auto value = p.number(Key::Value)) {
    if (e.status == meters::Status::Unknown) return std::nullopt;
    e.value = *value;
  } else if (e.status != meters::Status::Unknown) {
    return std::nullopt;
  }
  auto step = p.str(Key::Step);
  auto detail = p.str(Key::Detail);
  if (!step || !detail) return std::nullopt;
  e.step = *step;
  e.detail = *detail;
  return e;
}

// Takes the maximum, so the order of events does not matter, and skips texts that are not task
// ids, such as a usage step with another name.
void note_task(std::uint64_t& highest, std::optional<std::string_view> task) {
  if (!task) return;
  if (auto n = task_number(*task)) highest = std::max(highest, *n);
}

}  // namespace

std::optional<std::uint64_t> task_number(std::string_view task) {
  // "t7" gives 7, while "t", "t0" and "t07" give none, so a number has one spelling.
  if (task.size() < 2 || task.front() != 't' || task[1] == '0') return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(task.data() + 1, task.data() + task.size(), n);
  // Trailing characters, as in "t7x", and numbers too large for 64 bits are refused here.
  if (r.ec != std::errc() || r.ptr != task.data() + task.size()) return std::nullopt;
  return n;
}

// Takes slot 0 for "no text" without entering it in the index. An empty text passed to id
// therefore gets a number of its own, different from 0.
Names::Names() { texts_.emplace_back(); }

std::uint32_t Names::id(std::string_view text) {
  if (auto it = index_.find(text); it != index_.end()) return it->second;
  const auto n = static_cast<std::uint32_t>(texts_.size());
  // The index key must view the kept copy, as the caller's text may be gone after the call.
  const std::string& kept = texts_.emplace_back(text);
  index_.emplace(std::string_view(kept), n);
  return n;
}

std::uint32_t Names::find(std::string_view text) const {
  auto it = index_.find(text);
  return it == index_.end() ? 0 : it->second;
}

// A kind that sets the limit, or that holds, frees or charges tokens, has to be listed here.
bool moves_budget(std::string_view kind) {
  return kind == "budget.set" || kind == "budget.raised" || kind == "worker.dispatched" ||
         kind == "worker.finished" || kind == "worker.failed" || kind == "usage";
}

// The event's id is stored in `seen` last, so a plan that cannot be read leaves the event to be
// folded again. The task and route facts above it may then be applied twice, which gives the same
// result.
Result<void> Replay::fold(std::int64_t id, std::string_view kind, const Fields& p, const plan::Plan* stored_plan) {
  const auto task_member = p.str(Key::Task);
  const std::string_view task = task_member.value_or("");

  // Facts any event may carry about a task.
  note_task(highest_task, task_member);
  if (task_member) {
    if (auto route = p.str(Key::Route)) {
      TaskFacts& facts = tasks[names.id(task)];
      facts.route = names.id(*route);
      // A model counts only beside a route. A later event with a route alone changes `route` and
      // leaves the earlier model and its route paired.
      if (auto model = p.str(Key::Model)) {
        facts.model_route = facts.route;
        facts.model = names.id(*model);
      }
    }
  }

  if (kind == "plan.set") {
    if (stored_plan) {
      plan = *stored_plan;
    } else {
      auto read = plan::read(p.tree(Key::Plan));
      if (!read) return refuse(say::plan_set(id, read.error()));
      plan = std::move(*read);
    }
  } else if (kind == "plan.approved") {
    approval = plan::Approval{p.str_or_empty(Key::Hash), p.str_or_empty(Key::By)};
  } else if (kind == "stage.blocked") {
    blocked.emplace_back(p.str_or_empty(Key::Stage), p.str_or_empty(Key::Reason));
  } else if (kind == "stage.unblocked") {
    if (auto stage = p.str(Key::Stage)) std::erase_if(blocked, [&](const auto& b) { return b.first == *stage; });
  } else if (kind == "policy.set") {
    policy_revision = id;
    // The error is stored, not returned, so later events are still folded and matrix() can report
    // it.
    if (!p.is_object() || !p.has(Key::Matrix))
      policy_set = Result<policy::Matrix>(noxel_core::fail(json::missing_field("matrix")));
    else
      policy_set = policy::read_matrix(p.tree(Key::Matrix));
  } else if (kind == "budget.set") {
    budget_revision = id;
    // An unreadable amount becomes 0, which budget_in_force then treats as no budget.
    limit = p.count(Key::Limit).value_or(0);
    per_task = p.count(Key::PerTask).value_or(0);
    budget_seen = true;
  } else if (kind == "budget.raised") {
    budget_revision = id;
    // A raise before any budget changes the revision but not the limit.
    if (budget_seen)
      if (auto raised = p.count(Key::Limit)) limit = *raised;
  } else if (kind == "worker.dispatched") {
    ++dispatched;
    const std::uint32_t number = names.id(task);
    running.push_back(number);
    const auto stage = p.str(Key::Stage);
    // Other kinds get no step here, so their failures do not mark a plan step as failed.
    if (p.str(Key::Kind) == "stage" && stage) tasks[number].stage = names.id(*stage);
    // A new run of a step uses up a fallback re-run due, or clears the step's stand-in.
    const std::string_view stage_text = stage.value_or("");
    if (auto due = reruns_due.find(stage_text); due != reruns_due.end() && due->second > 0)
      --due->second;
    else
      std::erase_if(stand_ins, [&](const auto& u) { return u.first == stage_text; });
  } else if (kind == "worker.finished" || kind == "worker.failed") {
    // Looks up without adding, so the end of an unknown task creates no name.
    const std::uint32_t number = names.find(task);
    if (number != 0) std::erase(running, number);
    const TaskFacts* known = facts(number);
    if (known && known->stage) {
      const std::string& stage = names.text(known->stage);
      // Success clears the step's failure; a new failure replaces it and moves to the end, which
      // keeps one entry per step in order of the latest failure.
      std::erase_if(failed, [&](const auto& f) { return f.first == stage; });
      if (auto kept = too_long.find(stage); kept != too_long.end()) too_long.erase(kept);
      if (kind == "worker.failed") {
        failed.emplace_back(stage, text::cut(p.str(Key::Reason).value_or(say::kDidNotFinish), kReasonLimit));
        if (json::Value advice = p.tree(Key::TooLong); advice.is_object()) too_long.emplace(stage, std::move(advice));
      }
    }
  } else if (kind == "worker.timing") {
    timings.push_back(TimingRow{names.id(task), names.id(p.str(Key::Route).value_or("")),
                                names.id(p.str(Key::Model).value_or("")), p.number(Key::Secs).value_or(0)});
  } else if (kind == "fallback.used") {
    const std::string stage = p.str_or_empty(Key::Stage);
    std::erase_if(stand_ins, [&](const auto& u) { return u.first == stage; });
    stand_ins.emplace_back(stage, p.whole());
    ++reruns_due[stage];
  } else if (kind == "usage") {
    note_task(highest_task, p.str(Key::Step));
    std::optional<meters::Entry> entry = usage_entry(p);
    if (!entry) {
      // What the usage ledger itself makes of it, with its own sentence when it refuses it.
      const std::vector<journal::Event> one{journal::Event{id, std::string(kind), p.whole(), 0}};
      if (auto read = meters::Ledger::from_events(one); read && read->entries.size() == 1) {
        entry = std::move(read->entries.front());
      } else if (!read && !usage_error) {
        usage_error = read.error();
      }
    }
    UsageRow row;
    if (entry) {
      usage_totals.add(*entry);
      // The sum stays empty until an amount arrives, so "no amount known" differs from a total of
      // 0.
      if (entry->meter == meters::Meter::Tokens) {
        if (entry->value)
          token_sum = token_sum.value_or(0.0) + *entry->value;
        else
          ++tokens_without_value;
      }
      row.step = names.id(entry->step);
      row.detail = names.id(entry->detail);
      row.meter = entry->meter;
      row.status = entry->status;
      row.has_value = entry->value.has_value();
      row.value = entry->value.value_or(0);
    } else {
      // Reports still count a malformed event by its step, meter and value.
      row.step = names.id(p.str(Key::Step).value_or(""));
      const auto meter = p.str(Key::Meter);
      row.meter = meter == "tokens"        ? meters::Meter::Tokens
                  : meter == "api_dollars" ? meters::Meter::ApiDollars
                                           : meters::Meter::PlanWindow;
      const auto value = p.number(Key::Value);
      row.has_value = value.has_value();
      row.value = value.value_or(0);
    }
    usage.push_back(row);
  } else if (kind == "policy.action") {
    const auto outcome = p.str(Key::Outcome);
    if (outcome) {
      if (auto counted = outcomes.find(*outcome); counted != outcomes.end())
        ++counted->second;
      else
        outcomes.emplace(std::string(*outcome), 1);
    }
    auto action = p.str(Key::Id);
    auto scope = p.str(Key::Scope);
    // Asking again under the same scope replaces the payload, so the latest one is shown.
    if (action && scope && outcome == "asked")
      asked[std::string(*action)].insert_or_assign(std::string(*scope), p.whole());
  } else if (kind == "policy.approved" || kind == "policy.rejected" || kind == "policy.consumed") {
    if (auto action = p.str(Key::Id)) {
      // A decision ends the question under all scopes at once, and the last decision overwrites
      // the one before.
      if (auto it = asked.find(*action); it != asked.end()) asked.erase(it);
      if (auto it = decided.find(*action); it != decided.end())
        it->second = kind;
      else
        decided.emplace(std::string(*action), std::string(kind));
    }
  }
  seen = id;
  return {};
}

Result<policy::Matrix> Replay::matrix(const plan::Plan& for_plan) const {
  if (!policy_set) return policy::defaults(for_plan);
  return *policy_set;
}

std::vector<json::Value> Replay::pending(std::string_view scope) const {
  std::vector<json::Value> out;
  for (const auto& [id, by_scope] : asked)
    if (auto it = by_scope.find(scope); it != by_scope.end()) out.push_back(it->second);
  return out;
}

Result<meters::Ledger> Replay::ledger() const {
  if (usage_error) return noxel_core::fail(*usage_error);
  meters::Ledger ledger;
  ledger.entries.reserve(usage.size());
  for (const UsageRow& row : usage)
    ledger.entries.push_back(meters::Entry{names.text(row.step), row.meter,
                                           row.has_value ? std::optional(row.value) : std::nullopt, row.status,
                                           names.text(row.detail)});
  return ledger;
}

std::vector<Timing> Replay::timing_records(std::size_t first) const {
  std::vector<Timing> out;
  // Also protects the subtraction and subspan below, neither of which is valid past the end.
  if (first >= timings.size()) return out;
  out.reserve(timings.size() - first);
  for (const TimingRow& row : std::span(timings).subspan(first))
    out.push_back(Timing{names.text(row.task), names.text(row.route), names.text(row.model), row.secs});
  return out;
}

const TaskFacts* Replay::facts(std::uint32_t task) const {
  if (task == 0) return nullptr;
  auto it = tasks.find(task);
  return it == tasks.end() ? nullptr : &it->second;
}

}  // namespace noxel_core::flow::detail
