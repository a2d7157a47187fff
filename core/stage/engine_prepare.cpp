// Choosing a step's assignment, preparing it and skipping steps whose inputs left the plan.
#include "stage/engine.hpp"

#include <fcntl.h>

#include <algorithm>

#include "code/code_review.hpp"
#include "stage/engine_internal.hpp"
#include "stage/workflows.hpp"
#include "store/policy.hpp"
#include "store/provider.hpp"
#include "util/artifact_name.hpp"
#include "util/fd.hpp"

namespace noxel_core::engine {

namespace detail {

const plan::Stage* find_stage(const plan::Plan& plan, std::string_view id) {
  auto found = std::find_if(plan.stages.begin(), plan.stages.end(), [&](const auto& s) { return s.id == id; });
  // The pointer leads into the plan's own vector, so it holds only while that plan lives and its
  // stages stay put; prepare_stage copies the stage out for this reason.
  return found == plan.stages.end() ? nullptr : &*found;
}

bool has_result(const std::vector<json::Value>& artifacts, std::string_view step) {
  const std::string name = app::artifact_name(step);
  return std::any_of(artifacts.begin(), artifacts.end(), [&](const json::Value& entry) {
    // An entry that is not an object, or has no string name, counts as no match and does not stop
    // the search.
    if (!entry.is_object()) return false;
    auto member = entry.find("name");
    return member != entry.end() && member->is_string() && member->get_ref<const std::string&>() == name;
  });
}

bool code_step(std::string_view owner, std::string_view route) {
  return workflows::writes_code(owner) && provider::Provider::for_route(route).has_value();
}

Result<void> write_result(const std::filesystem::path& file, std::string_view text) {
  // The old text is cut away at opening, so a write that fails halfway leaves a short or empty
  // file, not the former content.
  fd::Fd out = TRY(fd::open_nofollow(file, O_WRONLY | O_CREAT | O_TRUNC));
  TRY_VOID(fd::write_all(out.get(), text));
  // Closing by hand lets an error that shows up only at close reach the caller.
  return out.close();
}

Result<void> authorize_result(flow::Studio& studio, std::string_view step, std::int64_t at) {
  for (policy::Tool tool : {policy::Tool::Read, policy::Tool::Artifact}) {
    std::string hash = TRY(studio.approval_hash());
    TRY_VOID(studio.authorize_action(policy::Action{std::string(step), tool, std::string(kResultFile), std::move(hash)},
                                     at));
  }
  return {};
}

}  // namespace detail

using detail::find_stage;
using detail::has_result;

namespace {

// A draft that still waits for a person or for the code to catch up.
bool open_draft(code_review::Status status) {
  using code_review::Status;
  // Any status not listed here, such as NoChanges, lets later steps run, so a new status has to be
  // added here if it should block them.
  return status == Status::Stale || status == Status::Pending || status == Status::Applying ||
         status == Status::NeedsPermission;
}

}  // namespace

Result<plan::Assignment> first_hand(const flow::Studio& studio, std::string_view stage) {
  if (!studio.plan()) return fail(std::string(say::kNoPlan));
  const plan::Plan& plan = *studio.plan();
  const plan::Stage* found = find_stage(plan, stage);
  if (!found) return fail(say::no_stage(stage));
  auto member = std::find_if(plan.team.begin(), plan.team.end(),
                             [&](const plan::Assignment& a) { return a.role == found->owner_role; });
  if (member == plan.team.end()) return fail(std::string(say::kOwnerNotOnTeam));
  plan::Assignment assignment = *member;
  // The step's own choice replaces route, model and effort together, while the role stays the team
  // member's.
  if (found->uses) {
    assignment.route = found->uses->route;
    assignment.model = found->uses->model;
    assignment.effort = found->uses->effort;
  }
  return assignment;
}

namespace {

// The rest of a started step's preparation: its prompt and the approval it runs under. From here
// on a failure gives the started task up, so that it does not stay open; when even that cannot be
// journaled, the task is left to recovery and the first failure is reported.
Result<Prepared> with_prompt(flow::Studio& studio, plan::Plan plan, plan::Stage stage,
                             const plan::Assignment& assignment, flow::Dispatch dispatch, std::uint32_t fallbacks,
                             std::int64_t at) {
  auto give_up = [&](std::string failure) -> Result<Prepared> {
    (void)studio.abandon(dispatch.task, say::not_prepared(failure), at);
    // The text goes into the journal entry above before it is moved into the returned error.
    return fail(std::move(failure));
  };
  auto prompt = build_prompt(studio, plan, stage, assignment, dispatch, at);
  if (!prompt) return give_up(std::move(prompt).error());
  // The hash is read after the prompt is built, so Prepared carries the approval as it stands at
  // the end of preparation.
  auto hash = studio.approval_hash();
  if (!hash) return give_up(std::move(hash).error());
  // The dispatch is moved away here, and give_up reads its task by reference, so give_up must not
  // be called after this point.
  return Prepared{std::move(dispatch), std::move(stage), assignment, std::move(*prompt), std::move(plan),
                  std::move(*hash), fallbacks};
}

}  // namespace

bool drafts_code(const Prepared& prepared) {
  return detail::code_step(prepared.stage.owner_role, prepared.assignment.route);
}

// Checks and starts the step in one locked call. Other steps also get their prompt there; a code
// step leaves the lock for its worktree and takes it again for the prompt.
Result<Prepared> prepare_stage(const code_review::Locked& locked, std::string_view id,
                               const std::optional<plan::Assignment>& given, std::uint32_t fallbacks,
                               std::int64_t at) {
  // These outlive the first locked call because a code step needs them again in the second one.
  std::optional<Prepared> prepared;
  plan::Assignment assignment;
  plan::Plan plan;
  plan::Stage stage;
  flow::Dispatch dispatch;
  std::filesystem::path project;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    assignment = given ? *given : TRY(first_hand(studio, id));
    // first_hand checks this too, but it is not called when an assignment was given.
    if (!studio.plan()) return fail(std::string(say::kNoPlan));
    plan = *studio.plan();
    const plan::Stage* found = find_stage(plan, id);
    if (!found) return fail(say::no_stage(id));
    stage = *found;
    project = studio.project().root();

    const std::vector<json::Value> artifacts = TRY(studio.project().artifacts());
    const std::vector<std::string> ancestors = plan.ancestors(id);
    // Every ancestor counts, not just the direct waits, and an open draft blocks even when its
    // step already has a result.
    for (const code_review::Draft& draft : TRY(code_review::list(project))) {
      const bool earlier = std::find(ancestors.begin(), ancestors.end(), draft.stage) != ancestors.end();
      if (earlier && open_draft(draft.status)) return fail(std::string(say::kOpenCodeDraft));
    }
    for (const std::string& need : plan.needs(id))
      if (!has_result(artifacts, need)) return fail(say::waits_for(id, need));

    // All refusals above come before this line, so a refused step has no policy entry and no
    // started task to clean up.
    TRY_VOID(detail::authorize_result(studio, id, at));
    dispatch = TRY(studio.dispatch(id, at));
    // Leaving `prepared` empty is the sign, read after the lock is released, that a worktree is
    // still to be made.
    if (detail::code_step(stage.owner_role, assignment.route)) return {};
    // The plan can be moved because code steps, which need it later, have already returned.
    prepared = TRY(with_prompt(studio, std::move(plan), stage, assignment, dispatch, fallbacks, at));
    return {};
  }));
  if (prepared) return std::move(*prepared);

  // A code step's worktree is made by git, without the app lock.
  if (auto opened = code_review::prepare(locked, project, dispatch, stage.owner_role, at); !opened) {
    TRY_VOID(locked([&](flow::Studio& studio) { return studio.abandon(dispatch.task, opened.error(), at); }));
    return fail(opened.error());
  }
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    // with_prompt gives the task up by itself on failure, so nothing is abandoned here.
    prepared = TRY(with_prompt(studio, std::move(plan), stage, assignment, dispatch, fallbacks, at));
    return {};
  }));
  return std::move(*prepared);
}

Result<Prepared> prepare_stage(flow::Studio& studio, std::string_view id, const plan::Assignment& assignment,
                               std::uint32_t fallbacks, std::int64_t at) {
  return prepare_stage(code_review::holding(studio), id, std::optional(assignment), fallbacks, at);
}

Result<std::vector<std::string>> skip_without_input(flow::Studio& studio, std::int64_t at) {
  std::vector<std::string> skipped;
  if (!studio.plan() || !studio.approval()) return skipped;
  // A copy keeps the loop's stage references apart from the studio, which is changed by each
  // dispatch and completion below.
  const plan::Plan plan = *studio.plan();
  const std::vector<json::Value> artifacts = TRY(studio.project().artifacts());

  for (const plan::Stage& stage : plan.stages) {
    // A step that waits for nothing is a normal starting step, not one that lost its inputs.
    if (stage.after.empty()) continue;
    const bool waits_inside = std::any_of(stage.after.begin(), stage.after.end(),
                                          [&](const std::string& wait) { return find_stage(plan, wait) != nullptr; });
    // One wait still in the plan is enough to keep the step: waits on s1 and c stay if s1 exists,
    // while waits on a and b, both gone, lead to a skip. An existing result keeps a second pass
    // from skipping the step again.
    if (waits_inside || has_result(artifacts, stage.id)) continue;

    TRY_VOID(detail::authorize_result(studio, stage.id, at));
    const std::vector<std::string> missing = plan.missing_waits(stage.id);
    const flow::Dispatch dispatch = TRY(studio.dispatch(stage.id, at));

    std::string joined;
    // Missing steps a and b give "a, b".
    for (const auto& id : missing) joined += (joined.empty() ? "" : ", ") + id;
    const std::string text = say::skipped(stage.title, joined, missing.size() == 1);
    // The text must be in the task folder before complete, which is told only the file's name.
    TRY_VOID(detail::write_result(dispatch.folder / detail::kResultFile, text));

    TRY(studio.complete(dispatch.task, detail::kResultFile, app::artifact_name(stage.id), {}, at));
    json::Value payload = json::Value::object();
    payload["missing"] = missing;
    payload["stage"] = stage.id;
    TRY(studio.journal().append("stage.skipped", payload, at));
    skipped.push_back(stage.id);
  }
  return skipped;
}

}  // namespace noxel_core::engine
