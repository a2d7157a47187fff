// The review state of one project (the artifact registry, each artifact's review and the findings
// the person escalated), rebuilt from the project's journal; the operations that change it (a
// review in three phases, the person's decisions, the owner's revision); and the driver's helpers:
// the team member that does a review, the sentences of artifact registry refusals, the journalled
// form of a report, the stored file of an artifact version, and the per-finding texts that
// summaries and owner revisions are built from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "review/model_call.hpp"
#include "review/review.hpp"
#include "stage/engine.hpp"
#include "store/artifact.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::peer {

// A copy of the first assignment of `role` (exact text) on the current plan's team.
Result<plan::Assignment> team_member(const flow::Studio& studio, std::string_view role);

// The sentence shown when a revision or a re-run cannot be recorded.
std::string refusal_text(const artifact::Refusal& refusal);

// The report as it is journalled; `review::parse_report` reads it back into an equal report.
json::Value findings_json(const review::Report& report);

// A stored version of an artifact: its SHA-256 text, the path of its file inside the project's
// `artifacts` folder and the file's bytes.
struct StoredFile {
  std::string sha256;
  std::filesystem::path path;
  std::string bytes;
};

// The newest entry of the project's artifacts list named `name` (and, when given, with that
// SHA-256), with its file read through `workspace::Project::read_artifact`: the list may have been
// edited, so an entry naming anything but a plain regular file of the `artifacts` folder fails
// with that reader's sentence and no other file is ever read.
Result<StoredFile> stored(const flow::Studio& studio, std::string_view name,
                          std::optional<std::string_view> sha256 = std::nullopt);

// {claim, decision, escalated, evidence, id, reason}: decision "accept", "reject" or null; the
// reason of a rejection or null.
json::Value finding_summary(const review::Finding& finding, const review::Decision* decision, bool escalated);

// "- [id] claim (evidence: evidence)" and a line break: one line of an owner's revision prompt.
std::string revision_line(const review::Finding& finding);

// The debug form of a review refusal, as operations report it to the caller.
std::string fmt_err(const review::Refusal& refusal);

// One review between its three phases: what `begin_review` started, carried by the caller to the
// provider call and to the finish.
struct PendingReview {
  flow::Dispatch dispatch;       // the review task: subject "review:{artifact}", kind "review"
  plan::Assignment assignment;   // the reviewer's member of the approved team
  std::string prompt;            // the whole review prompt
  std::string content;           // the version exactly as it was copied into the task folder
  std::string artifact;          // the artifact name
  std::string reviewer;          // the reviewer role as the caller gave it

  bool operator==(const PendingReview&) const = default;
};

// What the review call gave, and the seconds it took.
using TimedReview = model_call::Timed<engine::ReviewRun>;

// The review state of one project. Nothing of it is stored on its own: every change is journalled
// and `open` replays the journal. Every operation runs under the app lock, except
// `run_review_call`, which touches neither a `Peer` nor a `Studio`.
//
// In the task folder of a review or a revision the artifact is always "artifact.md". Once such a
// task is started, a failure to write that copy fails the task with the sentence (no usage), so
// no token hold or running task is left behind.
class Peer {
 public:
  // Replays the project's journal from the first event; stops at the first event the registry or
  // a review refuses (no partial state is answered).
  // Only the events the review state is made of have their payloads read.
  static Result<Peer> open(const flow::Studio& studio);
  // The same over events already read (the whole journal, in id order; other kinds are passed
  // over).
  static Result<Peer> from_events(std::span<const journal::Event> events);
  // Folds in the events that follow those the state was made from, in id order (other kinds are
  // passed over): the state is then what `from_events` gives for all of them. A refusal leaves it
  // half changed; make it again from the whole journal then.
  Result<void> fold(std::span<const journal::Event> events);
  // Whether an event of this kind changes the review state.
  static bool reviews_kind(std::string_view kind);

  // Registers a step's first stored result as a new artifact owned by `owner`: answers 1.
  Result<std::uint32_t> register_artifact(flow::Studio& studio, std::string_view name, std::string_view owner,
                                          std::uint64_t now);
  // Records a newer stored result made by running the owner's step again; a result with the head's
  // SHA-256 changes nothing and journals nothing.
  Result<void> follow(flow::Studio& studio, std::string_view name, std::uint64_t now);

  // Starts a review of the artifact's current version by `reviewer`, any role of the approved
  // team (the owner included): copies the stored version into a new review task as artifact.md and
  // builds the prompt from the plan's brief and the project's rules. Refuses before starting a
  // task with "the role \"{role}\" is not on the approved team", a registry refusal in its debug
  // form, the stored file's sentence, or the gate's sentence.
  Result<PendingReview> begin_review(flow::Studio& studio, std::string_view name, std::string_view reviewer,
                                     std::uint64_t now) const;
  // The provider call of a started review, with the report schema and the copied artifact sent
  // along as data. Never fails: a failed call is a run whose ok is false.
  static TimedReview run_review_call(const engine::Engine& engine, const PendingReview& pending);
  // Journals the call's timing, checks the answer (the copy left unchanged, a reply that meets the
  // report schema and reads as a report about the current version) and takes the report in:
  // "review.received" and a finished task. A refused answer journals "review.refused" and fails
  // the task with the reason, which is answered; the call's usage is recorded either way.
  Result<review::Outcome> finish_review(flow::Studio& studio, const PendingReview& pending,
                                        const engine::ReviewRun& run, std::uint64_t now, double secs);

  // Records the person's decision on a finding of the artifact's latest report and journals it
  // ("review.decided"); the finding's escalation mark goes once the decision is journalled.
  Result<void> decide(flow::Studio& studio, std::string_view name, std::string_view finding,
                      review::Decision decision, std::uint64_t now);
  // The owner's revision, provider call included (the caller holds the app lock throughout): `by`
  // must own the artifact and `base` be its head. The owner gets the accepted findings and the
  // version as artifact.md; an edited file is stored as the next version (material or not by its
  // words) and answered by number. A failed call or an untouched file fails the task with "the
  // revision did not finish: {}" or "the owner made no change to the artifact".
  Result<std::uint32_t> revise(flow::Studio& studio, const engine::Engine& engine, std::string_view name,
                               std::string_view by, std::string_view base, std::uint64_t now);

  // {name: {findings, head, owner, reviewers, version}} for every registered artifact.
  json::Value summaries() const;

  const artifact::Registry& registry() const { return registry_; }
  const std::map<std::string, review::Review, std::less<>>& reviews() const { return reviews_; }
  const std::set<std::pair<std::string, std::string>>& escalated() const { return escalated_; }

  // Equal registries (artifacts, versions, reviews), reviews and escalation marks.
  bool operator==(const Peer& other) const;

 private:
  artifact::Registry registry_;
  std::map<std::string, review::Review, std::less<>> reviews_;
  std::set<std::pair<std::string, std::string>> escalated_;
};

}  // namespace noxel_core::peer
