// The OpenRouter model catalog with its background refresh, the day's free allowance, the plan's
// cost estimate and the application-wide spending books.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "providers/apiconfig.hpp"
#include "providers/catalog.hpp"
#include "providers/estimate.hpp"
#include "providers/openrouter_limits.hpp"
#include "providers/spend.hpp"
#include "shell/commands/network.hpp"
#include "shell/commands/network_internal.hpp"
#include "shell/routes.hpp"
#include "store/provider.hpp"
#include "util/hosts.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace catalog_ns = noxel_core::catalog;
namespace spend = noxel_core::spend;
using noxel_core::Result;

// Serves the model catalog, the free allowance, the plan's cost estimate and the spending books.
// The catalog comes from a saved file when there is one; an old file is still returned at once
// while a detached thread fetches a newer one. This flag keeps that to one refresh at a time:
// catalog sets it with an exchange and the thread clears it when done. Estimates take the app
// lock, but the network is asked outside it. Raising a cap changes a book first and then lifts the
// hold which that cap had caused.
std::atomic<bool> CATALOG_REFRESHING{false};

namespace {

// Compared strictly against the age: a catalog aged exactly 86'400 still counts as fresh, and
// 86'401 starts a refresh.
constexpr std::uint64_t kCatalogMaxAge = 86'400;

// True as soon as one configured route does not count in tokens. With no routes the answer is
// false, and spend_status then reports no dollar book.
bool any_dollar_route(const fs::path& dir) {
  for (const auto& [route, settings] : api_config(dir)) {
    if (!settings.counts_tokens) return true;
  }
  return false;
}

// Folder and services are taken by value and moved into the thread, because it is detached and may
// outlive the caller. An exception leaving a thread would end the program, so everything is
// caught. The flag is cleared after the catch, so a failed refresh does not block the next one.
void refresh_catalog_in_background(fs::path dir, NetworkServices services) {
  std::thread([dir = std::move(dir), services = std::move(services)] {
    try {
      if (auto fetched = fetch_catalog(services.now(), services)) (void)catalog_ns::store(dir, *fetched);
    } catch (...) {
      // Nothing is reported; the next caller reads whatever file is there.
    }
    CATALOG_REFRESHING.store(false);
  }).detach();
}

}  // namespace

// Tries the lists in order and returns the first that yields at least one model. A failed request,
// a status other than 200, broken JSON or an empty list just moves on to the next. The result is
// stamped with the time passed in, not the time of the answer.
std::optional<catalog_ns::Saved> fetch_catalog(std::uint64_t now, const NetworkServices& services) {
  auto client = services.openrouter_client();
  const std::string base = fmt::format("https://{}", noxel_core::hosts::kOpenRouter);
  std::vector<noxel_core::connector::Request> requests;
  // The person's own list needs the key; the public list, asked next, needs none.
  auto key = services.keychain().get(noxel_core::provider::Provider(noxel_core::provider::Provider::OpenRouter).key_account());
  // A keychain error and a missing key are treated alike: the personal list is skipped and the
  // public one is still asked.
  if (key && *key) requests.push_back({base + "/api/v1/models/user", {{"Authorization", "Bearer " + (*key)->secret}}});
  requests.push_back({base + "/api/v1/models", {}});
  for (const auto& request : requests) {
    auto answer = client->get(request);
    if (!answer || answer->status != 200) continue;
    // Parsing without exceptions: bad JSON gives a discarded value, which the next line skips.
    auto value = json::Value::parse(answer->body, nullptr, false);
    if (value.is_discarded()) continue;
    auto models = catalog_ns::parse(value);
    if (models.empty()) continue;
    return catalog_ns::Saved{now, std::move(models)};
  }
  return std::nullopt;
}

// Without a saved catalog the caller waits for a fetch, and if that fails gets the built-in
// offline list with no fetch time. With one, it gets the saved models immediately, however old
// they are.
CatalogView catalog(const fs::path& dir, const NetworkServices& services) {
  const std::uint64_t now = services.now();
  auto saved = catalog_ns::load(dir);
  if (!saved) {
    if (auto fetched = fetch_catalog(now, services)) {
      (void)catalog_ns::store(dir, *fetched);
      // The fetched models are returned from memory, so a failed store costs only another fetch
      // next time.
      return {std::move(fetched->models), now, false};
    }
    return {catalog_ns::offline(), std::nullopt, true};
  }
  // A saved time ahead of the clock counts as age 0; the unsigned subtraction would otherwise wrap
  // to a huge age.
  const std::uint64_t age = saved->fetched_at > now ? 0 : now - saved->fetched_at;
  // The age is tested first, so a fresh catalog does not touch the flag. The exchange returns the
  // old value, so of several callers only the one that finds false starts the thread.
  if (age > kCatalogMaxAge && !CATALOG_REFRESHING.exchange(true)) refresh_catalog_in_background(dir, services);
  return {std::move(saved->models), saved->fetched_at, false};
}

json::Value catalog_answer(const CatalogView& view) {
  json::Value models = json::Value::array();
  for (const auto& model : view.models) models.push_back(catalog_ns::to_value(model));
  return json::Value{
      {"models", std::move(models)},
      {"fetched_at", view.fetched_at ? json::Value(*view.fetched_at) : json::Value(nullptr)},
      {"offline", view.offline},
      {"recommended",
       {{"writing", {"anthropic/claude-haiku-5.5", "openai/gpt-6.1-terra"}},
        {"checking", {"mistralai/mistral-small-2603", "deepseek/deepseek-v4.1-flash"}}}},
  };
}

namespace {
Result<noxel_core::openrouter_limits::Limits> fetch_allowance(const NetworkServices& services) {
  auto keys = services.keychain();
  auto client = services.openrouter_client();
  return noxel_core::openrouter_limits::fetch(keys, *client, services.now());
}

// Holds the app lock for one estimate and releases it on return. A missing catalog is passed as a
// null pointer. The allowance goes in as a flag and a number, so an unknown allowance stays
// distinct from one with 0 requests left.
Result<noxel_core::estimate::Estimate> estimate_under_lock(Shared& sh, const noxel_core::apiconfig::Config& settings,
                                                           const std::optional<catalog_ns::Saved>& saved,
                                                           std::optional<std::uint64_t> free_remaining) {
  // Declared outside the try so that the guard outlives it; the catch then covers only the
  // locking, not the estimate.
  std::optional<NamedLock<noxel_core::app::App>::Guard> held;
  try {
    held.emplace(sh.app->lock());
  } catch (const std::runtime_error& broken) {
    return noxel_core::fail(broken.what());
  }
  return (*held)->plan_estimate(settings, saved ? &*saved : nullptr, free_remaining.has_value(),
                                free_remaining.value_or(0));
}
}  // namespace

Result<json::Value> openrouter_limits(const NetworkServices& services) {
  auto limits = fetch_allowance(services);
  if (!limits) return noxel_core::fail(limits.error());
  return json::Value::parse(limits->body());
}

// Estimates twice, because only the first result tells whether the plan uses free requests at all.
// The allowance is fetched between the two, with the app lock released. Both passes use the same
// settings and the same saved catalog, which is read from disk and not fetched here.
Result<json::Value> plan_preflight(Shared& sh, const NetworkServices& services) {
  const auto settings = api_config(sh.dir);
  const auto saved = catalog_ns::load(sh.dir);
  auto first = estimate_under_lock(sh, settings, saved, std::nullopt);
  if (!first) return noxel_core::fail(first.error());
  std::optional<std::uint64_t> remaining;
  if (first->free_requests > 0) {
    // A failed fetch or an answer without a daily limit leaves remaining empty; the estimate still
    // goes ahead with the allowance unknown.
    if (auto limits = fetch_allowance(services); limits && limits->daily) remaining = limits->daily->remaining;
  }
  auto second = estimate_under_lock(sh, settings, saved, remaining);
  if (!second) return noxel_core::fail(second.error());
  return json::Value::parse(second->body());
}

json::Value spend_view(const spend::SpendBook& book) {
  const auto status = book.status();
  const bool dollars = book.unit == spend::Unit::Dollars;
  auto amount = [dollars](std::uint64_t units) {
    // The dollar book counts in millionths, so 2'500'000 units are shown as 2.5. Token counts pass
    // through as whole numbers.
    return dollars ? json::Value(static_cast<double>(units) / 1'000'000.0) : json::Value(units);
  };
  return json::Value{{"cap", amount(status.cap)},
                     {"spent", amount(status.spent)},
                     {"held", amount(status.held)},
                     {"available", amount(status.available)},
                     {"unknown_charges", status.unknown_charges}};
}

json::Value spend_status(Shared& sh) {
  const bool dollars = any_dollar_route(sh.dir);
  json::Value tokens = sh.tokens.with([](spend::SpendBook& book) { return spend_view(book); });
  // The dollar book is read only when some route is charged in dollars; otherwise the field is
  // null, not a row of zeros.
  json::Value spent = dollars ? sh.spend.with([](spend::SpendBook& book) { return spend_view(book); })
                              : json::Value(nullptr);
  return json::Value{{"tokens", std::move(tokens)}, {"dollars", std::move(spent)}};
}

// Turns a typed amount into whole book units: 2.5 dollars at scale 1'000'000 become 2'500'000. The
// caller must rule out negative amounts first, since converting one to an unsigned integer is
// undefined.
std::uint64_t cap_units(double amount, double scale) {
  const double scaled = std::round(amount * scale);
  // 2^64 is the first double past the range.
  if (!(scaled < 18'446'744'073'709'551'616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

Result<json::Value> spend_raise(Shared& sh, std::string_view unit, double new_cap) {
  // Rejects NaN, infinities, zero and negative numbers, which cap_units relies on.
  if (!std::isfinite(new_cap) || !(new_cap > 0)) return noxel_core::fail("type a cap as a number, such as 1000000");
  Result<void> raised;
  if (unit == "dollars") {
    raised = sh.spend.with([&](spend::SpendBook& book) { return book.raise_cap(cap_units(new_cap, 1'000'000.0)); });
  } else if (unit == "tokens") {
    raised = sh.tokens.with([&](spend::SpendBook& book) { return book.raise_cap(cap_units(new_cap, 1.0)); });
  } else {
    return noxel_core::fail(fmt::format("{} is not a unit. Use tokens or dollars", noxel_core::text::debug_quote(unit)));
  }
  // A refused raise returns before the latch is touched, so the hold on AI work stays.
  if (!raised) return noxel_core::fail(raised.error());
  // A hold that the cap of this unit put on all AI work goes with the higher cap: the person did what
  // its sentence asked.
  sh.latch.lift([unit](std::string_view reason) { return spend::cap_reached(unit, reason); });
  return spend_status(sh);
}

void register_network_spend_commands(Dispatcher& dispatcher, const std::shared_ptr<const NetworkServices>& services) {
  dispatcher.handle("model_catalog", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    // Goes to the pool because the first call without a saved catalog waits for the network.
    auto view = pooled([sh, services] { return catalog(sh->dir, *services); });
    if (!view) return failure_reply(view.error());
    return catalog_answer(*view);
  });
  dispatcher.handle("openrouter_limits", [services](Context& cx) -> Reply {
    return read_reply(blocking(cx.sh->running, [services] { return openrouter_limits(*services); }));
  });
  dispatcher.handle("plan_preflight", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    // The estimate may wait for both the app lock and the network, so it runs on the pool;
    // read_reply then flattens the two layers of its result.
    return read_reply(pooled([sh, services] { return plan_preflight(*sh, *services); }));
  });
  dispatcher.handle("spend_status", [](Context& cx) -> Reply { return spend_status(*cx.sh); });
  dispatcher.handle("spend_raise", with_args<std::string, double>({"unit", "newCap"},
                                                                   [](Context& cx, const std::string& unit, double cap) -> Reply {
                                                                     return reply_of(spend_raise(*cx.sh, unit, cap));
                                                                   }));
}

}  // namespace noxel_app
