// The API engine: the live engine of one API route. For every provider request a step, a review,
// a question, a coordinator message or a plan proposal makes on its route, it holds the worst-case
// cost before anything is sent (in the project's book on OpenRouter, in the application-wide book
// and in its own budget meter), sends the request through a transport, reads the answer, settles
// every hold, reports usage, and retries rate-limited requests after a visible, stoppable wait.
//
// The transport it sends through, and what one send gives back, are in providers/api_transport.hpp.
// The engine's parts have units of their own beside it: what it asks a provider (api_request), how
// it sends and settles (api_send), how it reads the answer (api_answer), what it asks the model
// catalog (api_catalog) and the pictures it shows a model (api_pictures).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/api_answer.hpp"
#include "providers/api_catalog.hpp"
#include "providers/api_request.hpp"
#include "providers/api_send.hpp"
#include "providers/api_transport.hpp"
#include "providers/apiroute.hpp"
#include "providers/spend.hpp"
#include "sources/connector.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::api_engine {

// The transport and its answers, under the names the engine's callers know.
using api_transport::ApiTransport;
using api_transport::Exchange;
using api_transport::Header;
using api_transport::HintedReply;
using api_transport::Reply;
using api_transport::SendFailure;

// What a call comes to, under the names the engine's callers know (providers/api_answer.hpp).
using api_answer::Answered;
using api_answer::Ending;
using api_answer::Failed;
using api_answer::Outcome;
using api_answer::Page;
using api_answer::RateLimit;
using api_answer::unknown_usage;
using api_answer::unconfirmed_charge;

// What the model catalog says of a model (providers/api_catalog.hpp).
using api_catalog::ImageModels;
using api_catalog::ModelFacts;
using api_catalog::ModelLookup;
using api_catalog::PriceLookup;
using api_catalog::project_worst_case;

// The waits between retries and the notice they show (providers/api_send.hpp).
using api_send::NoticeSlot;
using api_send::Sleep;
using api_send::Wait;

// The fixed texts an engine adds to what it sends (providers/api_request.hpp).
using api_request::kCodeDraftMarker;
using api_request::kPlannerSystem;
using api_request::kReviewerSystem;
using api_request::kWorkerSystem;

// ---- The engine ----

class ApiEngine final : public engine::Engine {
 public:
  // An engine of the provider's route with the route's limits (whose prices are replaced by
  // `prices`) and a budget meter "api_dollars" of `allowance` micro-units. Waits sleep plainly
  // until `with_waits` makes them stoppable; no book, endpoint, pictures or project limit.
  ApiEngine(apiroute::Provider provider, std::shared_ptr<const ApiTransport> transport,
            std::shared_ptr<const connector::Credentials> keys, apiroute::Limits limits, apiroute::Prices prices,
            std::uint64_t allowance);
  ApiEngine(ApiEngine&&) noexcept;
  ApiEngine& operator=(ApiEngine&&) noexcept;
  ~ApiEngine() override;

  // Each setter takes the engine and gives it back changed.
  // Waits that show "{sentence} Retrying in {n} seconds." in the notice slot each second and end
  // early (within half a second) when `stop` is set.
  ApiEngine with_waits(std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<NoticeSlot> notice,
                       Sleep sleep = {}) &&;
  // Replaces the address the request goes to (the own service).
  ApiEngine with_endpoint(std::string address) &&;
  // Sends the task folder's staged pictures to the models the lookup names.
  ApiEngine with_image_models(ImageModels lookup) &&;
  // Turns the project spending limit on, pricing models with the lookup.
  ApiEngine with_project_limit(PriceLookup prices) &&;
  // Both of the above from one lookup: the project spending limit on, priced by the catalog, and
  // the staged pictures sent to the models the catalog says take them.
  ApiEngine with_catalog(ModelLookup lookup) &&;
  // The application-wide book every attempt holds its worst case in.
  ApiEngine with_book(spend::SharedBook book) &&;
  // The route counts tokens, not dollars.
  ApiEngine with_counts_tokens(bool counts_tokens) &&;
  // The project's plan asks providers to keep nothing of the request.
  ApiEngine with_keep_nothing(bool keep_nothing) &&;
  // The clock that rate-limit reset times are compared with.
  ApiEngine with_clock(clock::Source clock) &&;

  // The engine interface.
  std::string label() const override;
  Result<engine::PlanProposal> propose_plan(std::string_view brief) const override;
  std::optional<std::vector<engine::PlanWindow>> plan_windows() const override;
  engine::WorkerResult run_worker(const engine::RunRequest& request) const override;
  engine::ReviewRun run_review(const engine::RunRequest& request, const json::Value& schema) const override;

  // One provider call: the project hold (when the project limit is on and the request's folder
  // lies in a project) around `call_once`, and up to three sends of a rate-limited request. The
  // catalog is asked once and the pictures are read and encoded once for the whole call: every
  // send carries the same request.
  Outcome call(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
               bool web_search) const;
  // One attempt: build, hold in the application-wide book and the engine's meter, send, settle.
  Outcome call_once(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
                    bool web_search) const;

  apiroute::Provider provider() const { return provider_; }

 private:
  struct State;
  using Attempt = api_answer::Attempt;
  using BuiltRequest = std::expected<apiroute::Built, apiroute::Refusal>;

  // What the catalog says of the request's model when the call needs to know: when it may be held
  // against a project's limit (`project`) or may carry pictures. Asks the lookup at most once.
  ModelFacts facts(const engine::RunRequest& request, bool project) const;
  // The request of a call, showing the model `images`.
  BuiltRequest build(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
                     bool web_search, std::vector<std::string> images) const;
  // One attempt (what `call_once` gives) of the built request, with how it ended, for the project
  // hold around it.
  Attempt run_attempt(const engine::RunRequest& request, const BuiltRequest& built) const;
  // Holds `amount` under a fresh key in the application-wide book and the engine's meter, or
  // gives the refusal with nothing held.
  std::expected<std::string, Failed> hold(const engine::RunRequest& request, std::uint64_t amount) const;
  // Sends the built request with its key and reads the answer. Touches no hold.
  Attempt send(const engine::RunRequest& request, const apiroute::Built& built) const;
  // Settles or releases both holds of `key` by the settle rule.
  void settle(std::string_view key, Ending ending, std::optional<std::uint64_t> cost) const;

  apiroute::Provider provider_;
  std::optional<std::string> endpoint_;
  std::shared_ptr<const ApiTransport> transport_;
  std::shared_ptr<const connector::Credentials> keys_;
  Wait wait_;
  apiroute::Limits limits_;
  std::optional<spend::SharedBook> book_;
  ModelLookup catalog_;        // prices and pictures of a model; empty when neither is on
  bool project_limit_ = false;  // the project spending limit is on, priced by `catalog_`
  bool pictures_ = false;       // pictures go to the models `catalog_` says take them
  bool counts_tokens_ = false;
  bool keep_nothing_ = false;
  clock::Source clock_;
  std::unique_ptr<State> state_;  // the budget meter and the attempt count, behind a lock
};

// None when the engine of `provider` may run `route`; otherwise "the API engine runs route {},
// not {}".
std::optional<std::string> wrong_route(apiroute::Provider provider, std::string_view route);

}  // namespace noxel_core::api_engine
