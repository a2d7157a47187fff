// Views across every project, archived ones included: the home screen's summaries, the tray's two
// lines, the reliability report, the usage of every project, and the open project's latest
// failure kind. The views across every project read what the sweeps keep: a project's summary
// while its inputs look as they did when it was made, otherwise its replayed ledger, usage tally
// and reliability history, brought up to date from the events since. Nothing is written.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <span>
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

// The project's line in the project list beyond its name and archived state, from its ledger.
json::Value overview_of(const flow::Studio& ledger, bool live) {
  json::Value row = json::Value::object();
  row["brief"] = short_brief(ledger.project().brief().value_or(""));
  row["steps_done"] = 0;
  row["steps_total"] = 0;
  row["steps_failed"] = 0;
  if (const auto& plan = ledger.plan()) {
    const auto [done, failed] = done_and_failed(ledger, *plan, live);
    row["steps_done"] = done;
    row["steps_failed"] = failed;
    row["steps_total"] = plan->stages.size();
    const auto workflow = workflows::Workflow::of_plan(*plan);
    row["outcome"] = workflow ? json::Value(std::string(reliability::outcome_label(workflow))) : json::Value();
  }
  row["last_at"] = nullptr;
  if (auto last = ledger.journal().last_at(); last && *last) row["last_at"] = **last;
  row["approved"] = ledger.approval().has_value();
  return row;
}

// The project's share of the reliability report (none for a project without a plan); its history
// brought up to date first, an unreadable journal counting as no events.
std::optional<reliability::Sample> sample_of(const flow::Studio& ledger, reliability::History& history, bool live) {
  if (!ledger.plan()) return std::nullopt;
  const auto [done, failed] = done_and_failed(ledger, *ledger.plan(), live);
  const reliability::History none;
  const bool read = history.catch_up(ledger.journal()).has_value();
  return (read ? history : none).sample(*ledger.plan(), done, failed);
}

// The tray's recent usage of a project kept in its summary: {"since", "rows": [[at, dollars or
// null, tokens or null], …]}, the rows whose `at` is at or after `since`, in row order. `since` is
// the day before the local day the summary was made on, so that a start on the next day (or in a
// time zone a little further west) still finds every row of its day there.
json::Value recent_usage(std::span<const usage::Row> rows, std::int64_t since) {
  json::Value kept = json::Value::array();
  for (const usage::Row& row : rows) {
    if (static_cast<std::int64_t>(row.at) < since) continue;
    kept.push_back(json::Value::array({row.at, row.dollars ? json::Value(*row.dollars) : json::Value(),
                                       row.tokens ? json::Value(*row.tokens) : json::Value()}));
  }
  return json::Value{{"since", since}, {"rows", std::move(kept)}};
}

// Adds the rows of `recent` from `start` on to `day`, as `usage::Tally::add_since` adds them;
// false (and nothing added) when the rows kept may not hold every row of that day, or do not read.
bool add_recent(const json::Value& recent, std::int64_t start, usage::Day& day) {
  if (!recent.is_object() || !recent.contains("since") || !recent.contains("rows")) return false;
  const json::Value& since = recent["since"];
  const json::Value& rows = recent["rows"];
  if (!since.is_number_integer() || since.get<std::int64_t>() > start || !rows.is_array()) return false;
  const bool readable = std::ranges::all_of(rows, [](const json::Value& row) {
    return row.is_array() && row.size() == 3 && row[0].is_number_unsigned() &&
           (row[1].is_null() || row[1].is_number()) && (row[2].is_null() || row[2].is_number());
  });
  if (!readable) return false;
  // Row by row into the day, in the order the tally adds them: sums of money come out the same.
  for (const json::Value& row : rows) {
    if (static_cast<std::int64_t>(row[0].get<std::uint64_t>()) < start) continue;
    if (row[1].is_number())
      day.dollars += row[1].get<double>();
    else
      ++day.without_dollars;
    if (row[2].is_number()) day.tokens += row[2].get<double>();
  }
  return true;
}

}  // namespace

Result<inbox_summary::Views> Sweep::summary_views(const decision_inbox::Cache::Kept& kept, std::int64_t made_ns) {
  const flow::Studio& ledger = *kept.ledger;
  inbox_summary::Views views;
  views.values["overview"] = overview_of(ledger, false);
  const auto sample = sample_of(ledger, *kept.history, false);
  views.values["reliability"] = sample ? reliability::to_value(*sample) : json::Value();
  const std::vector<usage::Row> rows = TRY(App::usage_rows(ledger, *kept.usage));
  const auto made = static_cast<std::uint64_t>(std::max<std::int64_t>(made_ns / 1'000'000'000, 0));
  views.values["recent_usage"] = recent_usage(rows, start_of_day(made) - kDay);
  views.texts["usage_rows"] = std::string(TRY(App::usage_rows_text(ledger, *kept.usage)));
  return views;
}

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
    // The open project's steps may be running: its line is made from its ledger.
    if (auto summarised = open == name ? std::nullopt : keep.summarised("overview", folder);
        summarised && summarised->is_object()) {
      for (auto& [key, value] : summarised->items()) row[key] = std::move(value);
    } else if (auto kept = keep.ledger(folder)) {
      json::Value made = overview_of(**kept, open == name);
      for (auto& [key, value] : made.items()) row[key] = std::move(value);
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
    if (auto recent = keep.summarised("recent_usage", folder); recent && add_recent(*recent, today, day)) return;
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
    if (auto summarised = open == name ? std::nullopt : keep.summarised("reliability", folder)) {
      if (summarised->is_null()) return;
      if (auto sample = reliability::read_sample(*summarised)) {
        samples.push_back(std::move(*sample));
        return;
      }
    }
    auto kept = keep.kept(folder);
    if (!kept) return;
    if (auto sample = sample_of(*kept->ledger, *kept->history, open == name)) samples.push_back(std::move(*sample));
  });
  json::Value out = json::Value::array();
  for (const auto& row : reliability::report(samples)) out.push_back(reliability::to_value(row));
  return out;
}

json::Value App::usage_everywhere() const { return sweep().usage_everywhere(); }

json::Value Sweep::usage_everywhere() const {
  json::Value projects = json::Value::array();
  json::Value unreadable = json::Value::array();
  // Each project's rows as written text, carried into the answer: a long history costs a copy of
  // its bytes.
  each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
    if (auto text = keep.summarised_text("usage_rows", folder)) {
      projects.push_back(json::Value{{"project", name}, {"rows", json::prewritten(*text)}});
      return;
    }
    auto kept = keep.kept(folder);
    auto rows = kept ? App::usage_rows_text(*kept->ledger, *kept->usage) : Result<std::string_view>(fail(kept.error()));
    if (!rows) {
      unreadable.push_back(name);
      return;
    }
    projects.push_back(json::Value{{"project", name}, {"rows", json::prewritten(*rows)}});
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
