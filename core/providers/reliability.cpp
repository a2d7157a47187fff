/*
 * Measures how projects went and groups them by kind of work, writing model and checking model.
 * `History` takes in journal events one at a time and keeps running totals together with the id of
 * the last event seen. `History::sample` joins those totals with the plan and the stage counts
 * into one `Sample` per project, and `report` adds samples up into rows. The totals can be built
 * from a list of events or continued from a journal with `catch_up`; both go through `fold`, so
 * they count alike. The last functions turn rows and samples into JSON and read samples back.
 */
#include "providers/reliability.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "stage/workflows.hpp"
#include "store/plan.hpp"
#include "store/workflows_roles.hpp"

namespace noxel_core::reliability {

namespace {

constexpr std::string_view kNone = "none";
constexpr std::string_view kOwnPlan = "Your own plan";


// A role the catalog marks as checking; of roles the catalog does not know, only "reviewer".
bool checking(std::string_view role) {
  // The catalog's word is final for a role it knows; the name is compared only when the look-up
  // finds nothing.
  if (const workflows::Role* r = workflows::find_role(role)) return r->checks;
  return role == "reviewer";
}

std::optional<std::string> text_member(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Counts the entries of `report.findings`. A payload of another shape counts as zero findings, not
// as an error.
std::uint64_t findings_in(const json::Value& payload) {
  if (!payload.is_object()) return 0;
  auto report = payload.find("report");
  if (report == payload.end() || !report->is_object()) return 0;
  auto findings = report->find("findings");
  if (findings == report->end() || !findings->is_array()) return 0;
  return findings->size();
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a label. These labels are also part of the grouping key in `report`, so changing one separates
// new samples from those stored with the old text.
std::string_view outcome_label(std::optional<workflows::Workflow> workflow) {
  if (!workflow) return kOwnPlan;
  switch (workflow->kind()) {
    case workflows::Workflow::Writing: return "Writing & editing";
    case workflows::Workflow::CaseStudy: return "Case study";
    case workflows::Workflow::Proposal: return "Proposal or PRD";
    case workflows::Workflow::ResearchBrief: return "Research brief";
    case workflows::Workflow::AppDevelopment: return "App development";
    case workflows::Workflow::SocialPublishing: return "Social posts";
    case workflows::Workflow::Brainstorm: return "Brainstorm";
    case workflows::Workflow::QuickBrainstorm: return "Quick brainstorm";
  }
  return kOwnPlan;
}

// Must name the same kinds as `fold`. `catch_up` skips a kind missing here without parsing it, so
// its branch in `fold` would run only for events handed over directly.
bool History::reads(std::string_view kind) {
  return kind == "worker.failed" || kind == "fallback.used" || kind == "review.decided" || kind == "review.received";
}

void History::fold(const journal::Event& e) {
  // Moves on for every event, including kinds that add nothing, so `catch_up` can continue from
  // here.
  seen = e.id;
  if (e.kind == "worker.failed") {
    auto reason = text_member(e.payload, "reason");
    // Only a reason beginning with "stopped:" marks the project as stopped; other failures leave
    // the flag alone. Once set it stays set.
    if (reason && reason->starts_with("stopped:")) stopped = true;
  } else if (e.kind == "fallback.used") {
    ++stand_ins;
  } else if (e.kind == "review.decided") {
    if (text_member(e.payload, "decision") == "accept") ++accepted;
  } else if (e.kind == "review.received") {
    findings += findings_in(e.payload);
  }
}

Result<void> History::catch_up(const journal::Journal& journal) {
  return journal.visit_since(seen, [&](const journal::StoredEvent& stored) -> Result<void> {
    if (!reads(stored.kind)) {
      // The event is passed over without parsing its payload, but the position must still advance
      // or the next call would visit it again.
      seen = stored.id;
      return {};
    }
    auto payload = json::parse(stored.payload);
    // Stops before `fold`, so `seen` stays at the event before the unreadable one, and what was
    // counted so far is kept.
    if (!payload) return fail(std::move(payload).error());
    fold(journal::Event{stored.id, std::string(stored.kind), std::move(*payload), stored.at});
    return {};
  });
}

// Starts from an empty history, so `events` must be the project's whole list. Kinds that `fold`
// does not know may be among them.
Sample sample(const plan::Plan& plan, std::span<const journal::Event> events, std::uint64_t with_result,
              std::uint64_t failed) {
  History history;
  for (const auto& e : events) history.fold(e);
  return history.sample(plan, with_result, failed);
}

Sample History::sample(const plan::Plan& plan, std::uint64_t with_result, std::uint64_t failed) const {
  Sample s;
  s.outcome = outcome_label(workflows::Workflow::of_plan(plan));
  s.writer = kNone;
  s.checker = kNone;
  bool writer_found = false;
  bool checker_found = false;
  // The first member of each sort gives its model. For a team of A (not checking), B (checking)
  // and C (not checking), the writer is A, the checker is B, and C is not shown. A sort with no
  // member keeps "none".
  for (const auto& a : plan.team) {
    bool checks = checking(a.role);
    if (checks && !checker_found) {
      s.checker = a.model;
      checker_found = true;
    } else if (!checks && !writer_found) {
      s.writer = a.model;
      writer_found = true;
    }
  }
  s.failed = failed;
  // A plan without stages is never finished, although 0 results would equal 0 stages. With three
  // stages, 3 results and 0 failures is finished; 3 results and 1 failure is not.
  s.finished = !plan.stages.empty() && with_result == plan.stages.size() && failed == 0;
  s.stopped = stopped;
  s.findings = findings;
  s.accepted = accepted;
  s.stand_ins = stand_ins;
  return s;
}

std::vector<Row> report(std::span<const Sample> samples) {
  std::map<std::tuple<std::string, std::string, std::string>, Row> groups;
  for (const auto& s : samples) {
    // The first sample of a group creates a row with zero totals; later ones add to it.
    Row& r = groups[{s.outcome, s.writer, s.checker}];
    r.outcome = s.outcome;
    r.writer = s.writer;
    r.checker = s.checker;
    ++r.projects;
    // `finished` and `stopped` count projects, so each sample adds at most one, while the three
    // totals below add up events and findings.
    r.finished += s.finished ? 1 : 0;
    r.stopped += s.stopped ? 1 : 0;
    r.findings += s.findings;
    r.accepted += s.accepted;
    r.stand_ins += s.stand_ins;
  }
  std::vector<Row> rows;
  for (auto& [key, row] : groups) rows.push_back(std::move(row));
  // The map hands rows over ordered by outcome, writer and checker. The sort puts the largest
  // number of projects first, then the outcome, and being stable it leaves rows equal in both
  // ordered by writer and checker, so the same samples give the same order every time.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.projects != b.projects) return a.projects > b.projects;
    return a.outcome < b.outcome;
  });
  return rows;
}

json::Value to_value(const Row& row) {
  return json::Value{{"outcome", row.outcome},   {"writer", row.writer},     {"checker", row.checker},
                     {"projects", row.projects}, {"finished", row.finished}, {"stopped", row.stopped},
                     {"findings", row.findings}, {"accepted", row.accepted}, {"stand_ins", row.stand_ins}};
}

// The nine member names here are the ones `read_sample` looks for, so a name must be changed in
// both places.
json::Value to_value(const Sample& sample) {
  return json::Value{{"outcome", sample.outcome},     {"writer", sample.writer},       {"checker", sample.checker},
                     {"failed", sample.failed},       {"findings", sample.findings},   {"accepted", sample.accepted},
                     {"stand_ins", sample.stand_ins}, {"finished", sample.finished},   {"stopped", sample.stopped}};
}

Result<Sample> read_sample(const json::Value& value) {
  using json::into;
  // The reader fills this local value field by field; on an error it is dropped, so a caller never
  // gets a half-read sample.
  Sample sample;
  TRY_VOID(json::read_record(value, "reliability sample",
                             {{"outcome", true, into(sample.outcome, json::read_string)},
                              {"writer", true, into(sample.writer, json::read_string)},
                              {"checker", true, into(sample.checker, json::read_string)},
                              {"failed", true, into(sample.failed, json::read_u64)},
                              {"findings", true, into(sample.findings, json::read_u64)},
                              {"accepted", true, into(sample.accepted, json::read_u64)},
                              {"stand_ins", true, into(sample.stand_ins, json::read_u64)},
                              {"finished", true, into(sample.finished, json::read_bool)},
                              {"stopped", true, into(sample.stopped, json::read_bool)}},
                             {.positional = false}));
  return sample;
}

}  // namespace noxel_core::reliability
