/*
 * Connects the network commands to the dispatcher: routes and keys, models, spending, Google Docs,
 * Notion and connectors. A handler unpacks its arguments, runs the work directly or hands it to
 * blocking or pooled, then turns the outcome into a Reply. Handed-over work can fail on two
 * levels, the hand-over itself and the work inside it, and both become a sentence. Commands that
 * change keys or routes refresh the runnable routes before they answer, so the caller gets the new
 * list in the same reply.
 */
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
  // One keychain serves both steps. The refresh comes first so that the shared state already
  // reflects the changed keys when the list is built.
  auto keys = services.keychain();
  refresh_runnable(sh, [&keys](std::string_view account) { return keys.present(account); });
  return api_routes(sh, keys);
}

// Wraps a sentence as the error side of a Reply, so failures reach the caller as a JSON string.
Reply failed(std::string sentence) { return std::unexpected(json::Value(std::move(sentence))); }

// The answer of a read on the blocking pool: its value, its sentence, or how the work failed.
Reply read_reply(const noxel_core::Result<noxel_core::Result<json::Value>>& read) {
  // The outer result must be checked before the inner one is touched, as there is no inner result
  // when the work itself failed. On success the first star opens the outer result and the second
  // the inner, leaving the JSON value.
  if (!read) return failed(read.error());
  if (!*read) return failed(read->error());
  return **read;
}

}  // namespace

// Uses the program's own services; the overload below accepts others, which lets a caller
// substitute them.
void register_network_commands(Dispatcher& dispatcher) {
  register_network_commands(dispatcher, program_network_services());
}

// Handlers that need the services each hold a shared pointer to them, so they stay alive as long
// as the handlers do.
void register_network_commands(Dispatcher& dispatcher, std::shared_ptr<const NetworkServices> services) {
  dispatcher.handle("api_routes", [services](Context& cx) -> Reply { return api_routes(*cx.sh, services->keychain()); });
  dispatcher.handle("save_key", with_args<std::string, std::string>(
                                    {"route", "key"}, [services](Context& cx, const std::string& route, const std::string& key) -> Reply {
                                      auto sh = cx.sh;
                                      // The work captures its own copies of the state pointer,
                                      // route and key, so it does not depend on references into
                                      // the call. The shared running counter is passed along,
                                      // which pooled calls do not do.
                                      auto saved = blocking(sh->running, [sh, services, route, key] {
                                        return save_key(*sh, *services, route, key);
                                      });
                                      if (!saved) return failed(saved.error());
                                      if (!*saved) return failed(saved->error());
                                      // Reached only when both levels succeeded; a failed save
                                      // leaves the runnable routes unrefreshed.
                                      return routes_after_change(*sh, *services);
                                    }));
  // Removal runs directly in the handler, so there is just one result to check.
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
            // Answers with two fields: the refreshed routes, and the models that the save
            // returned.
            return json::Value{{"routes", routes_after_change(*sh, *services)}, {"models", **saved}};
          }));
  dispatcher.handle("remove_own_ai", [services](Context& cx) -> Reply {
    if (auto removed = remove_own_ai(*cx.sh, *services); !removed) return failed(removed.error());
    return routes_after_change(*cx.sh, *services);
  });
  dispatcher.handle("route_models", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      auto sh = cx.sh;
                      // Only R12 goes through the pool; for other routes the lookup runs directly
                      // in the handler.
                      if (route != "R12") return route_models(*sh, *services, route);
                      auto names = pooled([sh, services, route] { return route_models(*sh, *services, route); });
                      // Just the pool's failure is checked here, because *names is passed on whole
                      // as the answer.
                      if (!names) return failed(names.error());
                      return *names;
                    }));
  dispatcher.handle("default_reviewer", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      auto chosen = default_reviewer(*cx.sh, services->keychain(), route);
                      // The answer is positional, so callers depend on the order of these three
                      // values.
                      return json::Value{chosen[0], chosen[1], chosen[2]};
                    }));

  dispatcher.handle("model_catalog", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    // The state pointer is captured whole, not just its folder, which keeps the state alive while
    // the catalog is read.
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
    // Goes through pooled without the running counter, yet still has two levels of failure to
    // check.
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

  dispatcher.handle("google_docs_status", [services](Context&) -> Reply { return google_docs_status(services->keychain()); });
  dispatcher.handle("disconnect_google_docs", [services](Context&) -> Reply {
    if (auto removed = disconnect_google_docs(*services); !removed) return failed(removed.error());
    // The status is read after the removal, so the answer shows the state that the removal left.
    return google_docs_status(services->keychain());
  });
  dispatcher.handle("connect_google_docs", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    auto signed_in = blocking(sh->running, [sh, services] { return connect_google_docs(*sh, *services); });
    if (!signed_in) return failed(signed_in.error());
    if (!*signed_in) return failed(signed_in->error());
    // A fresh keychain is asked once sign-in has succeeded, so the answer comes from what is
    // stored rather than from the sign-in result.
    return google_docs_status(services->keychain());
  });
  dispatcher.handle("read_google_doc", with_args<std::string>({"link"}, [services](Context& cx, const std::string& link) -> Reply {
                      auto sh = cx.sh;
                      return read_reply(blocking(sh->running, [sh, services, link] { return read_google_doc(*sh, *services, link); }));
                    }));
  dispatcher.handle("read_notion_page", with_args<std::string>({"link"}, [services](Context& cx, const std::string& link) -> Reply {
                      auto sh = cx.sh;
                      return read_reply(blocking(sh->running, [sh, services, link] { return read_notion_page(*sh, *services, link); }));
                    }));
  dispatcher.handle("connector_read",
                    with_args<std::string, std::string>(
                        {"id", "path"}, [services](Context& cx, const std::string& id, const std::string& path) -> Reply {
                          // An unknown id is refused here, before any work is started for it.
                          if (!connector_host(id)) return failed(not_a_connector(id));
                          auto sh = cx.sh;
                          return read_reply(blocking(sh->running, [sh, services, id, path] {
                            return connector_read(*sh, *services, id, path);
                          }));
                        }));
  dispatcher.handle("unblock_connector", with_args<std::string>({"id"}, [](Context& cx, const std::string& id) -> Reply {
                      // The lock is held in a local until the handler returns, so it covers the
                      // whole unblock call.
                      auto connectors = cx.sh->connectors->lock();
                      return json::Value(connectors->unblock(id));
                    }));
}

}  // namespace noxel_app
