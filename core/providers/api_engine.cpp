/*
 * Runs worker, review and planning calls on one provider route and keeps cost holds around every
 * send. The three entry points check the request, write a prompt and go through `call`, which
 * builds the request once and loops over attempts; `run_attempt` then holds, sends and settles, in
 * that order. Holds nest: the project's book outermost when it applies, then the application-wide
 * book if there is one, then the engine's own meter. That meter and the attempt counter are shared
 * by concurrent calls and sit behind one mutex. Each entry point turns the `Outcome` into a file,
 * a JSON reply or a checked plan.
 */
#include "providers/api_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "documents/clientfiles.hpp"
#include "providers/api_pictures.hpp"
#include "stage/lead.hpp"
#include "store/flow.hpp"
#include "store/reserve.hpp"
#include "store/route.hpp"
#include "util/fd.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::api_engine {

namespace {

// ---------------------------------------------------------------- words

namespace say {
std::string budget_room(std::uint64_t available, std::uint64_t wanted) {
  return fmt::format(
      "stopped: the API dollar budget has room for {} micro-dollars and this request could cost up to {}", available,
      wanted);
}
std::string budget_refused(std::string_view debug) {
  return fmt::format("stopped: the API dollar budget cannot take this request ({})", debug);
}
std::string wrong_route(std::string_view own, std::string_view asked) {
  return fmt::format("the {} engine runs route {}, not {}", "API", own, asked);
}
constexpr std::string_view kCompleted = "completed";

constexpr std::string_view kBlankBrief = "Describe the outcome before asking for a plan";
constexpr std::string_view kNoPlanningModel = "This provider has no planning model";
constexpr std::string_view kPlanNotJson =
    "The planning answer could not be read as a plan. Try again or choose a ready-made workflow.";
constexpr std::string_view kUnrequested = "The proposed plan named an unrequested provider or model. No plan was saved.";
}  // namespace say

constexpr std::string_view kMeter = "api_dollars";
constexpr std::string_view kProjectFile = "project.json";

using api_answer::failed;

// The clock counts seconds, while the rate-limit hints are dated in milliseconds; the
// multiplication saturates rather than wrapping.
std::uint64_t now_ms(const clock::Source& clock) { return saturating::mul(clock ? clock() : clock::now(), 1'000); }

// The first folder, from the task folder up, that holds a regular file project.json.
std::optional<std::filesystem::path> project_above(const std::filesystem::path& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (auto seen = fd::status(at / kProjectFile); seen && S_ISREG(seen->st_mode)) return at;
    std::filesystem::path parent = at.parent_path();
    // The root is its own parent, so the climb ends there: /work/a tries /work/a, /work and /
    // before giving none. The nearest project wins when projects are nested.
    if (parent == at || parent.empty()) return std::nullopt;
    at = std::move(parent);
  }
}

// Replaces the file's content; a link in its place is refused rather than followed.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  fd::Fd out = TRY(fd::open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC));
  TRY_VOID(fd::write_all(out.get(), bytes));
  // The result of closing is passed on because some file systems report a failed write only then.
  return out.close();
}

}  // namespace

// ---------------------------------------------------------------- free functions

std::optional<std::string> wrong_route(apiroute::Provider provider, std::string_view route) {
  if (route == provider.route()) return std::nullopt;
  return say::wrong_route(provider.route(), route);
}

// ---------------------------------------------------------------- construction

struct ApiEngine::State {
  // Guards both fields below. The engine's const methods change them through `state_`, and keeping
  // the mutex behind a pointer lets the engine itself be moved.
  std::mutex mutex;
  reserve::Reservations meters;
  std::uint64_t calls = 0;
};

ApiEngine::ApiEngine(apiroute::Provider provider, std::shared_ptr<const ApiTransport> transport,
                     std::shared_ptr<const connector::Credentials> keys, apiroute::Limits limits,
                     apiroute::Prices prices, std::uint64_t allowance)
    : provider_(provider),
      transport_(std::move(transport)),
      keys_(std::move(keys)),
      wait_(api_send::plain_wait()),
      limits_(limits),
      state_(std::make_unique<State>()) {
  // `limits_` is the one copy of the prices that both building a request and reading its answer
  // use, so the worst case and the actual cost are worked out at the same rates.
  limits_.prices = prices;
  state_->meters.set_budget(kMeter, allowance);
}

// These three are defined here, not in the header, because destroying or moving the `unique_ptr`
// needs the complete `State`.
ApiEngine::ApiEngine(ApiEngine&&) noexcept = default;
ApiEngine& ApiEngine::operator=(ApiEngine&&) noexcept = default;
ApiEngine::~ApiEngine() = default;

ApiEngine ApiEngine::with_waits(std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<NoticeSlot> notice,
                                Sleep sleep) && {
  wait_ = api_send::stoppable_wait(std::move(stop), std::move(notice), std::move(sleep));
  return std::move(*this);
}

ApiEngine ApiEngine::with_endpoint(std::string address) && {
  endpoint_ = std::move(address);
  return std::move(*this);
}

ApiEngine ApiEngine::with_image_models(ImageModels lookup) && {
  // The flag is read before the lookup is moved away. An empty lookup switches pictures off and
  // leaves the catalog as it was, so prices set earlier stay in use.
  pictures_ = static_cast<bool>(lookup);
  if (!lookup) return std::move(*this);
  catalog_ = api_catalog::with_images(std::move(catalog_), std::move(lookup));
  return std::move(*this);
}

ApiEngine ApiEngine::with_project_limit(PriceLookup prices) && {
  project_limit_ = static_cast<bool>(prices);
  if (!prices) return std::move(*this);
  catalog_ = api_catalog::with_prices(std::move(catalog_), std::move(prices));
  return std::move(*this);
}

ApiEngine ApiEngine::with_catalog(ModelLookup lookup) && {
  // This replaces the whole catalog, so lookups given earlier through `with_image_models` or
  // `with_project_limit` are dropped; either may be called afterwards to override its own field.
  // An empty lookup turns both features off.
  project_limit_ = pictures_ = static_cast<bool>(lookup);
  catalog_ = std::move(lookup);
  return std::move(*this);
}

ApiEngine ApiEngine::with_book(spend::SharedBook book) && {
  book_ = std::move(book);
  return std::move(*this);
}

ApiEngine ApiEngine::with_counts_tokens(bool counts_tokens) && {
  counts_tokens_ = counts_tokens;
  return std::move(*this);
}

ApiEngine ApiEngine::with_keep_nothing(bool keep_nothing) && {
  keep_nothing_ = keep_nothing;
  return std::move(*this);
}

ApiEngine ApiEngine::with_clock(clock::Source clock) && {
  clock_ = std::move(clock);
  return std::move(*this);
}

// ---------------------------------------------------------------- one attempt

std::expected<std::string, Failed> ApiEngine::hold(const engine::RunRequest& request, std::uint64_t amount) const {
  std::string key;
  {
    // The counter makes keys unique within this engine, even for repeated sends of one task:
    // "draft" gives "draft-1", then "draft-2". The lock is let go before the book is used.
    std::lock_guard<std::mutex> guard(state_->mutex);
    key = fmt::format("{}-{}", request.task, ++state_->calls);
  }

  if (book_) {
    // The book comes first; when it refuses, the meter has not been touched and there is nothing
    // to undo.
    auto held = book_->with([&](spend::SpendBook& b) { return b.reserve(key, amount); });
    if (!held) return std::unexpected(failed(held.error(), request));
  }

  std::lock_guard<std::mutex> guard(state_->mutex);
  auto held = state_->meters.reserve(kMeter, key, amount);
  if (!held) {
    // The book already holds the amount under this key. Without this release a request the meter
    // refused would go on taking up room in the application-wide book.
    if (book_) book_->with([&](spend::SpendBook& b) { b.release(key); });
    if (const auto* short_of = std::get_if<reserve::Insufficient>(&held.error()))
      return std::unexpected(failed(say::budget_room(short_of->available, short_of->wanted), request));
    return std::unexpected(failed(say::budget_refused(reserve::to_string(held.error())), request));
  }
  return key;
}

ApiEngine::Attempt ApiEngine::send(const engine::RunRequest& request, const apiroute::Built& built) const {
  auto reply = api_send::post(provider_, *transport_, keys_.get(), built, request);
  // A post that brings no reply already says how it ended, so `settle` can treat it like an
  // attempt that was answered.
  if (!reply) return std::move(reply).error();
  return api_answer::read(provider_, *reply, request, counts_tokens_, limits_.prices, now_ms(clock_));
}

void ApiEngine::settle(std::string_view key, Ending ending, std::optional<std::uint64_t> cost) const {
  {
    // The meter and the book get the same ending and cost, so both follow one settle rule. The
    // lock covers only the meter and is released before the book is entered.
    std::lock_guard<std::mutex> guard(state_->mutex);
    api_send::settle_in(state_->meters, kMeter, key, ending, cost);
  }
  if (book_) book_->with([&](spend::SpendBook& b) { api_send::settle_in(b, key, ending, cost); });
}

ModelFacts ApiEngine::facts(const engine::RunRequest& request, bool project) const {
  // Without a task folder there can be no staged pictures, so the catalog is not asked about them.
  return api_catalog::ask(catalog_, request.model, project, pictures_ && !request.folder.empty());
}

ApiEngine::BuiltRequest ApiEngine::build(const engine::RunRequest& request, std::string_view system,
                                         std::string_view prompt, bool web_search,
                                         std::vector<std::string> images) const {
  // A refusal by the route travels on inside the returned value; `run_attempt` is where it becomes
  // a failed outcome.
  return apiroute::build(
      provider_, api_request::job(request, system, prompt, web_search, std::move(images), endpoint_, keep_nothing_),
      limits_);
}

ApiEngine::Attempt ApiEngine::run_attempt(const engine::RunRequest& request, const BuiltRequest& built) const {
  // A refused request ends here, before `hold`, so it takes no budget and leaves nothing to
  // settle.
  if (!built) return {failed(api_request::refused(built.error()), request), Ending::NotSent};

  auto key = hold(request, built->worst_micro);
  if (!key) return {std::move(key).error(), Ending::NotSent};
  Attempt sent = send(request, *built);
  // Whatever `send` returned is settled, failures included, since a hold left open would keep its
  // worst case reserved. The ending decides between release, worst case and actual cost.
  settle(*key, sent.ending, sent.cost);
  return sent;
}

Outcome ApiEngine::call_once(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
                             bool web_search) const {
  // Passing false for the project means the catalog is asked only when pictures may be sent. A
  // rate limit comes back as it is, with no retry and no project hold.
  const ModelFacts model = facts(request, false);
  return run_attempt(request, build(request, system, prompt, web_search, api_pictures::for_model(request.folder, model)))
      .outcome;
}

// ---------------------------------------------------------------- the call with its retries

Outcome ApiEngine::call(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
                        bool web_search) const {
  // What every send of the call shares: the project the request's folder lies in, what the
  // catalog says of the model, the project hold's amount and the request itself.
  std::optional<std::filesystem::path> project;
  if (project_limit_) project = project_above(request.folder);
  const ModelFacts model = facts(request, project.has_value());
  std::uint64_t total = 0;
  if (project) {
    // The lookup hands back the prices already fetched by `facts` instead of asking the catalog
    // again. If the catalog had none, the call stops here, before anything is held or sent.
    auto worst = project_worst_case(
        request.model, [&](std::string_view) { return model.prices; }, limits_, system, prompt, web_search);
    if (!worst) return Failed{worst.error(), {}, std::nullopt, false};
    total = *worst;
  }
  std::vector<std::string> images = api_pictures::for_model(request.folder, model);
  // The pictures must be counted before `build` takes the vector; after the move the size could no
  // longer be relied on.
  if (project) total = saturating::add(total, api_pictures::project_share(images.size(), model));
  const BuiltRequest built = build(request, system, prompt, web_search, std::move(images));

  for (std::uint64_t attempt = 1;; ++attempt) {
    Outcome outcome;
    // A worst case of 0, such as a free model without web search or pictures that add cost, needs
    // no room in the project's book. The holds inside `run_attempt` still apply.
    if (!project || total == 0) {
      outcome = run_attempt(request, built).outcome;
    } else {
      spend::SharedBook book = spend::project_book(*project);
      std::string key = spend::hold_key(request.task);
      // Each attempt takes its own project hold and settles it before any wait, so no project
      // money stays reserved while a retry is pending.
      auto held = book.with([&](spend::SpendBook& b) { return b.reserve_for_project(key, total); });
      if (!held) return Failed{held.error(), {}, std::nullopt, false};
      Attempt sent = run_attempt(request, built);
      // The project's hold charges what the provider reported; other costs stay at the worst case.
      std::optional<std::uint64_t> reported;
      if (const auto* answered = std::get_if<Answered>(&sent.outcome)) {
        reported = api_answer::reported_micro(*answered);
        // `run_attempt` has already settled its own holds, so this new ending reaches only the
        // project's book. A reported 1,200 micro-dollars settles as `ReadUsageKnown` with 1,200;
        // an answer without a reported figure settles as `ReadUsageUnknown`, even if the inner
        // attempt worked out a cost.
        sent.ending = api_answer::read_ending(reported);
      }
      book.with([&](spend::SpendBook& b) { api_send::settle_in(b, key, sent.ending, reported); });
      outcome = std::move(sent.outcome);
    }

    auto* f = std::get_if<Failed>(&outcome);
    // Only a rate limit goes on to the retry steps; an answer or any other failure ends the call
    // at once.
    if (!f || !f->limit) return outcome;

    std::string sentence = api_limits::sentence(f->limit->kind, provider_ == apiroute::Provider::OpenRouter,
                                                api_catalog::free_model(request.model));
    // Attempts count from 1. When no retry is left, the note joins the rate-limit sentence and the
    // advice, and `limit` stays set in the returned failure.
    if (auto advice = api_send::gives_up(f->limit->kind, attempt)) {
      f->note = fmt::format("{} {}", sentence, *advice);
      return outcome;
    }
    // False means the wait was stopped. `limit` is then cleared, so the result reads as a stopped
    // call and not as a rate limit still to be retried.
    if (!wait_(api_send::retry_seconds(f->limit->hints, attempt, now_ms(clock_)), sentence)) {
      f->note = api_send::stopped_waiting(sentence);
      f->limit.reset();
      return outcome;
    }
  }
}

// ---------------------------------------------------------------- the engine interface

std::string ApiEngine::label() const { return "live"; }

std::optional<std::vector<engine::PlanWindow>> ApiEngine::plan_windows() const { return std::nullopt; }

engine::WorkerResult ApiEngine::run_worker(const engine::RunRequest& request) const {
  if (auto wrong = wrong_route(provider_, request.route))
    return {std::move(*wrong), unknown_usage(request.task, request.model), false};

  // Nothing is sent for a result that has nowhere to go.
  if (request.folder.empty()) return {api_request::no_task_folder(), unknown_usage(request.task, request.model), false};
  auto prompt = api_request::worker_prompt(request);
  if (!prompt) return {std::move(prompt).error(), unknown_usage(request.task, request.model), false};

  Outcome outcome = call(request, kWorkerSystem, *prompt, request.web_search);
  if (auto* f = std::get_if<Failed>(&outcome)) {
    // An owner who changes nothing may answer with nothing at all.
    if (request.existing_artifact && f->note == api_answer::unusable(apiroute::kNoTextAnswer))
      return {std::string(say::kCompleted), std::move(f->usage), true};
    return {std::move(f->note), std::move(f->usage), false};
  }
  auto& answered = std::get<Answered>(outcome);
  // Writing this reply out would replace the existing artifact with the word "done".
  if (request.existing_artifact && api_answer::says_only_done(answered.text))
    return {std::string(say::kCompleted), std::move(answered.usage), true};

  // The fence comes off before the pages are added: a section after the closing fence would keep
  // the whole answer inside it.
  std::string text = clientfiles::document_body(answered.text);
  if (request.web_search) text += api_answer::cited_pages(answered.pages);
  // A failed write still reports the usage, because the provider has already answered and the
  // request counts.
  if (auto written = write_file(request.folder / api_request::kArtifact, text); !written)
    return {api_request::write_failed(written.error()), std::move(answered.usage), false};
  return {std::string(say::kCompleted), std::move(answered.usage), true};
}

engine::ReviewRun ApiEngine::run_review(const engine::RunRequest& request, const json::Value& /*schema*/) const {
  if (auto wrong = wrong_route(provider_, request.route))
    return {std::move(*wrong), unknown_usage(request.task, request.model), std::nullopt, false};

  auto prompt = api_request::review_prompt(request);
  if (!prompt) return {std::move(prompt).error(), unknown_usage(request.task, request.model), std::nullopt, false};
  // Web search is off for a review, whatever the request asks for.
  Outcome outcome = call(request, kReviewerSystem, *prompt, false);
  if (auto* f = std::get_if<Failed>(&outcome)) return {std::move(f->note), std::move(f->usage), std::nullopt, false};
  auto& answered = std::get<Answered>(outcome);
  // Text around the braces is tolerated, so a reply wrapped in a code fence or a short remark can
  // still be read. If that fails, the usage is still reported.
  auto reply = api_answer::braced_json(answered.text);
  if (!reply) return {std::string(engine::kUnreadableAnswer), std::move(answered.usage), std::nullopt, false};
  return {std::string(say::kCompleted), std::move(answered.usage), std::move(reply), true};
}

Result<engine::PlanProposal> ApiEngine::propose_plan(std::string_view brief) const {
  // A blank brief is turned away before a model is chosen or any money is held.
  if (text::trim(brief).empty()) return fail(std::string(say::kBlankBrief));
  const std::string_view route = provider_.route();
  auto model = route::api_default(route);
  if (!model) return fail(std::string(say::kNoPlanningModel));

  std::string prompt = api_request::plan_prompt(route, *model, brief);
  // A plan request has no task folder: no project hold, no pictures.
  engine::RunRequest request{.route = route, .task = "lead", .folder = {}, .prompt = prompt, .model = *model,
                             .effort = "medium"};
  Outcome outcome = call(request, kPlannerSystem, prompt, false);
  if (auto* f = std::get_if<Failed>(&outcome)) return fail(std::move(f->note));
  auto& answered = std::get<Answered>(outcome);
  auto value = api_answer::braced_json(answered.text);
  if (!value) return fail(std::string(say::kPlanNotJson));
  // From here on the answer is checked in stages: it must parse as a plan, pass the flow rules,
  // and name only what was asked for. A failure at any stage returns a sentence and no plan.
  plan::Plan plan = TRY(lead::parse_plan(brief, *value));
  if (Sentences problems = flow::validate_plan(plan); !problems.empty()) {
    std::string joined;
    // All problems are reported together: "A" and "B" become "A; B".
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return fail(std::move(joined));
  }
  // Both the team and the fallbacks must stay on this route and its default model, so an answer
  // cannot bring in another provider or model through a fallback.
  auto unrequested = [&](const plan::Assignment& a) { return a.route != route || a.model != *model; };
  if (std::any_of(plan.team.begin(), plan.team.end(), unrequested) ||
      std::any_of(plan.fallbacks.begin(), plan.fallbacks.end(), unrequested))
    return fail(std::string(say::kUnrequested));
  return engine::PlanProposal{std::move(plan), std::move(answered.usage)};
}

}  // namespace noxel_core::api_engine
