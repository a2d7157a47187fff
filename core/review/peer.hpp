// The review state of one project (the artifact registry, each artifact's review and the findings
// the person escalated), rebuilt from the project's journal, and the driver's helpers: the team member that does a review, the sentences of artifact
// registry refusals, the journalled form of a report, the stored file of an artifact version, and
// the per-finding texts that summaries and owner revisions are built from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "review/review.hpp"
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

// The newest entry of the project's artifacts list named `name` (and, when given, with that
// SHA-256): its SHA-256 text and the path of its file inside the project's `artifacts` folder.
// The path is neither opened nor checked here: `file` comes from a stored list, so whoever reads
// the path must refuse anything but a plain regular file directly inside `artifacts`.
Result<std::pair<std::string, std::filesystem::path>> stored(const flow::Studio& studio, std::string_view name,
                                                             std::optional<std::string_view> sha256 = std::nullopt);

// {claim, decision, escalated, evidence, id, reason}: decision "accept", "reject" or null; the
// reason of a rejection or null.
json::Value finding_summary(const review::Finding& finding, const review::Decision* decision, bool escalated);

// "- [id] claim (evidence: evidence)" and a line break: one line of an owner's revision prompt.
std::string revision_line(const review::Finding& finding);

// The debug form of a review refusal, as operations report it to the caller.
std::string fmt_err(const review::Refusal& refusal);

// The review state of one project. Nothing of it is stored on its own: every change is journalled
// and `open` replays the journal. Every operation runs under the app lock.
class Peer {
 public:
  // Replays the project's journal from the first event; stops at the first event the registry or
  // a review refuses (no partial state is answered).
  static Result<Peer> open(const flow::Studio& studio);

  // Registers a step's first stored result as a new artifact owned by `owner`: answers 1.
  Result<std::uint32_t> register_artifact(flow::Studio& studio, std::string_view name, std::string_view owner,
                                          std::uint64_t now);
  // Records a newer stored result made by running the owner's step again; a result with the head's
  // SHA-256 changes nothing and journals nothing.
  Result<void> follow(flow::Studio& studio, std::string_view name, std::uint64_t now);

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
