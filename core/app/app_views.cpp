// Read-only views that several answers share: a role of the catalog, a project's usage rows and
// the open project's dollar limit.
#include <cstdint>
#include <map>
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

Result<std::vector<usage::Row>> App::open_usage_rows() const {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path& folder = studio->project().root();
  if (!kept_usage || kept_usage->folder != folder) kept_usage = KeptUsage{folder, {}};
  return usage_rows(*studio, kept_usage->tally);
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
