// Peer review of one artifact: the reviewer's task text, the strict JSON shape of its report, the
// report reader, and the in-memory record of an artifact's review (current findings, the person's
// decisions on them, and the fingerprints that tell a repeated report from a new one).
//
// Everything here is deterministic and holds no I/O: the driver replays journalled reports and
// decisions through the same calls, so the state it rebuilds equals the one the live calls built.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/artifact.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::review {

// One concrete problem a reviewer points to. Each text is trimmed and never empty.
struct Finding {
  std::string id;
  std::string claim;
  std::string evidence;
  bool operator==(const Finding&) const = default;
};

// A reviewer's answer: the SHA-256 of the version it read and its findings in its own order (ids
// unique; the list may be empty).
struct Report {
  std::string reviewed_sha256;
  std::vector<Finding> findings;
  bool operator==(const Report&) const = default;
};

// The person's decision on a finding. A rejection carries its reason unchanged (never blank).
struct Accept {
  bool operator==(const Accept&) const = default;
};
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};
using Decision = std::variant<Accept, Reject>;

// What receiving a report did.
struct Clean {  // the report has no findings
  bool operator==(const Clean&) const = default;
};
struct New {  // the ids of the report's findings, in report order
  std::vector<std::string> ids;
  bool operator==(const New&) const = default;
};
struct Repeated {  // the same claims as the report before it
  bool operator==(const Repeated&) const = default;
};
using Outcome = std::variant<Clean, New, Repeated>;

// Why a review step was refused. A refused step changes nothing.
struct StaleReport {
  std::string reviewed;  // the report's SHA-256
  std::string head;      // the SHA-256 of the artifact's current version
  bool operator==(const StaleReport&) const = default;
};
struct Artifact {
  artifact::Refusal refusal;
  bool operator==(const Artifact&) const = default;
};
struct UnknownFinding {
  std::string id;
  bool operator==(const UnknownFinding&) const = default;
};
struct NoReason {
  std::string id;
  bool operator==(const NoReason&) const = default;
};
struct AlreadyDecided {
  std::string id;
  bool operator==(const AlreadyDecided&) const = default;
};
using Refusal = std::variant<StaleReport, Artifact, UnknownFinding, NoReason, AlreadyDecided>;

// Diagnostic form: UnknownFinding("F7"), StaleReport { reviewed: "…", head: "…" },
// Artifact(UnknownArtifact("summary")).
std::string to_string(const Refusal& refusal);

// The review of one artifact; a new one is empty.
class Review {
 public:
  // Checks the report against the artifact's current version, records the reviewer's review in
  // the registry, clears every decision and makes the report's findings the current ones.
  std::expected<Outcome, Refusal> receive(artifact::Registry& registry, std::string_view name,
                                          std::string_view reviewer, const Report& report);
  // Records the decision on one of the current findings; a decision is never changed.
  std::expected<void, Refusal> decide(std::string_view id, Decision decision);

  const std::vector<Finding>& findings() const { return findings_; }
  const std::map<std::string, Decision, std::less<>>& decisions() const { return decisions_; }
  // The fingerprints of the last received report, kept only while that report had findings.
  const std::optional<std::set<std::string>>& fingerprints() const { return fingerprints_; }

  bool operator==(const Review&) const = default;

 private:
  std::optional<std::set<std::string>> fingerprints_;
  std::vector<Finding> findings_;
  std::map<std::string, Decision, std::less<>> decisions_;
};

// The reviewer's task: the brief, the file to read and the SHA-256 to copy back.
std::string review_prompt(std::string_view brief, std::string_view file, std::string_view sha256);

// The JSON Schema the engine's answer must meet before `parse_report` reads it.
json::Value report_schema();

// Reads a report, stopping at the first problem.
Result<Report> parse_report(const json::Value& value);

// The claim's words joined by single spaces, lower-cased: spacing and letter case do not tell two
// findings apart; the id and evidence take no part.
std::string fingerprint(const Finding& finding);

}  // namespace noxel_core::review
