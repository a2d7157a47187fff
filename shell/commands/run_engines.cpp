/*
 * Turns route settings, keyring and shared state into the engine one command runs on. The engine
 * name is checked first, then the open plan's privacy choice is copied out under the app lock, and
 * then each ready route gets an API engine whose client depends on where that route may send. The
 * engines of a run share its stop flag and notice slot, while the books and the latch come from
 * the shared state.
 */
#include "shell/commands/run_engines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/keyring.hpp"
#include "providers/catalog.hpp"
#include "providers/http.hpp"
#include "shell/routes.hpp"
#include "store/provider.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace apiconfig = noxel_core::apiconfig;
namespace api_engine = noxel_core::api_engine;
namespace engine = noxel_core::engine;
using noxel_core::apiroute::Provider;

RunKit RunKit::system() {
  RunKit kit;
  kit.keychain = [] { return noxel_platform::keyring::keychain(); };
  kit.transport = [](const TransportPlan& plan) -> std::shared_ptr<const api_engine::ApiTransport> {
    using noxel_core::http::HttpClient;
    if (plan.own) return std::make_shared<HttpClient>(HttpClient::for_own_service(*plan.own));
    return std::make_shared<HttpClient>(HttpClient::for_models(plan.hosts));
  };
  return kit;
}

TransportPlan transport_plan(Provider provider, const apiconfig::RouteConfig& route) {
  if (provider == Provider::OwnService) {
    if (route.base_url) {
      if (auto address = noxel_core::custom_ai::check_address(*route.base_url)) return {*address, {}};
    }
    return {std::nullopt, {std::string()}};
  }
  auto host = noxel_core::provider::api_host(provider);
  return {std::nullopt, {std::string(host.value_or(""))}};
}

std::unique_ptr<engine::Engine> api_engine_for(const Shared& sh, const RunKit& kit, const RunParts& parts,
                                               Provider provider, const apiconfig::RouteConfig& route) {
  TransportPlan plan = transport_plan(provider, route);
  auto keys = std::make_shared<noxel_core::keychain::Keychain>(kit.keychain());
  auto api = api_engine::ApiEngine(provider, kit.transport(plan), std::move(keys), route.limits(), route.prices(),
                                   route.allowance_micro)
                 .with_waits(parts.stop, parts.notice, kit.sleep)
                 .with_keep_nothing(parts.keep_nothing);
  // Only an accepted address becomes the endpoint; without one the engine is still built, and its
  // requests are refused.
  if (plan.own) api = std::move(api).with_endpoint(plan.own->url);
  if (provider == Provider::OpenRouter) {
    // Copied because the engine keeps the lookup after this call returns, so it must not hold a
    // reference to `sh`.
    fs::path dir = sh.dir;
    // The saved catalog, read once per call: the model's prices when both are known (the project
    // limit), and whether it takes pictures; neither when the catalog cannot be loaded or lacks it.
    api = std::move(api).with_catalog([dir](std::string_view model) {
      api_engine::ModelFacts facts;
      auto saved = noxel_core::catalog::load(dir);
      const auto* found = saved ? saved->find(model) : nullptr;
      if (found == nullptr) return facts;
      // One known price is treated as none, but the picture flag below is still filled in.
      if (found->input_per_mtok && found->output_per_mtok)
        facts.prices = std::pair{*found->input_per_mtok, *found->output_per_mtok};
      facts.sees_images = found->sees_images;
      return facts;
    });
  }
  // An own service counts tokens whatever its setting says. The choice also picks the book, so a
  // route is booked in tokens or in money, not both.
  bool tokens = route.counts_tokens || provider == Provider::OwnService;
  api = tokens ? std::move(api).with_counts_tokens(true).with_book(sh.tokens) : std::move(api).with_book(sh.spend);
  return std::make_unique<api_engine::ApiEngine>(std::move(api));
}

std::optional<std::string> unknown_engine(std::string_view name) {
  if (name == "live") return std::nullopt;
  return fmt::format("unknown engine {}", noxel_core::text::debug_quote(name));
}

noxel_core::Result<std::unique_ptr<engine::Engine>> engine_for_at(std::string_view name, const Shared& sh,
                                                                  const RunKit& kit, const RunStops::Flag& stop,
                                                                  const std::shared_ptr<api_engine::NoticeSlot>& notice) {
  if (auto refused = unknown_engine(name)) return std::unexpected(*refused);
  RunParts parts{stop, notice, false};
  parts.keep_nothing = sh.app->with([](noxel_core::app::App& app) { return app.plan_privacy(); });

  apiconfig::Config settings = api_config(sh.dir);
  auto keys = kit.keychain();
  // A route whose key may be saved but cannot be read now gets its engine too.
  auto ready = apiconfig::ready_engines(
      settings, unreadable_key_counts([&keys](std::string_view account) { return keys.present(account); }),
      [&](Provider provider, const apiconfig::RouteConfig& route) {
        return api_engine_for(sh, kit, parts, provider, route);
      });
  if (ready.empty()) return std::unexpected(std::string(kNoConnection));

  // The comparison tells only R12 from the rest, so the sort must be stable to keep the others in
  // the order they came: R3, R5, R12 becomes R12, R3, R5.
  std::stable_sort(ready.begin(), ready.end(),
                   [](const auto& a, const auto& b) { return (a.first == "R12" ? 0 : 1) < (b.first == "R12" ? 0 : 1); });
  // Read after the sort, so R12 plans when it is ready; the check for an empty list above makes
  // `front()` valid.
  std::string planner = ready.front().first;
  auto routed = engine::RoutedEngine().with_latch(sh.latch).with_cancel(stop);
  for (auto& [route, api] : ready) routed = std::move(routed).with_route(route, std::move(api));
  routed = std::move(routed).with_planner(planner);
  return std::make_unique<engine::RoutedEngine>(std::move(routed));
}

}  // namespace noxel_app
