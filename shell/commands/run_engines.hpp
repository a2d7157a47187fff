// The engine of one AI command: a fresh routing engine over one API engine per ready route, built
// from the route settings, the keyring and (for OpenRouter) the saved model catalog as they are
// now. Nothing is cached between commands, so a key saved a moment ago is used by the next run.
//
// The run's own stop flag reaches the routing engine's checks and every API engine's retry
// waits; the run's notice slot receives the waits' countdown for its pulse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/api_engine.hpp"
#include "providers/apiconfig.hpp"
#include "providers/custom_ai.hpp"
#include "providers/keychain.hpp"
#include "shell/shared.hpp"
#include "stage/engine.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace noxel_app {

// Where one API engine's requests may go: the own service's accepted address, or else the list
// of hosts a model client may reach (a list holding only the empty name reaches nothing).
struct TransportPlan {
  std::optional<noxel_core::custom_ai::Address> own;
  std::vector<std::string> hosts;

  friend bool operator==(const TransportPlan&, const TransportPlan&) = default;
};

// What the runs are made with beyond the shared state: the keyring, the clients, the sleep of the
// retry waits and the wall clock. `system()` is the program's own; tests pass their fakes.
struct RunKit {
  std::function<noxel_core::keychain::Keychain()> keychain;
  std::function<std::shared_ptr<const noxel_core::api_transport::ApiTransport>(const TransportPlan&)> transport;
  noxel_core::api_engine::Sleep sleep;  // empty: the plain sleep
  noxel_core::clock::Source now = noxel_core::clock::now;

  static RunKit system();
};

// The client of a route: the own service's address when the settings hold one the address check
// accepts; a client that reaches nothing when R13's address is missing or refused; otherwise the
// provider's one API host.
TransportPlan transport_plan(noxel_core::apiroute::Provider provider, const noxel_core::apiconfig::RouteConfig& route);

// What every API engine of one run shares.
struct RunParts {
  RunStops::Flag stop;
  std::shared_ptr<noxel_core::api_engine::NoticeSlot> notice;
  bool keep_nothing = false;
};

// One API engine for a ready route, set up as a run needs it.
std::unique_ptr<noxel_core::engine::Engine> api_engine_for(const Shared& sh, const RunKit& kit, const RunParts& parts,
                                                           noxel_core::apiroute::Provider provider,
                                                           const noxel_core::apiconfig::RouteConfig& route);

// "unknown engine \"{}\"" for any name but "live"; none for "live".
std::optional<std::string> unknown_engine(std::string_view name);

// The engine of one command: a routing engine with the ready routes' engines, OpenRouter first
// when it is ready and the others in route order, the first of them answering plan proposals.
// Refuses an unknown name before any lock, and with the no-connection
// sentence when no route is ready. Reads the open plan's privacy choice under the app lock (a
// broken lock throws its name).
noxel_core::Result<std::unique_ptr<noxel_core::engine::Engine>> engine_for_at(
    std::string_view name, const Shared& sh, const RunKit& kit, const RunStops::Flag& stop,
    const std::shared_ptr<noxel_core::api_engine::NoticeSlot>& notice);

inline constexpr std::string_view kNoConnection =
    "Connect an API key in Settings → AI connections before running AI work. Drafts and local project setup "
    "remain available.";

}  // namespace noxel_app
