// Views across every project, archived ones included: the home screen's summaries, the tray's two
// lines, the reliability report, the usage of every project, and the open project's latest
// failure kind. The views across every project read what the sweeps keep (each project's replayed
// ledger, usage tally and reliability history, brought up to date from the events since); nothing
// is written.
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "providers/reliability.hpp"
#include "stage/api_limits.hpp"
#include "stage/workflows.hpp"
#include "store/workspace.hpp"
#include "util/artifact_name.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace {

constexpr std::size_t kBriefChars = 160;
constexpr std::int64_t kDay = 86'400;

// Plan steps with a stored result (matched by artifact name), and failed steps of the plan. Steps
// run only in the open project (`live`); a task any other ledger shows running was cut short by an
// earlier stop of the app and counts as failed, as it will once that project opens and recovers.
std::pair<std::uint64_t, std::uint64_t> done_and_failed(const flow::Studio& ledger, const plan::Plan& plan,
                                                        bool live) {
  std::set<std::string, std::less<>> stored;
  if (auto records = ledger.project().artifacts())
    for (const auto& record : *records)
      if (record.is_object())
        if (auto name = record.find("name"); name != record.end() && name->is_string())
          stored.insert(name->get<std::string>());
  std::uint64_t done = 0;
  std::set<std::string, std::less<>> steps;
  for (const auto& stage : plan.stages) {
    steps.insert(stage.id);
    if (stored.contains(artifact_name(stage.id))) ++done;
  }
  std::uint64_t failed = 0;
  if (auto failures = live ? ledger.failed_stages() : ledger.failed_stages_after_recovery())
    for (const auto& [stage, note] : *failures)
      if (steps.contains(stage)) ++failed;
  return {done, failed};
}

std::string short_brief(std::string_view brief) {
  std::string joined;
  for (auto word : text::split_white_space(brief)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (text::scalar_count(joined) <= kBriefChars) return joined;
  return text::cut(joined, kBriefChars) + "…";
}

// The local midnight of `now`, or midnight UTC when local time cannot be worked out.
std::int64_t start_of_day(std::uint64_t now) {
  const auto utc_midnight = static_cast<std::int64_t>(now - now % kDay);
  const auto at = clock::stamp(now);
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) return utc_midnight;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&local);
  if (midnight < 0) return utc_midnight;
  return static_cast<std::int64_t>(midnight);
}

}  // namespace

json::Value App::projects_overview() const { return sweep().projects_overview(); }

json::Value Sweep::projects_overview() const {
  json::Value out = json::Value::array();
  each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
    json::Value row = json::Value::object();
    row["name"] = name;
    row["brief"] = "";
    row["steps_done"] = 0;
    row["steps_total"] = 0;
    row["steps_failed"] = 0;
    row["approved"] = false;
    row["archived"] = App::archived(root, name);
    auto kept = keep.ledger(folder);
    if (kept) {
      const flow::Studio& ledger = **kept;
      row["brief"] = short_brief(ledger.project().brief().value_or(""));
      if (const auto& plan = ledger.plan()) {
        const auto [done, failed] = done_and_failed(ledger, *plan, open == name);
        row["steps_done"] = done;
        row["steps_failed"] = failed;
        row["steps_total"] = plan->stages.size();
        const auto workflow = workflows::Workflow::of_plan(*plan);
        row["outcome"] = workflow ? json::Value(std::string(reliability::outcome_label(workflow))) : json::Value();
      }
      row["last_at"] = nullptr;
      if (auto last = ledger.journal().last_at(); last && *last) row["last_at"] = **last;
      row["approved"] = ledger.approval().has_value();
    }
    out.push_back(std::move(row));
  });
  return out;
}

std::pair<std::string, std::string> App::menu_bar_lines(std::uint64_t now) const {
  return sweep().menu_bar_lines(now);
}

std::pair<std::string, std::string> Sweep::menu_bar_lines(std::uint64_t now) const {
  const std::int64_t today = start_of_day(now);
  usage::Day day;
  std::size_t waiting = 0;
  // One pass over the kept ledgers: each project's waiting items, and its rows of today from the
  // tally kept beside its ledger, brought up to date from the events since the last round.
  each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
    if (auto items = keep.collect(name, folder)) waiting += items->size();
    auto kept = keep.kept(folder);
    if (!kept || !kept->usage->catch_up(kept->ledger->journal())) return;
    kept->usage->add_since(today, day);
  });
  std::string second = waiting == 0   ? std::string("Nothing is waiting for you")
                       : waiting == 1 ? std::string("1 item is waiting for you")
                                      : fmt::format("{} items are waiting for you", waiting);
  return {usage::today_line(day.without_dollars, day.dollars, day.tokens), std::move(second)};
}

json::Value App::reliability() const { return sweep().reliability(); }

json::Value Sweep::reliability() const {
  std::vector<reliability::Sample> samples;
  each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
    auto kept = keep.kept(folder);
    if (!kept || !kept->ledger->plan()) return;
    const flow::Studio& ledger = *kept->ledger;
    const auto [done, failed] = done_and_failed(ledger, *ledger.plan(), open == name);
    // An unreadable journal counts as no events.
    const reliability::History none;
    const bool read = kept->history->catch_up(ledger.journal()).has_value();
    samples.push_back((read ? *kept->history : none).sample(*ledger.plan(), done, failed));
  });
  json::Value out = json::Value::array();
  for (const auto& row : reliability::report(samples)) out.push_back(reliability::to_value(row));
  return out;
}

json::Value App::usage_everywhere() const { return sweep().usage_everywhere(); }

json::Value Sweep::usage_everywhere() const {
  json::Value projects = json::Value::array();
  json::Value unreadable = json::Value::array();
  each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
    auto kept = keep.kept(folder);
    auto rows = kept ? App::usage_rows(*kept->ledger, *kept->usage) : Result<std::vector<usage::Row>>(fail(kept.error()));
    if (!rows) {
      unreadable.push_back(name);
      return;
    }
    json::Value listed = json::Value::array();
    for (const auto& row : *rows) listed.push_back(usage::to_value(row));
    projects.push_back(json::Value{{"project", name}, {"rows", std::move(listed)}});
  });
  json::Value answer = json::Value::object();
  answer["projects"] = std::move(projects);
  answer["unreadable"] = std::move(unreadable);
  return answer;
}

std::optional<std::string> App::latest_failure_kind() const {
  if (!studio) return std::nullopt;
  auto failures = studio->failed_stages();
  if (!failures || failures->empty()) return std::nullopt;
  const auto kind = api_limits::kind_of(failures->back().second);
  if (!kind) return std::nullopt;
  return std::string(api_limits::text(*kind));
}

}  // namespace noxel_core::app
