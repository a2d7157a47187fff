// Running a prepared step, finishing it, and the fallback re-run.
#include "stage/engine.hpp"

#include <chrono>

#include "code/code.hpp"
#include "code/code_review.hpp"
#include "documents/humanise.hpp"
#include "stage/engine_internal.hpp"
#include "stage/fallback.hpp"
#include "stage/too_long.hpp"
#include "stage/trace.hpp"
#include "stage/workflows.hpp"
#include "store/fshash.hpp"
#include "store/policy.hpp"
#include "store/workspace.hpp"
#include "util/artifact_name.hpp"
#include "util/fileio.hpp"
#include "util/text.hpp"

namespace noxel_core::engine {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a step refused for its length needs (too_long::advice), or null for any other note and
// when the step's material cannot be read again: the note then stands alone.
json::Value length_advice(const flow::Studio& studio, const Prepared& prepared, std::string_view note) {
  const std::optional<too_long::Counts> counts = too_long::read(note);
  if (!counts) return json::Value();
  auto advice = too_long::advice(studio.project().root(), prepared.plan, prepared.stage.id, *counts);
  return advice ? std::move(*advice) : json::Value();
}

// Whether `studio`, brought up to date, still holds the approval the step was prepared under.
bool prepared_approval_holds(const flow::Studio& studio, const Prepared& prepared) {
  auto hash = studio.approval_hash();
  if (!hash || !studio.approval() || *hash != studio.approval()->hash) return false;
  return *hash == prepared.approval_hash;
}

// Whether the ledger still holds the approval and the plan the step was prepared under.
bool approval_holds(const flow::Studio& studio, const plan::Plan& prepared_plan) {
  auto hash = studio.approval_hash();
  if (!hash || !studio.approval() || *hash != studio.approval()->hash) return false;
  return studio.plan() && *studio.plan() == prepared_plan;
}

json::Value fallback_payload(const Prepared& prepared, const fallback::Failure& failure,
                             const plan::Assignment& to) {
  const plan::Assignment& from = prepared.assignment;
  json::Value payload = json::Value::object();
  payload["from"] = from.route + " " + from.model;
  payload["from_model"] = from.model;
  payload["from_route"] = from.route;
  payload["reason"] = failure.name();
  payload["role"] = prepared.stage.owner_role;
  payload["stage"] = prepared.stage.id;
  payload["to"] = to.route + " " + to.model;
  payload["to_model"] = to.model;
  payload["to_route"] = to.route;
  payload["why"] = std::string(failure.words());
  return payload;
}

// Promotes the result, records its hash in the trace and, for a code writer on a route without an
// API provider, has the task's code copied back into the project under the action policy.
Result<Next> promote(flow::Studio& studio, const Prepared& prepared, const WorkerResult& result, std::int64_t at) {
  const std::filesystem::path& project = studio.project().root();
  const std::string& task = prepared.dispatch.task;
  std::filesystem::path stored =
      TRY(studio.complete(task, detail::kResultFile, app::artifact_name(prepared.stage.id), result.usage, at));
  if (auto bytes = fileio::read_file(stored, {workspace::kMostResultBytes})) TRY_VOID(trace::set_result(project, task, sha256_hex(*bytes)));

  const std::string& owner = prepared.stage.owner_role;
  if (workflows::writes_code(owner) && !detail::code_step(owner, prepared.assignment.route)) {
    auto tree = fshash::hash_tree(prepared.dispatch.folder);
    if (!tree) return fail(tree.error());
    TRY_VOID(studio.authorize_action(
        policy::Action{prepared.stage.id, policy::Tool::Write, "code", sha256_hex(fshash::tree_text(*tree))}, at));
    (void)code::harvest(project, prepared.dispatch.folder);
  }
  return Done{StageOutcome{task, result.text, std::move(stored)}};
}

// Turns the code writer's file bundle into a code draft and the result file into its summary.
// Gives the task's failure note when the bundle is refused.
Result<std::optional<std::string>> draft_code(flow::Studio& studio, const Prepared& prepared, std::int64_t at) {
  const std::string& task = prepared.dispatch.task;
  if (auto recorded = code_review::finish(studio, task, at); !recorded) return std::optional(recorded.error());
  for (const code_review::Draft& draft : TRY(code_review::list(studio.project().root()))) {
    if (draft.task != task) continue;
    TRY_VOID(detail::write_result(prepared.dispatch.folder / detail::kResultFile,
                                  say::code_draft(draft.summary, code_review::name(draft.status), draft.base,
                                                  draft.patch_hash, draft.patch)));
    break;
  }
  return std::optional<std::string>();
}

}  // namespace

Result<void> check_prepared(const flow::Studio& studio, const Prepared& prepared) {
  const std::filesystem::path& task = prepared.dispatch.folder;
  if (!task.has_parent_path() || !task.parent_path().has_parent_path()) return fail(std::string(say::kMissingRoot));
  if (!prepared_approval_holds(studio, prepared)) return fail(std::string(say::kApprovalChangedBefore));
  return policy::confined(task, detail::kResultFile);
}

TimedResult run_prepared(const Engine& engine, const Prepared& prepared, const PreparedCheck& check) {
  const Clock::time_point start = Clock::now();
  if (auto checked = check(prepared); !checked)
    return TimedResult{WorkerResult{std::move(checked).error(), {}, false}, seconds_since(start)};
  const RunRequest request{.route = prepared.assignment.route,
                           .task = prepared.dispatch.task,
                           .folder = prepared.dispatch.folder,
                           .prompt = prepared.prompt,
                           .model = prepared.assignment.model,
                           .effort = prepared.assignment.effort,
                           .web_search = prepared.stage.owner_role == "web_researcher"};
  WorkerResult result = engine.run_worker(request);
  return TimedResult{std::move(result), seconds_since(start)};
}

TimedResult run_prepared(const Engine& engine, const Prepared& prepared, const flow::Studio& studio) {
  return run_prepared(engine, prepared, [&studio](const Prepared& step) { return check_prepared(studio, step); });
}

Result<Next> finish_stage(flow::Studio& studio, Prepared prepared, WorkerResult result, std::int64_t at,
                          double secs) {
  const std::string& task = prepared.dispatch.task;
  const std::filesystem::path file = prepared.dispatch.folder / detail::kResultFile;

  // A check that cannot be made ends the task as failed with its sentence and the call's usage,
  // since the provider may have charged for it; when that cannot be journaled either, the task is
  // left to recovery and the check's sentence is the finish's failure.
  auto halt = [&](std::string failure) -> Result<Next> {
    (void)studio.fail(task, failure, result.usage, at);
    return fail(std::move(failure));
  };

  if (auto timed = studio.record_timing(task, prepared.assignment.route, prepared.assignment.model, secs, at);
      !timed)
    return halt(std::move(timed).error());

  if (!approval_holds(studio, prepared.plan)) {
    TRY_VOID(studio.fail(task, say::kApprovalChangedDuring, result.usage, at));
    return fail(std::string(say::kApprovalChangedHalt));
  }

  if (auto confined = policy::confined(prepared.dispatch.folder, detail::kResultFile); !confined)
    return halt(std::move(confined).error());

  const Result<std::string> written = fileio::read_file(file, {workspace::kMostResultBytes});
  const bool has_text = written && !text::trim(*written).empty();
  const std::string& owner = prepared.stage.owner_role;
  auto failed = [&](std::string note) -> Result<Next> {
    TRY_VOID(studio.fail(task, note, result.usage, at));
    return Done{StageOutcome{task, std::move(note), std::nullopt}};
  };

  if (result.ok && has_text) {
    if (result.text != "replay" && owner == "humaniser") {
      if (auto problem = humanised_problem(studio, prepared.stage.id, prepared.dispatch.folder))
        return failed(std::move(*problem));
    }
    if (detail::code_step(owner, prepared.assignment.route)) {
      auto refused = draft_code(studio, prepared, at);
      if (!refused) return halt(std::move(refused).error());
      if (*refused) return failed(std::move(**refused));
    }
    return promote(studio, prepared, result, at);
  }

  std::string note = result.ok ? (written ? say::empty_result(detail::kResultFile)
                                          : say::wrote_nothing(detail::kResultFile))
                               : result.text;
  const json::Value advice = result.ok ? json::Value() : length_advice(studio, prepared, note);
  TRY_VOID(studio.fail(task, note, result.usage, at, advice));
  Done done{StageOutcome{task, std::move(note), std::nullopt}};
  if (result.ok) return done;

  const std::optional<fallback::Failure> failure = fallback::Failure::from_note(result.text);
  if (!failure) return done;
  const fallback::Decision next = fallback::decide(prepared.plan, owner, *failure, prepared.fallbacks != 0);
  if (!next || next->route == prepared.assignment.route) return done;
  TRY(studio.journal().append("fallback.used", fallback_payload(prepared, *failure, *next), at));
  return Retry{*next, prepared.fallbacks + 1};
}

Result<StageOutcome> continue_stage(flow::Studio& studio, const Engine& engine, std::string_view stage,
                                    plan::Assignment& assignment, std::uint32_t fallbacks, std::int64_t at) {
  while (true) {
    Prepared prepared = TRY(prepare_stage(studio, stage, assignment, fallbacks, at));
    TimedResult run = run_prepared(engine, prepared, studio);
    Next next = TRY(finish_stage(studio, std::move(prepared), std::move(run.result), at, run.secs));
    if (auto* done = std::get_if<Done>(&next)) return std::move(done->outcome);
    Retry& retry = std::get<Retry>(next);
    assignment = std::move(retry.assignment);
    fallbacks = retry.fallbacks;
  }
}

std::optional<std::string> humanised_problem(const flow::Studio& studio, std::string_view stage,
                                             const std::filesystem::path& task_folder) {
  constexpr std::string_view kPolish = "polish_";
  if (!stage.starts_with(kPolish)) return std::nullopt;
  const std::string_view draft_step = stage.substr(kPolish.size());

  auto artifacts = studio.project().artifacts();
  if (!artifacts) return std::nullopt;
  const std::string name = app::artifact_name(draft_step);
  const json::Value* entry = nullptr;
  for (const json::Value& candidate : *artifacts) {
    auto member = candidate.is_object() ? candidate.find("name") : candidate.end();
    if (candidate.is_object() && member != candidate.end() && member->is_string() &&
        member->get_ref<const std::string&>() == name)
      entry = &candidate;
  }
  if (!entry) return std::nullopt;
  auto stored = entry->find("file");
  if (stored == entry->end() || !stored->is_string()) return std::nullopt;
  // The stored name comes from a file: the project reads only a plain file of its artifacts.
  auto draft = studio.project().read_artifact(stored->get_ref<const std::string&>());
  if (!draft) return std::nullopt;
  auto polished = fileio::read_file(task_folder / detail::kResultFile, {workspace::kMostResultBytes});
  if (!polished) return std::nullopt;

  const std::vector<std::string> problems = humanise::problems(*draft, *polished);
  if (problems.empty()) return std::nullopt;
  std::string joined;
  for (const auto& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
  return say::polish_refused(draft_step, joined);
}

}  // namespace noxel_core::engine
