// The AI connections: the route list, provider keys, the person's own AI service, the model
// pickers and the default reviewer.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/keyring.hpp"
#include "providers/apiconfig.hpp"
#include "providers/apiroute.hpp"
#include "providers/custom_ai.hpp"
#include "providers/http.hpp"
#include "providers/keychain.hpp"
#include "shell/commands/network.hpp"
#include "shell/commands/network_internal.hpp"
#include "shell/routes.hpp"
#include "store/provider.hpp"
#include "store/route.hpp"
#include "store/workspace.hpp"
#include "util/clock.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/hosts.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace apiconfig = noxel_core::apiconfig;
namespace keychain = noxel_core::keychain;
namespace custom_ai = noxel_core::custom_ai;
using noxel_core::Result;
using noxel_core::provider::Provider;

namespace {

// Checks, stores and removes AI keys and the settings of the person's own service, and works out
// which routes, models and default reviewer to offer. Settings live in one JSON file in the app's
// folder and keys in the keychain, so a save touches both. The two save functions share one path:
// validate the input, try it against the service over the network, take the app lock, rewrite the
// settings, then change the keychain. The handlers registered at the end call these functions, and
// after a change they refresh the runnable routes before they answer with the new route list.
constexpr std::string_view kSettingsFile = "api-routes.json";
constexpr std::string_view kSettingsUnavailable = "Settings are unavailable";
constexpr std::string_view kNotSetHere = "Keys for that provider are not set here";
// The keychain account that save_own_ai writes and remove_own_ai clears. Under a changed name, a
// key saved earlier would no longer be found or removed.
constexpr std::string_view kOwnAccount = "custom-ai-api";
constexpr std::string_view kFreeRouter = "openrouter/free";
// The reviewer's model on R12, and also the fallback for another chosen route that has no preset
// model.
constexpr std::string_view kCheckingModel = "mistralai/mistral-small-2603";

// The gate for save_key and remove_key. Both dereference Provider::for_route right after it
// without a test, so a route added here must also have a provider. R13 is left out because its key
// goes through save_own_ai.
bool key_saved_here(std::string_view route) {
  return route == "R3" || route == "R5" || route == "R9" || route == "R12";
}

// Returns a view into the argument, not a copy, so the argument must outlive the result. For "  ab
// c\n" first is 2 and last is 5, which gives the 4 characters "ab c"; inner blanks stay. Empty or
// all-blank text gives an empty view.
std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view blank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

// The returned test holds a reference to the keychain, so it must not outlive the object passed
// in. It asks only whether an account is present and does not hand out the secret.
apiconfig::HasKey key_test(const keychain::Keychain& keys) {
  return [&keys](std::string_view account) { return keys.present(account); };
}

// The settings file replaced whole through the synced atomic writer; a failure names the
// settings file, never the temporary one.
Result<void> replace_settings(const fs::path& dir, std::string_view text) {
  return noxel_core::workspace::write_atomic(dir / kSettingsFile, text);
}

// The new settings text must be JSON without a single problem before it is written.
Result<void> check_settings(const std::string& text) {
  json::Value value;
  try {
    value = json::Value::parse(text);
  } catch (const json::Value::parse_error& e) {
    return noxel_core::fail(fmt::format("Request limits: {}", e.what()));
  }
  auto parsed = apiconfig::parse(value);
  if (!parsed) {
    // All problems go into one sentence, so the person sees them together: "a" and "b" become "a;
    // b".
    std::string joined;
    for (const auto& problem : parsed.error()) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    return noxel_core::fail(std::move(joined));
  }
  return {};
}

// Takes the app lock for a settings change; none when the lock is broken.
std::optional<NamedLock<noxel_core::app::App>::Guard> settings_lock(Shared& sh) {
  // The lock reports a broken state by throwing; turning that into an empty optional lets callers
  // answer with a sentence. The app stays locked for as long as the returned guard lives, so a
  // caller must keep it in a named variable until its last write.
  try {
    return sh.app->lock();
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

// Builds the real services: the platform keychain, HTTP clients and the clock. Each member is a
// factory called at the time of use, so a command opens its own keychain and client. The result is
// const and shared, because the registered handlers keep copies of the pointer.
std::shared_ptr<const NetworkServices> program_network_services() {
  auto services = std::make_shared<NetworkServices>();
  services->keychain = [] { return noxel_platform::keyring::keychain(); };
  services->provider_client = [](Provider provider) -> std::unique_ptr<noxel_core::connector::Transport> {
    auto host = noxel_core::provider::api_host(provider);
    // The client is given just the provider's own API host; when the provider has none, the list
    // stays empty.
    std::vector<std::string> hosts;
    if (host) hosts.emplace_back(*host);
    return std::make_unique<noxel_core::http::HttpClient>(noxel_core::http::HttpClient::general(std::move(hosts)));
  };
  services->own_client = [](const custom_ai::Address& address) -> std::unique_ptr<noxel_core::connector::Transport> {
    return std::make_unique<noxel_core::http::HttpClient>(noxel_core::http::HttpClient::for_own_service(address));
  };
  services->openrouter_client = []() -> std::unique_ptr<noxel_core::connector::Transport> {
    return std::make_unique<noxel_core::http::HttpClient>(
        noxel_core::http::HttpClient::for_models({std::string(noxel_core::hosts::kOpenRouter)}));
  };
  services->now = [] { return noxel_core::clock::now(); };
  services->service_client = [](std::vector<std::string> hosts) {
    auto client = std::make_shared<noxel_core::http::HttpClient>(noxel_core::http::HttpClient::general(std::move(hosts)));
    // Both members of the pair point at the same client, which lives until the last of them is
    // dropped.
    return ServiceClient{client, client};
  };
  return services;
}

// Reads the settings anew at each call, so the list reflects the file and the keychain as they are
// now.
json::Value api_routes(const Shared& sh, const keychain::Keychain& keys) {
  return apiconfig::states_json(api_config(sh.dir), key_test(keys));
}

// Saves a provider key once the provider has accepted it. Any failure before the write leaves both
// the settings file and the keychain as they were. The function waits for the network, so its
// handler runs it through blocking.
Result<void> save_key(Shared& sh, const NetworkServices& services, std::string_view route, std::string_view key) {
  if (!key_saved_here(route)) return noxel_core::fail(std::string(kNotSetHere));
  const std::string trimmed(trim_blank(key));
  if (!keychain::valid_secret(trimmed)) {
    return noxel_core::fail("That does not look like an API key. Paste the whole key, with no spaces.");
  }
  auto provider = *Provider::for_route(route);
  {
    // The key is tried before the app lock is taken, so a slow provider does not hold up other
    // work that needs the lock. The inner block also drops the client before locking.
    auto client = services.provider_client(provider);
    if (auto checked = noxel_core::apiroute::check_key(provider, trimmed, *client); !checked) return checked;
  }

  auto held = settings_lock(sh);
  if (!held) return noxel_core::fail(std::string(kSettingsUnavailable));
  // A missing file is not an error here: the outer result holds an empty optional, and the
  // defaults are then built from nothing. Only a failed read stops the save, since writing after
  // it would replace settings that could not be seen.
  auto old = noxel_core::fileio::read_file_if_exists(sh.dir / kSettingsFile, {apiconfig::kMostSettingsBytes});
  if (!old) return noxel_core::fail(fmt::format("Request limits could not be read; the key was not changed: {}", old.error()));
  // A view into the text held by old, so old must stay alive and unchanged until the comparison
  // below.
  std::optional<std::string_view> current;
  if (*old) current = **old;
  auto next = apiconfig::with_key_defaults(current, route);
  if (!next) return noxel_core::fail(next.error());
  if (auto checked = check_settings(*next); !checked) return checked;
  // The file is written only when it is missing or its text differs, so saving a key again under
  // unchanged settings leaves it alone.
  if (!current || *current != *next) {
    if (auto written = replace_settings(sh.dir, *next); !written) return written;
  }
  return services.keychain().save(provider.key_account(), trimmed);
}

// Removes only the keychain entry. The settings file is not touched, which is why no app lock is
// taken here.
Result<void> remove_key(const NetworkServices& services, std::string_view route) {
  if (!key_saved_here(route)) return noxel_core::fail(std::string(kNotSetHere));
  return services.keychain().remove(Provider::for_route(route)->key_account());
}

// Saves address, model and key of the person's own service and returns the models the service
// offered. The key is optional: a blank one means the service is used without a key. Settings and
// keychain change together, so a keychain failure puts the old settings back.
Result<std::vector<std::string>> save_own_ai(Shared& sh, const NetworkServices& services, std::string_view address,
                                             std::string_view model, std::string_view key) {
  auto checked_address = custom_ai::check_address(address);
  if (!checked_address) return noxel_core::fail(checked_address.error());
  // Stays empty for blank input, which later selects removal instead of saving. Text that is not
  // blank must pass the same secret test as a provider key.
  std::optional<std::string> own_key;
  if (auto trimmed = trim_blank(key); !trimmed.empty()) {
    if (!keychain::valid_secret(trimmed)) {
      return noxel_core::fail("That does not look like a key. Paste the whole key, with no spaces.");
    }
    own_key = std::string(trimmed);
  }
  std::vector<std::string> models;
  {
    // The service is asked before the lock is taken and before anything is written, so an
    // unreachable or refusing service changes nothing.
    auto client = services.own_client(*checked_address);
    auto offered = custom_ai::check_service(*checked_address, own_key, *client);
    if (!offered) return noxel_core::fail(offered.error());
    models = std::move(*offered);
  }

  // The guard lives until the function returns, so the possible rollback below also happens under
  // the lock.
  auto held = settings_lock(sh);
  if (!held) return noxel_core::fail(std::string(kSettingsUnavailable));
  auto old = noxel_core::fileio::read_file_if_exists(sh.dir / kSettingsFile, {apiconfig::kMostSettingsBytes});
  if (!old) return noxel_core::fail(fmt::format("Request limits could not be read; nothing was changed: {}", old.error()));
  std::optional<std::string_view> current;
  if (*old) current = **old;
  auto next = apiconfig::with_custom_ai(current, checked_address->url, model);
  if (!next) return noxel_core::fail(next.error());
  if (auto settings_ok = check_settings(*next); !settings_ok) return noxel_core::fail(settings_ok.error());
  if (auto written = replace_settings(sh.dir, *next); !written) return noxel_core::fail(written.error());

  auto keys = services.keychain();
  // Without a new key the stored one is removed, so a key from an earlier service is not kept for
  // the new address.
  auto changed = own_key ? keys.save(kOwnAccount, *own_key) : keys.remove(kOwnAccount);
  if (!changed) {
    // Put the settings back as they were; a failure here changes nothing the person is told.
    if (*old) {
      (void)replace_settings(sh.dir, **old);
    } else {
      // There was no settings file before this call, so going back means deleting the one just
      // written.
      if (auto dir = noxel_core::folder::Folder::open(sh.dir)) (void)dir->remove(kSettingsFile);
    }
    return noxel_core::fail(changed.error());
  }
  return models;
}

// Takes the service out of the settings first and then removes its key, both under the app lock. A
// failure while changing the settings returns early and keeps the key.
Result<void> remove_own_ai(Shared& sh, const NetworkServices& services) {
  auto held = settings_lock(sh);
  if (!held) return noxel_core::fail(std::string(kSettingsUnavailable));
  // When the file cannot be read, as when it does not exist, the settings step is skipped and the
  // key is still removed.
  if (auto text = noxel_core::fileio::read_file(sh.dir / kSettingsFile, {apiconfig::kMostSettingsBytes})) {
    auto next = apiconfig::without_custom_ai(*text);
    if (!next) return noxel_core::fail(next.error());
    if (auto written = replace_settings(sh.dir, *next); !written) return written;
  }
  return services.keychain().remove(kOwnAccount);
}

// The names a model picker offers for a route. R12 takes the free models of the catalog, which may
// need the network; R13 has at most the one model in its settings; other routes use the built-in
// list. An unknown route gives an empty list.
std::vector<std::string> route_models(const Shared& sh, const NetworkServices& services, std::string_view route) {
  std::vector<std::string> names;
  if (route == "R12") {
    auto view = catalog(sh.dir, services);
    bool has_router = false;
    for (const auto& model : view.models) {
      if (!model.free) continue;
      has_router = has_router || model.id == kFreeRouter;
      names.push_back(model.id);
    }
    // The router is offered even when the catalog lacks it: free models a and b become
    // openrouter/free, a, b. If the catalog lists it, it keeps its place there.
    if (!has_router) names.insert(names.begin(), std::string(kFreeRouter));
    return names;
  }
  if (route == "R13") {
    auto settings = api_config(sh.dir);
    if (auto own = settings.find("R13"); own != settings.end() && own->second.model) names.push_back(*own->second.model);
    return names;
  }
  if (!Provider::for_route(route)) return names;
  for (auto name : noxel_core::route::models_for(route)) names.emplace_back(name);
  return names;
}

// Picks route, model and the fixed third value "high" for the reviewer, preferring a route other
// than the author's. With R3 and R5 ready and R3 as author, the answer is R5; with only R3 ready
// it is R3; with none ready it is R12, even though that route is not ready.
std::array<std::string, 3> default_reviewer(const Shared& sh, const keychain::Keychain& keys,
                                            std::string_view author_route) {
  auto states = apiconfig::states(api_config(sh.dir), key_test(keys));
  std::optional<std::string> chosen;
  bool author_ready = false;
  for (const auto& [route, state] : states) {
    if (state != apiconfig::RouteState::Ready) continue;
    if (route == author_route) {
      author_ready = true;
    } else if (!chosen) {
      // The first ready route in the order of states wins; later ones do not replace it.
      chosen = route;
    }
  }
  if (!chosen) chosen = author_ready ? std::string(author_route) : std::string("R12");
  std::string model(kCheckingModel);
  if (*chosen != "R12") {
    if (auto preset = noxel_core::route::api_default(*chosen)) model = std::string(*preset);
  }
  return {*chosen, model, "high"};
}

namespace {

// The route list after the ready routes were handed to the App again.
json::Value routes_after_change(Shared& sh, const NetworkServices& services) {
  // One keychain object serves both the refresh and the list. The lambda refers to it, so it must
  // live until refresh_runnable returns.
  auto keys = services.keychain();
  refresh_runnable(sh, [&keys](std::string_view account) { return keys.present(account); });
  return api_routes(sh, keys);
}

}  // namespace

void register_network_commands(Dispatcher& dispatcher) {
  register_network_commands(dispatcher, program_network_services());
}

// The form that takes its services from the caller, so the same commands can run on other clients,
// another keychain or another clock. Each group receives the same shared services.
void register_network_commands(Dispatcher& dispatcher, std::shared_ptr<const NetworkServices> services) {
  register_network_key_commands(dispatcher, services);
  register_network_spend_commands(dispatcher, services);
  register_network_google_commands(dispatcher, services);
}

// Each handler captures the shared pointer by value, which keeps the services alive as long as the
// dispatcher holds the handler.
void register_network_key_commands(Dispatcher& dispatcher, const std::shared_ptr<const NetworkServices>& services) {
  dispatcher.handle("api_routes", [services](Context& cx) -> Reply { return api_routes(*cx.sh, services->keychain()); });
  dispatcher.handle("save_key", with_args<std::string, std::string>(
                                    {"route", "key"}, [services](Context& cx, const std::string& route, const std::string& key) -> Reply {
                                      auto sh = cx.sh;
                                      // The work gets its own copies of the strings and of the
                                      // shared pointers, so it does not depend on the handler's
                                      // references. The result has two layers: the outer one fails
                                      // when the work itself failed, the inner one carries the
                                      // sentence of save_key.
                                      auto saved = blocking(sh->running, [sh, services, route, key] {
                                        return save_key(*sh, *services, route, key);
                                      });
                                      if (!saved) return failure_reply(saved.error());
                                      if (!*saved) return failure_reply(saved->error());
                                      return routes_after_change(*sh, *services);
                                    }));
  dispatcher.handle("remove_key", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      if (auto removed = remove_key(*services, route); !removed) return failure_reply(removed.error());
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
            if (!saved) return failure_reply(saved.error());
            if (!*saved) return failure_reply(saved->error());
            // The answer carries the offered models too, so the picker can be filled without
            // asking the service again.
            return json::Value{{"routes", routes_after_change(*sh, *services)}, {"models", **saved}};
          }));
  dispatcher.handle("remove_own_ai", [services](Context& cx) -> Reply {
    if (auto removed = remove_own_ai(*cx.sh, *services); !removed) return failure_reply(removed.error());
    return routes_after_change(*cx.sh, *services);
  });
  dispatcher.handle("route_models", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      auto sh = cx.sh;
                      // Only R12 can reach the network, through the catalog, so only it goes to
                      // the pool; the others are answered in place.
                      if (route != "R12") return route_models(*sh, *services, route);
                      auto names = pooled([sh, services, route] { return route_models(*sh, *services, route); });
                      if (!names) return failure_reply(names.error());
                      return *names;
                    }));
  dispatcher.handle("default_reviewer", with_args<std::string>({"route"}, [services](Context& cx, const std::string& route) -> Reply {
                      auto chosen = default_reviewer(*cx.sh, services->keychain(), route);
                      return json::Value{chosen[0], chosen[1], chosen[2]};
                    }));
}

}  // namespace noxel_app
