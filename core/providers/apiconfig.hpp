// The route settings file, api-routes.json: the token limits and prices that bound what each of
// the eight API routes may spend, and the address and model of the person's own AI service
// (R13). Everything here is pure: the caller reads and writes the file around these functions.
//
// The file is one JSON object keyed by route identifier. An entry is either a token route
// (max_input_tokens, max_output_tokens, optional allowance_tokens; R13 also base_url and an
// optional model), whose spending is counted in tokens, or a dollar route (eight members:
// input_per_mtok_usd, output_per_mtok_usd, tool_call_usd, max_input_tokens, max_output_tokens,
// max_tool_calls, max_request_usd, allowance_usd). The program itself writes only token routes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "providers/apiroute.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::apiconfig {

// The most of the request settings file (api-routes.json) that is read: a settings record.
inline constexpr std::size_t kMostSettingsBytes = fileio::kSettingsBytes;

// The API routes in the order used everywhere.
inline constexpr std::array<std::string_view, 8> kRoutes = {"R3", "R5", "R8", "R9", "R10", "R11", "R12", "R13"};

// One route's validated settings. Amounts are micro-units: micro-dollars on a dollar route,
// tokens on a token route (whose prices of 1,000,000 per million tokens make a computed cost
// equal its tokens).
struct RouteConfig {
  std::optional<std::string> base_url;  // R13: the normalised address of the own service
  std::optional<std::string> model;     // R13: the own service's model, when named
  std::uint64_t input_micro_per_mtok = 0;
  std::uint64_t output_micro_per_mtok = 0;
  std::uint64_t tool_call_micro = 0;
  std::uint64_t max_input_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t max_request_micro = 0;
  std::uint32_t max_tool_calls = 0;
  std::uint64_t allowance_micro = 0;
  bool counts_tokens = false;

  apiroute::Prices prices() const;
  apiroute::Limits limits() const;
  friend bool operator==(const RouteConfig&, const RouteConfig&) = default;
};

// Route identifier to settings, in byte order of the identifiers.
using Config = std::map<std::string, RouteConfig, std::less<>>;

// KeyUnreadable: the route has settings, but the keyring cannot say whether its key is there (it
// cannot be reached, or keeps the key locked); the route cannot run, since its requests would go
// out without a key that may well be saved.
enum class RouteState { Ready, NoKey, NotConfigured, KeyUnreadable };

// "ready", "no_key", "not_configured", "key_unreadable".
std::string_view state_text(RouteState state);

// Whether the keyring holds a key for an account (such as "openai-api"), or the sentence saying
// why the keyring cannot tell.
using HasKey = std::function<Result<bool>(std::string_view account)>;

// Checks the whole file. Gives the settings only when there is no problem at all; otherwise
// every problem found, in byte order of the route names.
Checked<Config> parse(const json::Value& file);

// The eight routes in route order with their state. R13 is ready whenever it has settings and the
// keyring can tell whether its key is there (the key is optional); every other route needs
// settings and a key.
std::vector<std::pair<std::string, RouteState>> states(const Config& config, const HasKey& has_key);

// The route-state answer of the Settings screen: one object per route, in route order, with
// `route` and `state`; R13 with settings also has `address`, `model` (each null when unset) and
// `has_key` (null when the keyring cannot tell); a route in the state "key_unreadable" also has
// `key_error`, the keyring's sentence.
json::Value states_json(const Config& config, const HasKey& has_key);

// One engine per ready route, in route order, from the caller's factory
// (provider, settings) -> engine.
template <typename MakeEngine>
auto ready_engines(const Config& config, const HasKey& has_key, MakeEngine&& make_engine) {
  using Engine = std::invoke_result_t<MakeEngine&, apiroute::Provider, const RouteConfig&>;
  std::vector<std::pair<std::string, Engine>> engines;
  for (auto& [route, state] : states(config, has_key)) {
    if (state != RouteState::Ready) continue;
    auto provider = apiroute::Provider::for_route(route);
    engines.emplace_back(route, make_engine(*provider, config.find(route)->second));
  }
  return engines;
}

// The new file text after a key was saved for `route`: the route gets default token limits
// unless it already has an entry, which is left as it is. `current` is absent when the file
// does not exist.
Result<std::string> with_key_defaults(std::optional<std::string_view> current, std::string_view route);

// The new file text with the own service's address and model saved in R13 (its limits kept, or
// defaults when R13 is new).
Result<std::string> with_custom_ai(std::optional<std::string_view> current, std::string_view address,
                                   std::string_view model);

// The new file text without R13.
Result<std::string> without_custom_ai(std::string_view current);

}  // namespace noxel_core::apiconfig
