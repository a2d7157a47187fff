// Read-only views that several answers share: a role of the catalog, a project's usage rows and
// the open project's dollar limit.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "providers/spend.hpp"
#include "store/journal.hpp"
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

Result<std::vector<usage::Row>> App::usage_rows(const flow::Studio& ledger) {
  // The rows name each step's owner role.
  std::map<std::string, std::string> owners;
  if (const auto& plan = ledger.plan())
    for (const auto& stage : plan->stages) owners.emplace(stage.id, stage.owner_role);
  // Only the three kinds the rows are made from have their payloads read: the tray line asks for
  // every project's rows each round, and most of a journal is other events.
  const std::vector<journal::Event> events = TRY(ledger.journal().events_since(0, [](std::string_view kind) {
    return kind == "usage" || kind == "worker.dispatched" || kind == "worker.timing";
  }));
  return usage::rows(events, owners);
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
