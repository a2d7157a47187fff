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

// Writes the code step's draft, once recorded, as the step's result: its summary, status, base
// and patch.
Result<void> write_draft_result(const flow::Studio& studio, const Prepared& prepared) {
  for (const code_review::Draft& draft : TRY(code_review::list(studio.project().root()))) {
    if (draft.task != prepared.dispatch.task) continue;
    TRY_VOID(detail::write_result(prepared.dispatch.folder / detail::kResultFile,
                                  say::code_draft(draft.summary, code_review::name(draft.status), draft.base,
                                                  draft.patch_hash, draft.patch)));
    break;
  }
  return {};
}

// Ends a check that cannot be made: the task fails with the sentence and the call's usage, since
// the provider may have charged for it; when that cannot be journaled either, the task is left to
// recovery and the check's sentence is the finish's failure.
Result<Next> halt_task(flow::Studio& studio, const Prepared& prepared, const WorkerResult& result, std::string failure,
                  std::int64_t at) {
  (void)studio.fail(prepared.dispatch.task, failure, result.usage, at);
  return fail(std::move(failure));
}

// Ends the task as failed with `note`.
Result<Next> failed_task(flow::Studio& studio, const Prepared& prepared, const WorkerResult& result, std::string note,
                         std::int64_t at) {
  TRY_VOID(studio.fail(prepared.dispatch.task, note, result.usage, at));
  return Done{StageOutcome{prepared.dispatch.task, std::move(note), std::nullopt}};
}

// The finish up to a code writer's draft: the step's answer, or none when the writer's bundle is
// to become a code draft first (git's work, done without the app lock) and the step promoted then.
std::optional<Result<Next>> finish_before_draft(flow::Studio& studio, const Prepared& prepared,
                                                const WorkerResult& result, std::int64_t at, double secs) {
  const std::string& task = prepared.dispatch.task;
  const std::filesystem::path file = prepared.dispatch.folder / detail::kResultFile;

  if (auto timed = studio.record_timing(task, prepared.assignment.route, prepared.assignment.model, secs, at);
      !timed)
    return halt_task(studio, prepared, result, std::move(timed).error(), at);

  if (!approval_holds(studio, prepared.plan)) {
    if (auto recorded = studio.fail(task, say::kApprovalChangedDuring, result.usage, at); !recorded)
      return Result<Next>(std::unexpected(std::move(recorded).error()));
    return Result<Next>(fail(std::string(say::kApprovalChangedHalt)));
  }

  if (auto confined = policy::confined(prepared.dispatch.folder, detail::kResultFile); !confined)
    return halt_task(studio, prepared, result, std::move(confined).error(), at);

  const Result<std::string> written = fileio::read_file(file, {workspace::kMostResultBytes});
  const bool has_text = written && !text::trim(*written).empty();
  const std::string& owner = prepared.stage.owner_role;

  if (result.ok && has_text) {
    if (result.text != "replay" && owner == "humaniser") {
      if (auto problem = humanised_problem(studio, prepared.stage.id, prepared.dispatch.folder))
        return failed_task(studio, prepared, result, std::move(*problem), at);
    }
    if (detail::code_step(owner, prepared.assignment.route)) return std::nullopt;
    return promote(studio, prepared, result, at);
  }

  std::string note = result.ok ? (written ? say::empty_result(detail::kResultFile)
                                          : say::wrote_nothing(detail::kResultFile))
                               : result.text;
  const json::Value advice = result.ok ? json::Value() : length_advice(studio, prepared, note);
  if (auto recorded = studio.fail(task, note, result.usage, at, advice); !recorded)
    return Result<Next>(std::unexpected(std::move(recorded).error()));
  Done done{StageOutcome{task, std::move(note), std::nullopt}};
  if (result.ok) return Result<Next>(std::move(done));

  const std::optional<fallback::Failure> failure = fallback::Failure::from_note(result.text);
  if (!failure) return Result<Next>(std::move(done));
  const fallback::Decision next = fallback::decide(prepared.plan, owner, *failure, prepared.fallbacks != 0);
  if (!next || next->route == prepared.assignment.route) return Result<Next>(std::move(done));
  if (auto used = studio.journal().append("fallback.used", fallback_payload(prepared, *failure, *next), at); !used)
    return Result<Next>(std::unexpected(std::move(used).error()));
  return Result<Next>(Retry{*next, prepared.fallbacks + 1});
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

Result<Next> finish_stage(const code_review::Locked& locked, Prepared prepared, WorkerResult result,
                          std::int64_t at, double secs) {
  std::optional<Result<Next>> answer;
  std::filesystem::path project;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    answer = finish_before_draft(studio, prepared, result, at, secs);
    project = studio.project().root();
    return {};
  }));
  if (answer) return std::move(*answer);

  // The writer's bundle becomes a code draft: git writes and compares it without the app lock.
  // A bundle that is refused is the task's failure note.
  const Result<bool> recorded = code_review::finish(locked, project, prepared.dispatch.task, at);
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    if (!recorded) {
      answer = failed_task(studio, prepared, result, recorded.error(), at);
    } else if (!approval_holds(studio, prepared.plan)) {
      // The plan changed while git made the draft: the step ends as any step whose approval
      // changed while it ran, and its draft, which no one could approve now, is closed.
      if (auto closed = code_review::withdraw(studio, prepared.dispatch.task, at); !closed)
        answer = Result<Next>(std::unexpected(std::move(closed).error()));
      else if (auto failed = studio.fail(prepared.dispatch.task, say::kApprovalChangedDuring, result.usage, at); !failed)
        answer = Result<Next>(std::unexpected(std::move(failed).error()));
      else
        answer = Result<Next>(fail(std::string(say::kApprovalChangedHalt)));
    } else if (auto written = write_draft_result(studio, prepared); !written) {
      answer = halt_task(studio, prepared, result, std::move(written).error(), at);
    } else {
      answer = promote(studio, prepared, result, at);
    }
    return {};
  }));
  return std::move(*answer);
}

Result<Next> finish_stage(flow::Studio& studio, Prepared prepared, WorkerResult result, std::int64_t at,
                          double secs) {
  return finish_stage(code_review::holding(studio), std::move(prepared), std::move(result), at, secs);
}

Result<StageOutcome> continue_stage(const code_review::Locked& locked, const Engine& engine, std::string_view stage,
                                    plan::Assignment& assignment, std::uint32_t fallbacks, std::int64_t at) {
  const PreparedCheck check = [&locked](const Prepared& step) {
    return locked([&](flow::Studio& studio) { return check_prepared(studio, step); });
  };
  while (true) {
    Prepared prepared = TRY(prepare_stage(locked, stage, std::optional(assignment), fallbacks, at));
    TimedResult run = run_prepared(engine, prepared, check);
    Next next = TRY(finish_stage(locked, std::move(prepared), std::move(run.result), at, run.secs));
    if (auto* done = std::get_if<Done>(&next)) return std::move(done->outcome);
    Retry& retry = std::get<Retry>(next);
    assignment = std::move(retry.assignment);
    fallbacks = retry.fallbacks;
  }
}

Result<StageOutcome> continue_stage(flow::Studio& studio, const Engine& engine, std::string_view stage,
                                    plan::Assignment& assignment, std::uint32_t fallbacks, std::int64_t at) {
  return continue_stage(code_review::holding(studio), engine, stage, assignment, fallbacks, at);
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
