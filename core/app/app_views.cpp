// Read-only views that several answers share: a role of the catalog, a project's usage rows and
// the open project's dollar limit.
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "providers/spend.hpp"
#include "util/saturating.hpp"

namespace noxel_core::app {

json::Value App::role_view(const workflows::Role& role) {
  json::Value view = json::Value::object();
  view["role"] = std::string(role.id);
  view["label"] = std::string(role.label);
  view["does"] = std::string(role.description);
  view["side"] = role.checks ? "checking" : "writing";
  return view;
}

namespace {

// Step id to owner role of the ledger's plan: the rows name each step's owner role.
std::map<std::string, std::string> owners_of(const flow::Studio& ledger) {
  std::map<std::string, std::string> owners;
  if (const auto& plan = ledger.plan())
    for (const auto& stage : plan->stages) owners.emplace(stage.id, stage.owner_role);
  return owners;
}

// What is kept of the project in `folder`: a fresh keeper when what is kept is another's.
App::KeptUsage& kept_for(std::optional<App::KeptUsage>& kept, const fs::path& folder) {
  if (!kept || kept->folder != folder) {
    kept.emplace(App::KeptUsage{});
    kept->folder = folder;
  }
  return *kept;
}

}  // namespace

Result<std::vector<usage::Row>> App::usage_rows(const flow::Studio& ledger) {
  usage::Tally fresh;
  return usage_rows(ledger, fresh);
}

Result<std::vector<usage::Row>> App::usage_rows(const flow::Studio& ledger, usage::Tally& kept) {
  // Only the kinds the rows are made from have their payloads read, and only the events the tally
  // has not seen.
  TRY_VOID(kept.catch_up(ledger.journal()));
  return kept.rows(owners_of(ledger));
}

Result<std::string_view> App::usage_rows_text(const flow::Studio& ledger, usage::Tally& kept) {
  TRY_VOID(kept.catch_up(ledger.journal()));
  return std::string_view(kept.rows_text(owners_of(ledger)));
}

Result<std::vector<usage::Row>> App::open_usage_rows() const {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path& folder = studio->project().root();
  return usage_rows(*studio, kept_for(kept_usage, folder).tally);
}

Result<std::string_view> App::open_usage_rows_text() const {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path& folder = studio->project().root();
  usage::Tally& tally = kept_for(kept_usage, folder).tally;
  return usage_rows_text(*studio, tally);
}

Result<std::string_view> App::open_timings_text() const {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path& folder = studio->project().root();
  KeptUsage& kept = kept_for(kept_usage, folder);
  // Only the records after the last one read, unless the ledger's records no longer begin with
  // what was read (another ledger of the folder): then all of them again.
  std::vector<flow::Timing> records = TRY(studio->timings(kept.timings_read > 0 ? kept.timings_read - 1 : 0));
  std::span<const flow::Timing> added(records);
  if (kept.timings_read > 0) {
    if (records.empty() || records.front() != *kept.last_timing) {
      kept.timings_read = 0;
      kept.timing_members.clear();
      kept.timings_text = "{}";
      records = TRY(studio->timings(0));
      added = records;
    } else {
      added = added.subspan(1);
    }
  }
  if (added.empty()) return std::string_view(kept.timings_text);
  for (const flow::Timing& timing : added) {
    // In the byte order of the keys; a later timing of a task replaces its earlier one.
    json::Value row = json::Value::object();
    json::add_member(row, "model", timing.model);
    json::add_member(row, "route", timing.route);
    json::add_member(row, "seconds", timing.secs);
    std::string member;
    json::write_string(member, timing.task);
    member += ':';
    member += json::compact(row);
    kept.timing_members.insert_or_assign(timing.task, std::move(member));
  }
  kept.timings_read += added.size();
  kept.last_timing = added.back();
  std::string& text = kept.timings_text;
  text.assign(1, '{');
  for (const auto& [task, member] : kept.timing_members) {
    if (text.size() > 1) text += ',';
    text += member;
  }
  text += '}';
  return std::string_view(text);
}

Result<json::Value> App::project_limit_view() const {
  if (!studio) return fail(std::string(kNoProject));
  try {
    spend::SharedBook book = spend::project_book(studio->project().root());
    return book.with([](const spend::SpendBook& b) {
      std::uint64_t held = 0;
      for (const auto& [key, amount] : b.held) held = saturating::add(held, amount);
      std::uint64_t used = saturating::add(held, b.spent);
      std::uint64_t available = used > b.cap ? 0 : b.cap - used;
      auto dollars = [](std::uint64_t micro) { return static_cast<double>(micro) / 1'000'000.0; };
      json::Value view = json::Value::object();
      view["cap"] = dollars(b.cap);
      view["spent"] = dollars(b.spent);
      view["held"] = dollars(held);
      view["available"] = dollars(available);
      view["unknown_charges"] = b.unknown_charges;
      view["locked"] = b.unreadable_reason ? json::Value(*b.unreadable_reason) : json::Value(nullptr);
      return view;
    });
  } catch (const std::runtime_error& stopped) {
    // A book lock broken by an earlier failed holder: its name is the answer.
    return fail(stopped.what());
  }
}

}  // namespace noxel_core::app
