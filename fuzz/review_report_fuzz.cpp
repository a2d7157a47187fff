// The reviewer's report reader: a model's JSON answer turned into a report. Whatever the answer
// holds, a read report has trimmed, non-empty texts and unique ids, reads back from its journalled
// form, and is taken in by a review as new (or clean), then as repeated (or clean) the second time.
#include <set>
#include <variant>

#include "review/peer.hpp"
#include "review/review.hpp"
#include "store/artifact.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

bool trimmed_text(const std::string& s) { return !s.empty() && text::trim(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse(fuzz::text_of(data, size));
  if (!value) return 0;
  const auto report = review::parse_report(*value);
  if (!report) {
    fuzz::check(!report.error().empty(), "a refusal says why");
    return 0;
  }
  fuzz::check(trimmed_text(report->reviewed_sha256), "the reviewed SHA-256 is trimmed and not empty");
  std::set<std::string> ids;
  for (const review::Finding& f : report->findings) {
    fuzz::check(trimmed_text(f.id) && trimmed_text(f.claim) && trimmed_text(f.evidence),
                "finding texts are trimmed and not empty");
    fuzz::check(ids.insert(f.id).second, "finding ids are unique");
    const std::string print = review::fingerprint(f);
    fuzz::check(review::fingerprint(review::Finding{f.id, print, f.evidence}) == print, "a fingerprint is stable");
  }
  fuzz::check(review::parse_report(peer::findings_json(*report)) == *report, "the journalled form reads back");

  artifact::Registry registry;
  fuzz::check(registry.create("doc", "writer", report->reviewed_sha256).has_value(), "the artifact is registered");
  review::Review record;
  const auto first = record.receive(registry, "doc", "checker", *report);
  const auto second = record.receive(registry, "doc", "checker", *report);
  fuzz::check(first.has_value() && second.has_value(), "a report on the head is received");
  if (report->findings.empty()) {
    fuzz::check(std::holds_alternative<review::Clean>(*first) && std::holds_alternative<review::Clean>(*second),
                "no findings is clean");
  } else {
    fuzz::check(std::holds_alternative<review::New>(*first) && std::get<review::New>(*first).ids.size() == ids.size(),
                "the first report is new, with every id");
    fuzz::check(std::holds_alternative<review::Repeated>(*second), "the same report again is repeated");
  }
  return 0;
}
