#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/commands.hpp"
#include "shell/network.hpp"
#include "shell/routes.hpp"

namespace noxel_app {

namespace {

// The route list after the ready routes were handed to the App again.
json::Value routes_after_change(Shared& sh, const NetworkServices& services) {
  auto keys = services.keychain();
  refresh_runnable(sh, [&keys](std::string_view account) { return keys.present(account); });
  return api_routes(sh, keys);
}

Reply failed(std::string sentence) { return std::unexpected(json::Value(std::move(sentence))); }

}  // namespace

void register_network_commands(Dispatcher& dispatcher) {
  register_network_commands(dispatcher, program_network_services());
}

void register_network_commands(Dispatcher& dispatcher, std::shared_ptr<const NetworkServices> services) {
  dispatcher.handle("api_routes", [services](Context& cx) -> Reply { return api_routes(*cx.sh, services->keychain()); });
  dispatcher.handle("save_key", with_args<std::string, std::string>(
                                    {"route", "key"}, [services](Context& cx, const std::string& route, const std::string& key) -> Reply {
                                      auto sh = cx.sh;
                                      auto saved = blocking(sh->running, [sh, services, route, key] {
                                        return save_key(*sh, *services, route, key);
                                      });
                                      if (!saved) return failed(saved.error());
                                      if (!*saved) return failed(saved->error());
                                      return routes_after_change(*sh, *services);
                                    }));
  dispatcher.handle("remove_key", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      if (auto removed = remove_key(*services, route); !removed) return failed(removed.error());
                      return routes_after_change(*cx.sh, *services);
                    }));
  dispatcher.handle(
      "save_own_ai",
      with_args<std::string, std::string, std::string>(
          {"address", "model", "key"},
          [services](Context& cx, const std::string& address, const std::string& model, const std::string& key) -> Reply {
            auto sh = cx.sh;
            auto saved = blocking(sh->running, [sh, services, address, model, key] {
              return save_own_ai(*sh, *services, address, model, key);
            });
            if (!saved) return failed(saved.error());
            if (!*saved) return failed(saved->error());
            return json::Value{{"routes", routes_after_change(*sh, *services)}, {"models", **saved}};
          }));
  dispatcher.handle("remove_own_ai", [services](Context& cx) -> Reply {
    if (auto removed = remove_own_ai(*cx.sh, *services); !removed) return failed(removed.error());
    return routes_after_change(*cx.sh, *services);
  });
  dispatcher.handle("route_models", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      auto sh = cx.sh;
                      if (route != "R12") return route_models(*sh, *services, route);
                      auto names = pooled([sh, services, route] { return route_models(*sh, *services, route); });
                      if (!names) return failed(names.error());
                      return *names;
                    }));
  dispatcher.handle("default_reviewer", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      auto chosen = default_reviewer(*cx.sh, services->keychain(), route);
                      return json::Value{chosen[0], chosen[1], chosen[2]};
                    }));

  dispatcher.handle("model_catalog", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    auto view = pooled([sh, services] { return catalog(sh->dir, *services); });
    if (!view) return failed(view.error());
    return catalog_answer(*view);
  });
  dispatcher.handle("openrouter_limits", [services](Context& cx) -> Reply {
    auto limits = blocking(cx.sh->running, [services] { return openrouter_limits(*services); });
    if (!limits) return failed(limits.error());
    if (!*limits) return failed(limits->error());
    return **limits;
  });
  dispatcher.handle("plan_preflight", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    auto estimate = pooled([sh, services] { return plan_preflight(*sh, *services); });
    if (!estimate) return failed(estimate.error());
    if (!*estimate) return failed(estimate->error());
    return **estimate;
  });
  dispatcher.handle("spend_status", [](Context& cx) -> Reply { return spend_status(*cx.sh); });
  dispatcher.handle("spend_raise", with_args<std::string, double>({"unit", "newCap"},
                                                                   [](Context& cx, const std::string& unit, double cap) -> Reply {
                                                                     return reply_of(spend_raise(*cx.sh, unit, cap));
                                                                   }));
}

}  // namespace noxel_app
