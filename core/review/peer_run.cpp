// Running a review in three phases, so that the provider call does not hold the app lock:
// `begin_review` starts the review task under the lock, `run_review_call` makes the call without
// it, and `finish_review` checks and records the report under the lock again.

#include <fmt/format.h>

#include "review/peer.hpp"
#include "review/model_call.hpp"
#include "review/peer_internal.hpp"
#include "stage/exercise.hpp"
#include "textsafety/schema.hpp"
#include "util/clock.hpp"

namespace noxel_core::peer {

namespace {

constexpr std::string_view kReviewKind = "review";
constexpr std::string_view kRulesTemplate = "{}\n\n{}\nAlso report any place where the file breaks these rules.";
constexpr std::string_view kNotFinished = "the review did not finish: {}";
constexpr std::string_view kUnreadableReport =
    "the reviewer answered, but not in a form Fernhive can read. Ask for the review again";
constexpr std::string_view kFileChanged = "the reviewer changed the file it was given, so its report is not used";
constexpr std::string_view kNoReport = "the reviewer returned no report";
constexpr std::string_view kSchemaMismatch = "the report does not match its schema: {}";
constexpr std::string_view kStale = "the report is about another version (stale): it reviewed {}, the current version is {}";

// Puts "; " between the parts and nothing at the ends: two problems a and b give "a; b".
std::string joined_problems(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

}  // namespace

// Leaves the `Peer` itself unchanged: the started task lives in the studio, and the rest travels
// in the `PendingReview`. The artifact may therefore move on before the report arrives, which
// `finish_review` has to notice.
Result<PendingReview> Peer::begin_review(flow::Studio& studio, std::string_view name, std::string_view reviewer,
                                         std::uint64_t now) const {
  plan::Assignment assignment = TRY(team_member(studio, reviewer));
  auto head = registry_.head(name);
  if (!head) return fail(artifact::to_string(head.error()));
  const std::string sha256 = (*head)->sha256;
  // Looked up by the head's SHA-256, so the reviewer reads the version the registry holds as
  // current, not just the newest entry of that name.
  StoredFile file = TRY(stored(studio, name, sha256));

  std::string brief = studio.plan() ? studio.plan()->brief : std::string();
  const std::string rules = TRY(exercise::instructions(studio.project().root()));
  // With no rules the brief goes into the prompt as it is, without the closing request to report
  // broken rules.
  if (!rules.empty()) brief = fmt::format(fmt::runtime(kRulesTemplate), brief, rules);

  TRY_VOID(studio.open_gate());
  const std::string subject = fmt::format("review:{}", name);
  flow::Dispatch dispatch = TRY(studio.start_task(subject, kReviewKind, clock::stamp(now)));
  // A failed copy has already ended the task, so returning the error is enough here.
  TRY_VOID(detail::copy_into_task(studio, dispatch, file.bytes, now));
  std::string prompt = review::review_prompt(brief, detail::kTaskFile, sha256);
  // The bytes are moved only now, after the copy was written from them. They are kept to show
  // later whether the reviewer changed its file.
  return PendingReview{std::move(dispatch), std::move(assignment), std::move(prompt),
                       std::move(file.bytes), std::string(name), std::string(reviewer)};
}

// Static and limited to its two arguments, so it can run without the app lock while other
// operations change the `Peer`.
TimedReview Peer::run_review_call(const engine::Engine& engine, const PendingReview& pending) {
  const engine::RunRequest request = model_call::request(pending.dispatch, pending.assignment, pending.prompt, true);
  return model_call::ask(engine, request, review::report_schema());
}

Result<review::Outcome> Peer::finish_review(flow::Studio& studio, const PendingReview& pending,
                                            const engine::ReviewRun& run, std::uint64_t now, double secs) {
  const std::int64_t at = clock::stamp(now);
  // Recorded before the answer is looked at, so the timing of a refused review is journalled as
  // well.
  const model_call::Ending ending =
      TRY(model_call::Ending::record(studio, pending.dispatch.task, pending.assignment, secs, at));

  // A refused answer is journalled as such and ends the task as failed, with the call's usage.
  auto refuse = [&](std::string reason) -> Result<review::Outcome> {
    const json::Value payload{{"name", pending.artifact}, {"reason", reason}, {"reviewer", pending.reviewer}};
    // The refusal is journalled before the task is failed, and `reason` is moved only after the
    // payload has copied it.
    TRY(studio.journal().append("review.refused", payload, at));
    return ending.fail(std::move(reason), run.usage);
  };

  // The engine's marker for an unreadable answer is replaced with a sentence for the person; any
  // other failure text is shown as it came.
  if (!run.ok)
    return refuse(fmt::format(fmt::runtime(kNotFinished),
                              run.text == engine::kUnreadableAnswer ? kUnreadableReport : std::string_view(run.text)));
  // Comes before the reply is read, so even a well-formed report is refused when the copy differs.
  // A copy that is missing or now a link is refused in the same way.
  auto copy = detail::read_task_copy(pending.dispatch.folder);
  if (!copy || *copy != pending.content) return refuse(std::string(kFileChanged));
  if (!run.reply) return refuse(std::string(kNoReport));
  // The schema is checked first so that the person sees all its problems in one sentence; parsing
  // can still refuse a reply that passes.
  if (auto problems = schema::validate(review::report_schema(), *run.reply); !problems.empty())
    return refuse(fmt::format(fmt::runtime(kSchemaMismatch), joined_problems(problems)));
  auto report = review::parse_report(*run.reply);
  if (!report) return refuse(std::move(report).error());

  // An artifact's first report makes its review; a refused one leaves no empty review behind,
  // as replaying the journal would not make one either.
  const bool first = !reviews_.contains(pending.artifact);
  // The index creates an empty review when the artifact has none, which is why `first` is worked
  // out before this line.
  auto received = reviews_[pending.artifact].receive(registry_, pending.artifact, pending.reviewer, *report);
  if (!received) {
    if (first) reviews_.erase(pending.artifact);
    // A stale report gets a sentence naming both versions; the other refusals are given in their
    // debug form.
    if (const auto* stale = std::get_if<review::StaleReport>(&received.error()))
      return refuse(fmt::format(fmt::runtime(kStale), stale->reviewed, stale->head));
    return refuse(fmt_err(received.error()));
  }

  const json::Value payload{
      {"name", pending.artifact}, {"report", findings_json(*report)}, {"reviewer", pending.reviewer}};
  // Only a report that the review took in reaches this event, so a replay does not meet one that
  // was refused. The task is finished after it.
  TRY(studio.journal().append("review.received", payload, at));
  TRY_VOID(ending.finish(kReviewKind, run.usage));
  return std::move(*received);
}

}  // namespace noxel_core::peer
