// Reviews, questions about a step, the coordinator chat and the decision inbox. The provider calls
// of a review, a question and a coordinator message run between a begin and a finish phase; each
// finish phase first checks that the work began in the project that is open now.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "review/decision_inbox.hpp"
#include "review/inbox_summary.hpp"
#include "stage/trace.hpp"
#include "textsafety/redact.hpp"
#include "textsafety/secrets.hpp"
#include "util/artifact_name.hpp"
#include "util/clock.hpp"
#include "util/heap.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

std::string not_a_decision(std::string_view word) {
  return fmt::format("{} is not a decision. Use accept or reject", text::debug_quote(word));
}
constexpr std::string_view kShortReason = "Give a short reason without secrets and name the decision maker";
constexpr std::string_view kOutOfDate = "This review is out of date";
constexpr std::string_view kNotWaiting = "This finding is not waiting for a decision";

}  // namespace say

namespace {

constexpr std::size_t kLongestEscalation = 2000;
constexpr std::string_view kPagesHeading = "## Pages the search used";

// The review state of the open project, or "no project is open".
Result<std::pair<flow::Studio*, peer::Peer*>> review_state(App& app) {
  if (!app.studio || !app.peer) return fail(std::string(kNoProject));
  return std::pair{&*app.studio, &*app.peer};
}

// The record's members as a value (keys in byte order), taken over member by member.
template <typename T>
json::Value as_json(const T& record) {
  return json::Value(to_json(record));
}

// A reason and a decision maker fit for an escalation: a short reason, both not blank, and no
// secret in the reason (personal data is allowed).
bool fit_escalation(std::string_view reason, std::string_view by) {
  if (reason.size() > kLongestEscalation || text::trim(reason).empty() || text::trim(by).empty()) return false;
  const auto found = secrets::scan(reason);
  return std::ranges::all_of(found, [](const secrets::Finding& f) { return f.personal; });
}

// The addresses listed under the last "Pages the search used" heading of a result.
std::vector<std::string> pages_under_heading(std::string_view text, std::size_t limit) {
  std::vector<std::string> found;
  std::size_t at = std::string_view::npos;
  for (std::size_t from = 0;;) {
    std::size_t hit = text.find(kPagesHeading, from);
    if (hit == std::string_view::npos) break;
    if (hit == 0 || text[hit - 1] == '\n') at = hit;
    from = hit + 1;
  }
  if (at == std::string_view::npos) return found;
  std::size_t line_start = text.find('\n', at);
  while (line_start != std::string_view::npos && found.size() < limit) {
    ++line_start;
    std::size_t line_end = text.find('\n', line_start);
    std::string_view line =
        text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("## ")) break;
    std::size_t open = line.rfind("](");
    if (open != std::string_view::npos && line.ends_with(')') && open + 2 < line.size()) {
      std::string_view address = line.substr(open + 2, line.size() - open - 3);
      if (address.size() >= 8 && address.starts_with("https://") &&
          std::ranges::find(found, address) == found.end())
        found.emplace_back(address);
    }
    line_start = line_end;
  }
  return found;
}

}  // namespace

std::optional<std::string> newest_result_file(const std::vector<json::Value>& records, std::string_view name) {
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (!record->is_object()) continue;
    auto named = record->find("name");
    if (named == record->end() || !named->is_string() || named->get<std::string>() != name) continue;
    auto file = record->find("file");
    if (file == record->end() || !file->is_string()) return std::nullopt;
    std::string chosen = file->get<std::string>();
    if (!workspace::Project::artifact_file_name(chosen)) return std::nullopt;
    return chosen;
  }
  return std::nullopt;
}

Result<peer::PendingReview> App::begin_review(std::string_view artifact, std::string_view reviewer,
                                              std::uint64_t now) {
  auto [ledger, review] = TRY(review_state(*this));
  return review->begin_review(*ledger, artifact, reviewer, now);
}

Result<json::Value> App::finish_review(const peer::PendingReview& pending, const engine::ReviewRun& run,
                                       std::uint64_t now, double secs) {
  auto [ledger, review] = TRY(review_state(*this));
  TRY_VOID(began_here(*ledger, pending.dispatch.folder));
  review::Outcome outcome = TRY(review->finish_review(*ledger, pending, run, now, secs));
  json::Value answer = json::Value::object();
  answer["findings"] = json::Value::array();
  if (const auto* fresh = std::get_if<review::New>(&outcome)) {
    answer["outcome"] = "open";
    for (const auto& id : fresh->ids) answer["findings"].push_back(id);
  } else if (std::holds_alternative<review::Clean>(outcome)) {
    answer["outcome"] = "reviewed_no_change";
  } else {
    answer["outcome"] = "no_progress";
  }
  return answer;
}

Result<void> App::decide(std::string_view artifact, std::string_view finding, std::string_view decision,
                         std::string_view reason, std::uint64_t now) {
  review::Decision chosen;
  if (decision == "accept")
    chosen = review::Accept{};
  else if (decision == "reject")
    chosen = review::Reject{std::string(reason)};
  else
    return fail(say::not_a_decision(decision));
  auto [ledger, review] = TRY(review_state(*this));
  return review->decide(*ledger, artifact, finding, std::move(chosen), now);
}

Result<std::uint32_t> App::revise(const engine::Engine& engine, std::string_view artifact, std::string_view by,
                                  std::string_view base, std::uint64_t now) {
  auto [ledger, review] = TRY(review_state(*this));
  return review->revise(*ledger, engine, artifact, by, base, now);
}

Result<void> App::escalate_finding(std::string_view artifact, std::string_view finding, std::string_view base,
                                   std::string_view reason, std::string_view by, std::uint64_t now) {
  if (!fit_escalation(reason, by)) return fail(std::string(say::kShortReason));
  if (!studio) return fail(std::string(kNoProject));
  const peer::Peer current = TRY(peer::Peer::open(*studio));
  const json::Value summaries = current.summaries();
  const auto entry = summaries.find(std::string(artifact));
  const json::Value summary = entry == summaries.end() ? json::Value() : *entry;

  auto member = [&](const char* key) -> const json::Value* {
    if (!summary.is_object()) return nullptr;
    auto it = summary.find(key);
    return it == summary.end() ? nullptr : &*it;
  };
  const json::Value* head = member("head");
  const json::Value* reviewers = member("reviewers");
  bool valid_review = reviewers != nullptr && reviewers->is_object() &&
                      std::ranges::any_of(reviewers->items(), [](const auto& state) {
                        return state.value().is_string() && state.value().template get<std::string>() == "valid";
                      });
  if (head == nullptr || !head->is_string() || head->get<std::string>() != base || !valid_review)
    return fail(std::string(say::kOutOfDate));

  const json::Value* findings = member("findings");
  bool waiting = findings != nullptr && findings->is_array() &&
                 std::ranges::any_of(*findings, [&](const json::Value& f) {
                   if (!f.is_object()) return false;
                   auto id = f.find("id");
                   if (id == f.end() || !id->is_string() || id->get<std::string>() != finding) return false;
                   auto decided = f.find("decision");
                   return decided == f.end() || decided->is_null();
                 });
  if (!waiting) return fail(std::string(say::kNotWaiting));

  json::Value payload = json::Value::object();
  payload["name"] = std::string(artifact);
  payload["finding"] = std::string(finding);
  payload["base"] = std::string(base);
  payload["reason"] = std::string(text::trim(reason));
  payload["by"] = std::string(text::trim(by));
  TRY(studio->journal().append("decision.escalated", payload, clock::stamp(now)));
  peer = TRY(peer::Peer::open(*studio));
  return {};
}

Result<void> App::decide_actions(std::span<const std::string> ids, bool approve, std::string_view by,
                                 std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return studio->decide_actions(ids, approve, by, clock::stamp(now));
}

Result<ask::PendingAsk> App::begin_ask_step(std::string_view stage, std::string_view role,
                                            std::string_view question, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return ask::begin_ask(*studio, stage, role, question, now);
}

Result<json::Value> App::finish_ask_step(const ask::PendingAsk& pending, const engine::ReviewRun& run,
                                         std::uint64_t now, double secs) {
  if (!studio) return fail(std::string(kNoProject));
  TRY_VOID(began_here(*studio, pending.dispatch.folder));
  ask::Message answer = TRY(ask::finish_ask(*studio, pending, run, now, secs));
  return as_json(answer);
}

Result<json::Value> App::step_chat(std::string_view stage) const {
  if (!studio) return fail(std::string(kNoProject));
  auto messages = TRY(ask::history(studio->project().root(), stage));
  json::Value out = json::Value::array();
  for (const auto& message : messages) out.push_back(as_json(message));
  return out;
}

Result<std::vector<std::string>> App::cited_pages(std::string_view stage, std::size_t limit) const {
  if (!studio) return fail(std::string(kNoProject));
  const auto records = TRY(studio->project().artifacts());
  const auto file = newest_result_file(records, artifact_name(stage));
  if (!file) return std::vector<std::string>{};
  const std::string text = TRY(studio->project().read_artifact(*file));
  return pages_under_heading(text, limit);
}

Result<json::Value> App::step_inputs(std::string_view stage) const {
  if (!studio) return fail(std::string(kNoProject));
  auto latest = TRY(trace::latest_for(studio->project().root(), stage));
  if (!latest) return json::Value(nullptr);
  return json::Value(trace::to_json(*latest));
}

Result<json::Value> App::coordinator_chat() const {
  if (!studio) return fail(std::string(kNoProject));
  auto turns = TRY(coordinator::history(studio->project().root()));
  json::Value out = json::Value::array();
  for (const auto& turn : turns) out.push_back(as_json(turn));
  return out;
}

Result<coordinator::PendingSay> App::begin_coordinator_say(std::string_view role, std::string_view message,
                                                           std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return coordinator::begin_say(*studio, role, message, now);
}

Result<json::Value> App::finish_coordinator_say(const coordinator::PendingSay& pending,
                                                const engine::ReviewRun& run, std::uint64_t now, double secs) {
  if (!studio) return fail(std::string(kNoProject));
  TRY_VOID(began_here(*studio, pending.dispatch.folder));
  coordinator::Turn turn = TRY(coordinator::finish_say(*studio, pending, run, now, secs));
  return as_json(turn);
}

Result<json::Value> App::coordinator_apply(std::string_view id, std::string_view by, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const std::optional<std::vector<std::string>> routes = runnable;
  auto summary = TRY(coordinator::apply_on(*studio, id, by, now, routes, running_code.value_or(true)));
  json::Value out = json::Value::array();
  for (auto& line : summary) out.push_back(std::move(line));
  return out;
}

Result<void> App::coordinator_dismiss(std::string_view id) {
  if (!studio) return fail(std::string(kNoProject));
  TRY(coordinator::set_status(studio->project().root(), id, "dismissed"));
  return {};
}

Sweep App::sweep(bool background) const { return Sweep{root, open, presentation, inbox, background, std::nullopt}; }

json::Value App::decision_inbox() const { return sweep().decision_inbox(); }

void Sweep::each_project(const Each& each) const {
  // The moment the page asked, before the sweep waits for the keep.
  const decision_inbox::Cache::Asked asked_at = asked.value_or(std::chrono::steady_clock::now());
  // The project list, kept by the keep while nothing changed it.
  std::vector<std::string> names;
  std::vector<fs::path> folders;
  auto list = [&](decision_inbox::Cache& keep) {
    names = keep.projects(root);
    folders.reserve(names.size());
    for (const auto& name : names) folders.push_back(root / name);
  };
  // The inbox summaries lie in the app data folder, beside the projects folder; a projects folder
  // named without one keeps none.
  const std::optional<fs::path> summaries =
      root.has_parent_path() ? std::optional(root.parent_path() / kInboxSummaries) : std::nullopt;
  auto keep_summaries = [&](decision_inbox::Cache& keep) {
    keep.hold(open ? std::optional(root / *open) : std::nullopt);
    // The other views of a summary are made by background sweeps only, off the page's path.
    if (summaries)
      keep.keep_summaries(*summaries, background ? decision_inbox::Cache::Views(&Sweep::summary_views)
                                                 : decision_inbox::Cache::Views());
  };
  // Runs `each` over the projects from `first` up to `end` under one hold, their inputs looked at
  // once ahead for all the views the hold makes (and, for a hold of many, the ledgers it will open
  // opened together); the looks are the hold's alone, however it ends.
  auto over = [&](decision_inbox::Cache& keep, std::size_t first, std::size_t end) {
    keep_summaries(keep);
    // A background sweep takes the changes the kernel told once, at its first project.
    keep.look_ahead(std::span(folders).subspan(first, end - first),
                    background ? std::nullopt : std::optional(asked_at), background && first > 0);
    const std::unique_ptr<decision_inbox::Cache, void (*)(decision_inbox::Cache*)> looks(
        &keep, [](decision_inbox::Cache* cache) { cache->drop_looks(); });
    if (end - first > 1) keep.open_ahead(std::span(folders).subspan(first, end - first));
    for (std::size_t i = first; i < end; ++i) each(keep, names[i], folders[i]);
  };
  if (!background) {
    inbox->with([&](decision_inbox::Cache& keep) {
      list(keep);
      over(keep, 0, names.size());
      keep.keep_only(folders);
    });
    return;
  }
  inbox->with_behind(list);
  // The summaries' file, when not read yet, is read without the lock (by one sweep; another waits
  // for it without the lock too), so that no call waits for it behind a background hold; a page
  // call that comes meanwhile looks at the projects while it waits.
  if (summaries) {
    auto reading = inbox->with_behind([&](decision_inbox::Cache& keep) {
      keep_summaries(keep);
      return keep.reading();
    });
    if (reading) {
      if (reading->read) (*reading->read)();
      reading->done.wait();
    }
  }
  // The summaries are written off the page's path and without the inbox lock, so no call waits
  // for the disk: what is to be written is taken under a hold of its own, and the outcome given
  // back under another. Nothing is taken when nothing changed. A file that cannot be written only
  // costs the next start its replays: the next write tries again.
  auto write = [&](bool ending) {
    std::optional<inbox_summary::Store> taken;
    bool let_go = false;
    inbox->with_behind([&](decision_inbox::Cache& keep) {
      keep_summaries(keep);
      if (ending) keep.keep_only(folders);
      taken = keep.take_summaries();
      if (ending) let_go = keep.take_let_go();
    });
    // Ledgers let go are megabytes each, freed in the arenas of the threads that replayed them.
    if (let_go) heap::give_back();
    if (!taken) return;
    const bool written = taken->write_taken().has_value();
    inbox->with_behind([&](decision_inbox::Cache& keep) { keep.summaries_written(*taken, written); });
  };
  // One project per hold, so that a page call waits for one project's share at most. What a
  // project's share summarised is written before the next project's share: a program stopped in
  // the middle of a sweep (the sweeps after a start summarise every project not summarised yet)
  // keeps what it summarised, and its next start replays only the rest.
  for (std::size_t i = 0; i < names.size(); ++i) {
    inbox->with_behind([&](decision_inbox::Cache& keep) { over(keep, i, i + 1); });
    if (summaries) write(false);
  }
  write(true);
}

json::Value Sweep::decision_inbox() const {
  std::vector<decision_inbox::Item> items;
  json::Value errors = json::Value::array();
  each_project([&](decision_inbox::Cache& keep, const std::string& name, const fs::path& folder) {
    auto gathered = keep.collect(name, folder);
    if (!gathered) {
      errors.push_back(json::Value{{"error", gathered.error()}, {"project", name}});
      return;
    }
    std::ranges::move(*gathered, std::back_inserter(items));
  });
  decision_inbox::sort(items);
  json::Value answer = json::Value::object();
  answer["errors"] = std::move(errors);
  answer["items"] = json::Value(decision_inbox::to_json(items));
  if (presentation) return redact::scrub_value(answer, *presentation);
  return answer;
}

}  // namespace noxel_core::app
