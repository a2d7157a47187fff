// The subscription engine and the routing engine.
#include "stage/engine.hpp"

#include <chrono>
#include <cmath>

#include "stage/engine_internal.hpp"
#include "stage/fallback.hpp"
#include "stage/lead.hpp"
#include "store/route.hpp"

namespace noxel_core::engine {
namespace {

// How often the opening check looks at the subscription plan windows.
constexpr auto kWindowPoll = std::chrono::seconds(120);
// A window at this share or more (rounded to a whole percent) halts AI work.
constexpr double kWindowLimit = 50;

// The two "unknown" usage entries of a call that reached no provider.
std::vector<meters::Entry> unknown_usage(const RunRequest& request) {
  // Both amounts go in as nullopt, so the meters record them as unknown and not as zero.
  return lead::usage_entries(request.task, request.model, std::nullopt, std::nullopt);
}

// "{label} plan window {name} is at {share}%" for the first window at the limit, or none.
std::optional<std::string> full_window(const Engine& engine, std::string_view label) {
  // An engine that reports no windows counts as not full, so it can't halt work.
  auto windows = engine.plan_windows();
  if (!windows) return std::nullopt;
  // The share is rounded before the comparison: 49.5 becomes 50 and halts, 49.4 becomes 49 and
  // does not. The message prints the unrounded share, and the first window at the limit wins even
  // when a later one is fuller.
  for (const auto& [name, share] : *windows)
    if (std::round(share) >= kWindowLimit) return say::full_window(label, name, meters::number_text(share));
  return std::nullopt;
}

}  // namespace

// ---- SubscriptionUnavailable ----

std::string SubscriptionUnavailable::label() const { return "live"; }

Result<PlanProposal> SubscriptionUnavailable::propose_plan(std::string_view) const {
  return fail(std::string(say::kSubscriptionPlan));
}

std::optional<std::vector<PlanWindow>> SubscriptionUnavailable::plan_windows() const { return std::nullopt; }

WorkerResult SubscriptionUnavailable::run_worker(const RunRequest& request) const {
  return WorkerResult{std::string(say::kSubscriptionWorker), unknown_usage(request), false};
}

ReviewRun SubscriptionUnavailable::run_review(const RunRequest& request, const json::Value&) const {
  return ReviewRun{say::subscription_review(request.route), unknown_usage(request),
                   std::nullopt, false};
}

// ---- RoutedEngine ----

RoutedEngine::RoutedEngine()
    : RoutedEngine(std::make_unique<SubscriptionUnavailable>(), std::make_unique<SubscriptionUnavailable>()) {}

// Both engines must be non-null, because label() and blocked() dereference them without a check.
RoutedEngine::RoutedEngine(std::unique_ptr<Engine> r1, std::unique_ptr<Engine> r2)
    : r1_(std::move(r1)), r2_(std::move(r2)) {}

RoutedEngine::RoutedEngine(RoutedEngine&&) noexcept = default;
RoutedEngine& RoutedEngine::operator=(RoutedEngine&&) noexcept = default;
RoutedEngine::~RoutedEngine() = default;

// Copies of a latch share their state, so a trip here is seen by the caller and by other engines
// on the same latch.
RoutedEngine RoutedEngine::with_latch(stop::StopLatch latch) && {
  latch_ = std::move(latch);
  return std::move(*this);
}

RoutedEngine RoutedEngine::with_cancel(std::shared_ptr<std::atomic<bool>> flag) && {
  cancel_ = std::move(flag);
  return std::move(*this);
}

// A later engine for the same route replaces the earlier one. The erase has to come first, since
// `route` is moved from on the next line. An entry for R1 or R2 is stored but not reached, because
// engine_for() answers those two before it looks at the table.
RoutedEngine RoutedEngine::with_route(std::string route, std::unique_ptr<Engine> engine) && {
  std::erase_if(routes_, [&](const auto& pair) { return pair.first == route; });
  routes_.emplace_back(std::move(route), std::move(engine));
  return std::move(*this);
}

// Only the id is kept and it is looked up per plan request, so this may be called before or after
// with_route().
RoutedEngine RoutedEngine::with_planner(std::string route) && {
  planner_ = std::move(route);
  return std::move(*this);
}

// The gate run before each plan, worker and review call. A tripped latch is reported ahead of a
// stop request, and without a latch the plan windows are not looked at.
Result<void> RoutedEngine::blocked() const {
  if (latch_) {
    TRY_VOID(latch_->check());
    // A due answer uses up the poll for everyone on this latch, so the windows are read at most
    // once per interval.
    if (latch_->poll_due(kWindowPoll)) {
      auto message = full_window(*r1_, "Codex");
      if (!message) message = full_window(*r2_, "Claude");
      if (message) {
        // Tripping and then checking gives this caller the same hold sentence that later calls
        // get, not the bare message.
        latch_->trip(*message);
        TRY_VOID(latch_->check());
      }
    }
  }
  // A stop request leaves the latch untouched, so calls pass again once the flag is cleared.
  if (cancel_ && cancel_->load(std::memory_order_seq_cst)) return fail(std::string(say::kStopRequested));
  return {};
}

const Engine* RoutedEngine::engine_for(std::string_view route) const {
  if (route == "R1") return r1_.get();
  if (route == "R2") return r2_.get();
  for (const auto& [id, engine] : routes_)
    if (id == route) return engine.get();
  return nullptr;
}

// Trips the latch with the full failure text for the four kinds that must halt all work.
// Unrecognised text and other kinds end only the current call.
void RoutedEngine::classify(std::string_view failure) const {
  if (!latch_) return;
  auto kind = fallback::Failure::from_note(failure);
  if (!kind) return;
  switch (kind->kind()) {
    case fallback::Failure::BillingRouteMismatch:
    case fallback::Failure::StopRule:
    case fallback::Failure::OutsideWrite:
    case fallback::Failure::PolicyViolation:
      latch_->trip(failure);
      break;
    default:
      break;
  }
}

std::string RoutedEngine::label() const {
  if (r1_->label() != "live" || r2_->label() != "live") return "replay";
  for (const auto& [id, engine] : routes_)
    if (engine->label() != "live") return "replay";
  return "live";
}

std::optional<std::vector<PlanWindow>> RoutedEngine::plan_windows() const { return std::nullopt; }

Result<PlanProposal> RoutedEngine::propose_plan(std::string_view brief) const {
  TRY_VOID(blocked());
  const Engine* engine = planner_ ? engine_for(*planner_) : r1_.get();
  if (!engine) return fail(std::string(say::kNoPlanEngine));
  auto proposal = engine->propose_plan(brief);
  // A missing plan engine returns above without reaching this, so it can't trip the latch.
  if (!proposal) classify(proposal.error());
  return proposal;
}

WorkerResult RoutedEngine::run_worker(const RunRequest& request) const {
  // A held worker call reports no usage at all, while a held review reports the two unknown
  // entries.
  if (auto open = blocked(); !open) return WorkerResult{std::move(open).error(), {}, false};
  WorkerResult result;
  // Checked before the route, so an excluded model reaches no engine. Its refusal goes through
  // classify() below and trips the latch.
  if (route::is_excluded(request.model)) {
    result = WorkerResult{say::excluded(request.model), unknown_usage(request), false};
  } else if (const Engine* engine = engine_for(request.route)) {
    result = engine->run_worker(request);
    // Successful output must not reach classify(), where its wording could be taken for a failure.
    if (result.ok) return result;
  } else {
    result = WorkerResult{say::no_engine(request.route), unknown_usage(request), false};
  }
  classify(result.text);
  return result;
}

ReviewRun RoutedEngine::run_review(const RunRequest& request, const json::Value& schema) const {
  if (auto open = blocked(); !open) return ReviewRun{std::move(open).error(), unknown_usage(request), std::nullopt, false};
  ReviewRun run;
  if (route::is_excluded(request.model)) {
    run = ReviewRun{say::excluded(request.model), unknown_usage(request), std::nullopt, false};
  } else if (const Engine* engine = engine_for(request.route)) {
    run = engine->run_review(request, schema);
    if (run.ok) return run;
  } else {
    run = ReviewRun{say::no_engine(request.route), unknown_usage(request), std::nullopt, false};
  }
  classify(run.text);
  return run;
}

}  // namespace noxel_core::engine
