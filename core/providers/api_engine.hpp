// The API engine: the live engine of one API route. For every provider request a step, a review,
// a question, a coordinator message or a plan proposal makes on its route, it holds the worst-case
// cost before anything is sent (in the project's book on OpenRouter, in the application-wide book
// and in its own budget meter), sends the request through a transport, reads the answer, settles
// every hold, reports usage, and retries rate-limited requests after a visible, stoppable wait.
//
// The transport it sends through, and what one send gives back, are in providers/api_transport.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "providers/api_transport.hpp"
#include "providers/apiroute.hpp"
#include "providers/spend.hpp"
#include "sources/connector.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine.hpp"
#include "store/meters.hpp"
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

// ---- Outcomes of a provider call ----

// A page an answer cites: (url, title).
using Page = std::pair<std::string, std::string>;

struct Answered {
  std::string text;
  std::vector<meters::Entry> usage;
  std::vector<Page> pages;
  friend bool operator==(const Answered&, const Answered&) = default;
};

struct RateLimit {
  api_limits::Kind kind;
  api_limits::Hints hints;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

struct Failed {
  std::string note;  // one finished sentence; empty for a rate limit still to be retried
  std::vector<meters::Entry> usage;
  std::optional<RateLimit> limit;  // set when the attempt ended in a rate limit
  // Whether the request may have reached the provider (and may be charged): set for a send
  // failure the transport says may have been sent and for every answer with a status; clear for
  // refusals, budget stops, a missing key and a send that certainly never left this machine.
  bool sent = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using Outcome = std::variant<Answered, Failed>;

// How an attempt ended, as far as what it may have cost goes. What becomes of the holds it was
// made under is the settle rule (api_engine.cpp): released, charged the worst case, or charged
// the actual cost.
enum class Ending : std::uint8_t {
  NotSent,           // certainly never left this machine: refused, no key, a send that never left
  NoAnswer,          // may have reached the provider, and no answer came back
  Declined,          // answered with a status that charges nothing: a rate limit, a refused key,
                     // any other status below 500
  ServerError,       // answered with a server error (5xx) or a status past 599
  Unreadable,        // answered 2xx with a body that is not an answer
  ReadUsageKnown,    // an answer was read, and what it cost is known
  ReadUsageUnknown,  // an answer was read, and what it cost is not
};

// ---- The retry-notice slot ----

// What an engine waiting to retry tells the person ("… Retrying in 3 seconds."), read by the
// shell's progress pulse. Shared by every engine of a run; empty while no engine waits.
class NoticeSlot {
 public:
  void set(std::string text);
  void clear();
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;  // the "notice" lock
  std::optional<std::string> text_;
};

// ---- The engine ----

// Waits between retries: (seconds, notice) -> whether to go on.
using Wait = std::function<bool(std::uint64_t seconds, std::string_view notice)>;
// Whether a model takes pictures.
using ImageModels = std::function<bool(std::string_view model)>;
// A model's (input, output) price in US dollars per million tokens, when known.
using PriceLookup = std::function<std::optional<std::pair<double, double>>(std::string_view model)>;

// What the model catalog says of one model.
struct ModelFacts {
  std::optional<std::pair<double, double>> prices;  // (input, output) as a `PriceLookup` gives them
  bool sees_images = false;                         // the model takes pictures
  friend bool operator==(const ModelFacts&, const ModelFacts&) = default;
};
// One look at the model catalog for a model. An engine asks it at most once per call, whatever
// the call needs (its price, whether it takes pictures) and however often the call is sent.
using ModelLookup = std::function<ModelFacts(std::string_view model)>;
// How the stoppable wait sleeps one slice; the plain sleep unless a test passes its own.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The fixed texts an engine adds to what it sends.
inline constexpr std::string_view kWorkerSystem = "You are a worker. Follow the instructions exactly.";
inline constexpr std::string_view kReviewerSystem = "You are a reviewer. You cannot change files.";
inline constexpr std::string_view kPlannerSystem = "You plan work. Return a JSON plan; never use tools.";
inline constexpr std::string_view kCodeDraftMarker = "CODE_DRAFT_JSON_V1:";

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
  struct Attempt;
  using BuiltRequest = std::expected<apiroute::Built, apiroute::Refusal>;

  // What the catalog says of the request's model when the call needs to know: when it may be held
  // against a project's limit (`project`) or may carry pictures. Asks the lookup at most once.
  ModelFacts facts(const engine::RunRequest& request, bool project) const;
  // What a call asks of the provider, with the staged pictures (read and encoded here) when the
  // model takes them.
  apiroute::Job job(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
                    bool web_search, const ModelFacts& facts) const;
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

// The most a project may be charged for one request: the system text and prompt (bytes, plus 64)
// at the model's input price and the route's longest answer at its output price, rounded up,
// plus 7,000 micro-dollars for web search; only the web search for a free model priced at 0.
// Fails with the unpriced-model pause when the lookup does not know the model.
Result<std::uint64_t> project_worst_case(std::string_view model, const PriceLookup& prices,
                                         const apiroute::Limits& limits, std::string_view system,
                                         std::string_view prompt, bool web_search);

// The safety stop for a request that may have been charged without an answer: "stopped: …, so
// Fernhive cannot tell whether the request was charged. …" with a clause chosen by the message.
std::string unconfirmed_charge(apiroute::Provider provider, std::string_view message);

// The three usage entries of an attempt that got no usable answer: "tokens" (detail: the model),
// "api_dollars" and "plan_window" (detail: "api"), each without a value and "unknown".
std::vector<meters::Entry> unknown_usage(std::string_view task, std::string_view model);

}  // namespace noxel_core::api_engine
