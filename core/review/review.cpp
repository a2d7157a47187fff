#include "review/review.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::review {

namespace {

template <class... F>
struct ReviewVisit : F... {
  using F::operator()...;
};
template <class... F>
ReviewVisit(F...) -> ReviewVisit<F...>;

constexpr std::string_view kNoReviewedSha = "the report has no reviewed_sha256";
constexpr std::string_view kNoFindingsList = "the report has no findings list";
constexpr std::string_view kFindingNoId = "a finding has no id";
constexpr std::string_view kFindingNoClaim = "a finding has no claim";
constexpr std::string_view kFindingNoEvidence = "a finding has no evidence";

// The trimmed text of `key` in `object` when it is a string with something besides white space.
std::optional<std::string> report_text(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json::Value review_string_schema() { return json::Value{{"type", "string"}}; }

}  // namespace

std::string to_string(const Refusal& refusal) {
  return std::visit(
      ReviewVisit{
          [](const StaleReport& r) {
            return fmt::format("StaleReport {{ reviewed: {}, head: {} }}", text::debug_quote(r.reviewed),
                               text::debug_quote(r.head));
          },
          [](const Artifact& r) { return fmt::format("Artifact({})", artifact::to_string(r.refusal)); },
          [](const UnknownFinding& r) { return fmt::format("UnknownFinding({})", text::debug_quote(r.id)); },
          [](const NoReason& r) { return fmt::format("NoReason({})", text::debug_quote(r.id)); },
          [](const AlreadyDecided& r) { return fmt::format("AlreadyDecided({})", text::debug_quote(r.id)); },
      },
      refusal);
}

std::expected<Outcome, Refusal> Review::receive(artifact::Registry& registry, std::string_view name,
                                                 std::string_view reviewer, const Report& report) {
  auto head = registry.head(name);
  if (!head) return std::unexpected(Refusal(Artifact{head.error()}));
  const std::string current = (*head)->sha256;
  if (report.reviewed_sha256 != current) return std::unexpected(Refusal(StaleReport{report.reviewed_sha256, current}));
  if (auto recorded = registry.record_review(name, reviewer, current); !recorded)
    return std::unexpected(Refusal(Artifact{recorded.error()}));

  decisions_.clear();
  if (report.findings.empty()) {
    findings_.clear();
    fingerprints_.reset();
    return Outcome(Clean{});
  }
  std::set<std::string> prints;
  for (const Finding& f : report.findings) prints.insert(fingerprint(f));
  Outcome outcome = Repeated{};
  if (!fingerprints_ || *fingerprints_ != prints) {
    New fresh;
    for (const Finding& f : report.findings) fresh.ids.push_back(f.id);
    outcome = std::move(fresh);
  }
  fingerprints_ = std::move(prints);
  findings_ = report.findings;
  return outcome;
}

std::expected<void, Refusal> Review::decide(std::string_view id, Decision decision) {
  bool known = false;
  for (const Finding& f : findings_) known = known || f.id == id;
  if (!known) return std::unexpected(Refusal(UnknownFinding{std::string(id)}));
  if (decisions_.contains(id)) return std::unexpected(Refusal(AlreadyDecided{std::string(id)}));
  if (const Reject* reject = std::get_if<Reject>(&decision); reject != nullptr && text::trim(reject->reason).empty())
    return std::unexpected(Refusal(NoReason{std::string(id)}));
  decisions_.emplace(std::string(id), std::move(decision));
  return {};
}

std::string review_prompt(std::string_view brief, std::string_view file, std::string_view sha256) {
  return fmt::format(
      "You are a reviewer on a team. The brief the author worked from is:\n"
      "{}\n"
      "\n"
      "Read the file {} in the current directory. Its SHA-256 is {}; copy that value into reviewed_sha256 "
      "exactly.\n"
      "List each concrete problem you find as a finding with a short id, a claim, and the evidence (a quote or "
      "line). Report only problems you can point to. If you find none, return an empty findings list.\n"
      "Do not edit or change any file. Reply only with the report.",
      brief, file, sha256);
}

json::Value report_schema() {
  json::Value finding = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::Value::array({"id", "claim", "evidence"})},
      {"properties",
       {{"id", review_string_schema()}, {"claim", review_string_schema()}, {"evidence", review_string_schema()}}},
  };
  return json::Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::Value::array({"reviewed_sha256", "findings"})},
      {"properties",
       {{"reviewed_sha256", review_string_schema()},
        {"findings", {{"type", "array"}, {"items", std::move(finding)}}}}},
  };
}

Result<Report> parse_report(const json::Value& value) {
  Report report;
  auto sha = report_text(value, "reviewed_sha256");
  if (!sha) return fail(std::string(kNoReviewedSha));
  report.reviewed_sha256 = std::move(*sha);
  auto list = value.find("findings");
  if (list == value.end() || !list->is_array()) return fail(std::string(kNoFindingsList));
  std::set<std::string, std::less<>> seen;
  for (const json::Value& element : *list) {
    auto id = report_text(element, "id");
    if (!id) return fail(std::string(kFindingNoId));
    auto claim = report_text(element, "claim");
    if (!claim) return fail(std::string(kFindingNoClaim));
    auto evidence = report_text(element, "evidence");
    if (!evidence) return fail(std::string(kFindingNoEvidence));
    if (!seen.insert(*id).second) return fail(fmt::format("the finding id {} is used twice", text::debug_quote(*id)));
    report.findings.push_back(Finding{std::move(*id), std::move(*claim), std::move(*evidence)});
  }
  return report;
}

std::string fingerprint(const Finding& finding) {
  std::string joined;
  for (std::string_view word : text::split_white_space(finding.claim)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return text::to_lower(joined);
}

}  // namespace noxel_core::review
