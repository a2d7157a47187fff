// The commands that reach outside the machine: the AI connections and their keys, the person's own
// AI service, the model lists, the OpenRouter catalog with its background refresh, the day's free
// allowance, the plan's cost estimate and the application-wide spending books; the Google Docs
// sign-in and document reads, Notion pages and the read-only connectors.
//
// Everything that touches the keyring, the network or the clock goes through `NetworkServices`, so
// tests can hand in a keyring in memory, scripted transports and a fixed clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/catalog.hpp"
#include "providers/custom_ai.hpp"
#include "providers/keychain.hpp"
#include "providers/spend.hpp"
#include "shell/dispatch.hpp"
#include "shell/shared.hpp"
#include "sources/connector.hpp"
#include "sources/google_docs.hpp"
#include "store/provider.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

// A host-limited client seen as its two faces: GETs, and form posts to Google's token endpoint.
struct ServiceClient {
  std::shared_ptr<const noxel_core::connector::Transport> transport;
  std::shared_ptr<const noxel_core::google_docs::FormPost> form;
};

struct NetworkServices {
  // A fresh handle on the keyring.
  std::function<noxel_core::keychain::Keychain()> keychain;
  // A client that may reach only the provider's API host (key checks).
  std::function<std::unique_ptr<noxel_core::connector::Transport>(noxel_core::provider::Provider)> provider_client;
  // A client for the person's own AI service at a checked address.
  std::function<std::unique_ptr<noxel_core::connector::Transport>(const noxel_core::custom_ai::Address&)> own_client;
  // A client that may reach only the OpenRouter API host.
  std::function<std::unique_ptr<noxel_core::connector::Transport>()> openrouter_client;
  // The current time in Unix seconds.
  std::function<std::uint64_t()> now;
  // A client that may reach only these hosts (Google's token and Docs hosts, a connector's host).
  std::function<ServiceClient(std::vector<std::string> hosts)> service_client;
  // How long the Google sign-in waits for the browser.
  std::chrono::milliseconds sign_in_limit = noxel_core::google_docs::kSignInLimit;
};

// The program's keyring, HTTPS clients and clock.
std::shared_ptr<const NetworkServices> program_network_services();

// Installs the network commands over the given services.
void register_network_commands(Dispatcher& dispatcher, std::shared_ptr<const NetworkServices> services);
// The same over the program's own services.
void register_network_commands(Dispatcher& dispatcher);

// ---- AI connections and keys ----

// The list of AI connections: one object per route in route order with its state; the own
// service's object also carries its address, model and whether its key is in the keyring.
json::Value api_routes(const Shared& sh, const noxel_core::keychain::Keychain& keys);

// Checks the key with its provider, adds the route's default limits to api-routes.json and stores
// the key. Routes R3, R5, R9 and R12 only.
noxel_core::Result<void> save_key(Shared& sh, const NetworkServices& services, std::string_view route,
                                  std::string_view key);
noxel_core::Result<void> remove_key(const NetworkServices& services, std::string_view route);
// Checks the own service and saves its address, model and key (an empty key removes it); a failed
// keyring change puts api-routes.json back as it was. Gives the service's model list.
noxel_core::Result<std::vector<std::string>> save_own_ai(Shared& sh, const NetworkServices& services,
                                                         std::string_view address, std::string_view model,
                                                         std::string_view key);
noxel_core::Result<void> remove_own_ai(Shared& sh, const NetworkServices& services);

// The models the pickers offer for a route (the free catalog models for OpenRouter).
std::vector<std::string> route_models(const Shared& sh, const NetworkServices& services, std::string_view route);
// The reviewing side for a writing route: [route, model, effort].
std::array<std::string, 3> default_reviewer(const Shared& sh, const noxel_core::keychain::Keychain& keys,
                                            std::string_view author_route);

// ---- catalog, allowance, estimate, spending ----

// True while a background catalog refresh runs.
extern std::atomic<bool> CATALOG_REFRESHING;

struct CatalogView {
  std::vector<noxel_core::catalog::Model> models;
  std::optional<std::uint64_t> fetched_at;
  bool offline = false;
};

// The saved catalog (refreshed in the background when older than a day), else a fresh download,
// else the built-in list. Never fails.
CatalogView catalog(const fs::path& dir, const NetworkServices& services);
// Downloads the OpenRouter model list: the key's own list first when a key is stored, then the
// public one. None when neither gives a model.
std::optional<noxel_core::catalog::Saved> fetch_catalog(std::uint64_t now, const NetworkServices& services);
json::Value catalog_answer(const CatalogView& view);

noxel_core::Result<json::Value> openrouter_limits(const NetworkServices& services);
noxel_core::Result<json::Value> plan_preflight(Shared& sh, const NetworkServices& services);

json::Value spend_view(const noxel_core::spend::SpendBook& book);
json::Value spend_status(Shared& sh);
noxel_core::Result<json::Value> spend_raise(Shared& sh, std::string_view unit, double new_cap);

// ---- Google Docs, Notion and the connectors ----

// {available: true, connected}: connected while the Google sign-in can be read from the keyring.
json::Value google_docs_status(const noxel_core::keychain::Keychain& keys);
// Removes the Google sign-in (a missing one counts as removed).
noxel_core::Result<void> disconnect_google_docs(const NetworkServices& services);
// The whole Google sign-in in the browser opened through the shared opener; the refresh token is
// stored only once Google gave it, so a failed sign-in keeps the earlier one. Without the OAuth
// client of google-oauth.json nothing is bound or opened.
noxel_core::Result<void> connect_google_docs(const Shared& sh, const NetworkServices& services);
// One Google document, one Notion page or one connector path kept as a source of the open project.
// The Google read holds the app lock throughout; the others the connectors lock, then the app lock.
noxel_core::Result<json::Value> read_google_doc(Shared& sh, const NetworkServices& services, std::string_view link);
noxel_core::Result<json::Value> read_notion_page(Shared& sh, const NetworkServices& services, std::string_view link);
// The API host of the connector named exactly "github" or "notion"; none for any other name.
std::optional<std::string> connector_host(std::string_view id);
// The refusal of a connector name other than those two.
std::string not_a_connector(std::string_view id);
noxel_core::Result<json::Value> connector_read(Shared& sh, const NetworkServices& services, std::string_view id,
                                               std::string_view path);

// A cap typed in dollars or tokens as the book's whole micro-units: rounded half away from zero,
// capped at the largest 64-bit value.
std::uint64_t cap_units(double amount, double scale);

}  // namespace noxel_app
