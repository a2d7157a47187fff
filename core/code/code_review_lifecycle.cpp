// A code step's draft from its worktree to its patch: prepare, finish and stage. Each reads and
// stores the project's state in steps under the app lock and runs git between them.

#include <algorithm>
#include <system_error>

#include "code/code_review.hpp"
#include "code/code_review_internal.hpp"
#include "store/flow.hpp"
#include "store/policy.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {
namespace {

// Whether the folder holds any entry; fails with the system's error text.
Result<bool> has_entries(const fs::path& folder) {
  // A folder that cannot be opened returns here as an error, so it is never mistaken for an empty
  // one.
  const auto dir = TRY(::noxel_core::folder::Folder::open_following(folder));
  return !TRY(dir.names()).empty();
}

// Records that the draft was closed because the approval it was made for no longer stands.
Result<void> superseded(flow::Studio& studio, const Draft& draft, std::int64_t at) {
  // Callers save the Superseded status before recording it. The patch hash is not computed yet
  // when a draft is withdrawn before staging.
  json::Value event = json::Value::object();
  event["task"] = draft.task;
  event["stage"] = draft.stage;
  event["role"] = draft.role;
  event["patch_hash"] = draft.patch_hash;
  TRY(studio.journal().append("code.superseded", event, at));
  return {};
}

}  // namespace

Result<void> prepare_in_turn(const Locked& locked, const fs::path& project, const flow::Dispatch& dispatch,
                             std::string_view role, std::int64_t at) {
  // All refusals that depend on the plan or the policy come first, so a refused step leaves no
  // repository or worktree behind.
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    const auto& plan = studio.plan();
    if (!plan) return fail(std::string(say::unknown_step));
    const auto step = std::find_if(plan->stages.begin(), plan->stages.end(),
                                   [&](const plan::Stage& s) { return s.id == dispatch.stage; });
    if (step == plan->stages.end()) return fail(std::string(say::unknown_step));
    if (step->owner_role != role) return fail(std::string(say::not_owner));
    const policy::Matrix matrix = TRY(studio.policy());
    // The writer's files are not known yet, so the policy is asked about writing in general. Only
    // Deny stops here: Ask is settled in stage_in_turn, where the real files are known.
    const policy::Action probe{step->id, policy::Tool::Write, "draft-files", ""};
    if (policy::evaluate(matrix, role, probe) == policy::Permission::Deny)
      return fail(std::string(say::writes_denied));
    return {};
  }));

  // The repository and the worktree are git's: made without the app lock.
  TRY_VOID(initialize(project));
  // Read once and used for both the worktree and the draft, so the later diff starts from the very
  // commit that was checked out.
  const std::string base = TRY(head(project));
  // Git accepts an existing folder for a new worktree only if it is empty.
  if (TRY(has_entries(dispatch.folder))) return fail(std::string(say::task_not_empty));
  // Checked before the path is turned into a git argument.
  if (!text::is_valid_utf8(dispatch.folder.native())) return fail(std::string(say::task_not_utf8));
  // Detached, so no branch is created or moved for the task.
  TRY(git(project, {"worktree", "add", "--quiet", "--detach", dispatch.folder.string(), base}));

  return locked([&](flow::Studio& studio) -> Result<void> {
    Draft draft;
    draft.task = dispatch.task;
    draft.stage = dispatch.stage;
    draft.role = std::string(role);
    // Taken under this second lock, so it names the approval in force when the draft is saved.
    // Every later step compares against it.
    draft.scope = TRY(studio.approval_hash());
    draft.base = base;
    draft.status = Status::Drafting;
    // Saved before the event is written, so the journal does not announce a draft that could not
    // be stored.
    TRY_VOID(save(project, draft));

    json::Value event = json::Value::object();
    event["task"] = draft.task;
    event["stage"] = draft.stage;
    event["base"] = draft.base;
    event["role"] = draft.role;
    TRY(studio.journal().append("code.worktree", event, at));
    return {};
  });
}

Result<bool> finish_in_turn(const Locked& locked, const fs::path& project, std::string_view task, std::int64_t at) {
  Draft draft;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    // Fills the outer draft, which outlives the lock. It also rejects a malformed id before that
    // id becomes part of a path below.
    draft = TRY(load(project, task));
    const std::string current = TRY(studio.approval_hash());
    const auto& approval = studio.approval();
    // Equal hashes are not enough: with scope and current both "A", a recorded approval for "B"
    // still refuses, and so does having no approval.
    if (draft.scope != current || !approval || approval->hash != current) return fail(std::string(say::approval_stale));
    return {};
  }));

  // The writer's answer lies in the worktree: read, parsed and checked without the app lock.
  const std::string answer = TRY(fileio::read_file(layout::task(project, task) / "artifact.md", {workspace::kMostResultBytes}));
  if (!text::is_valid_utf8(answer)) return fail(std::string(say::stream_not_utf8));
  auto bundle = read_bundle(answer);
  if (!bundle) return fail(std::string(say::no_bundle));
  // Runs before the draft is touched, so a refused bundle leaves the stored draft as it was.
  TRY_VOID(validate(*bundle));

  draft.files = std::move(bundle->files);
  draft.summary = std::move(bundle->summary);
  // Must be saved before staging, because stage_in_turn loads the draft from disk again and
  // accepts only this status. If permission has to be asked, the saved draft is what a later call
  // to stage picks up.
  draft.status = Status::NeedsPermission;
  TRY_VOID(locked([&](flow::Studio&) { return save(project, draft); }));
  // Uses the variant that takes no Turn, since the caller already holds the one for this project.
  return stage_in_turn(locked, project, task, at);
}

Result<bool> stage_in_turn(const Locked& locked, const fs::path& project, std::string_view task, std::int64_t at) {
  Draft draft;
  // The block below returns success both when the write is authorized and when it must be asked
  // for. This flag tells the two apart.
  bool allowed = false;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    draft = TRY(load(project, task));
    if (draft.status != Status::NeedsPermission || TRY(studio.approval_hash()) != draft.scope)
      return fail(std::string(say::not_waiting));

    const policy::Action action = write_action(draft);
    // A failed authorization may only mean that nobody has answered yet. The policy is evaluated
    // again for the same action: Ask leaves the draft waiting, anything else passes the error on.
    if (auto authorized = studio.authorize_action(action, at); !authorized) {
      const policy::Matrix matrix = TRY(studio.policy());
      if (policy::evaluate(matrix, draft.role, action) == policy::Permission::Ask) return {};
      return fail(authorized.error());
    }
    allowed = true;
    return {};
  }));
  if (!allowed) return false;

  // The draft was just read back from disk, possibly long after finish_in_turn checked it, so the
  // limits are applied again before writing.
  TRY_VOID(validate(draft.summary, draft.files));
  // Nothing is written, and git runs nowhere, unless the repository's configuration is still the
  // pinned one and the task folder is still the worktree it made for this task.
  TRY_VOID(trusted(project));
  TRY_VOID(worktree_linked(project, task));
  const fs::path worktree = layout::task(project, task);
  // A separate pass, so that a bad path in the last file is found before the first file is
  // written.
  for (const auto& file : draft.files) TRY_VOID(policy::confined(worktree, file.path));
  for (const auto& file : draft.files) {
    const fs::path target = worktree / file.path;
    if (!target.has_parent_path()) return fail(std::string(say::no_parent));
    std::error_code ec;
    ec = fd::make_folders(target.parent_path());
    if (ec) return fail(oserror::failed("create", target.parent_path().string(), ec));
    TRY_VOID(workspace::write_atomic(target, file.content));
    // With --force a file is added even if a .gitignore matches it, and after -- a path starting
    // with a dash is still a path. Adding puts new files in the index, the only place the diff
    // below looks.
    TRY(worktree_git(project, task, {"add", "--force", "--", file.path}));
  }
  // Compares the index with the base commit, so other files lying in the worktree, such as the
  // writer's artifact.md, stay out. External diff programs and text conversion are turned off, and
  // --binary keeps binary changes applicable.
  std::string patch = TRY(
      worktree_git(project, task, {"diff", "--cached", "--no-ext-diff", "--no-textconv", "--binary", draft.base, "--"}));

  // Hashed before the move on the next line, which leaves the local string without a dependable
  // value.
  draft.patch_hash = engine::sha256_hex(patch);
  draft.patch = std::move(patch);
  // The patch is empty when the bundle has no files or repeats what the base already holds.
  draft.status = draft.patch.empty() ? Status::NoChanges : Status::Pending;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    // The plan may have changed while git wrote and compared the files: a draft made for an
    // approval that no longer stands is never left pending, where no one could approve it.
    if (TRY(studio.approval_hash()) != draft.scope) {
      draft.status = Status::Superseded;
      TRY_VOID(save(project, draft));
      // Ends the block as a success, so stage_in_turn still returns true. Only the saved status
      // shows that nothing is pending.
      return superseded(studio, draft, at);
    }
    TRY_VOID(save(project, draft));
    json::Value event = json::Value::object();
    event["task"] = draft.task;
    event["stage"] = draft.stage;
    event["base"] = draft.base;
    event["patch_hash"] = draft.patch_hash;
    // NoChanges is journaled as a proposal too, and this field tells it from Pending.
    event["status"] = std::string(name(draft.status));
    event["role"] = draft.role;
    TRY(studio.journal().append("code.proposed", event, at));
    return {};
  }));
  // Means that the policy allowed the write and the result was saved, not that a patch awaits
  // review.
  return true;
}

// Closes a task's open draft once its approval no longer stands. It works on the caller's studio,
// takes no Turn and runs no git, so the worktree stays as it is.
Result<void> withdraw(flow::Studio& studio, std::string_view task, std::int64_t at) {
  const fs::path project = studio.project().root();
  auto loaded = load(project, task);
  if (!loaded) return {};  // no draft was made
  Draft draft = std::move(*loaded);
  // Drafts in any other status, such as Applying, Applied or Rejected, are left alone, so a second
  // call does nothing more.
  const bool open =
      draft.status == Status::Drafting || draft.status == Status::NeedsPermission || draft.status == Status::Pending;
  if (!open) return {};
  const auto current = studio.approval_hash();
  const auto& approval = studio.approval();
  // The draft survives only if the hash can be read and both the scope and the recorded approval
  // match it. A failure to compute the hash therefore also closes the draft.
  if (current && *current == draft.scope && approval && approval->hash == *current) return {};
  draft.status = Status::Superseded;
  TRY_VOID(save(project, draft));
  return superseded(studio, draft, at);
}

Result<void> prepare(const Locked& locked, const fs::path& project, const flow::Dispatch& dispatch,
                     std::string_view role, std::int64_t at) {
  // Held until the function returns, on errors too, so the whole sequence of git and state steps
  // runs as one turn for this project.
  Turn turn(project);
  return prepare_in_turn(locked, project, dispatch, role, at);
}

// For a caller that already has the studio: holding wraps it in the form the locked steps expect.
Result<void> prepare(flow::Studio& studio, const flow::Dispatch& dispatch, std::string_view role, std::int64_t at) {
  return prepare(holding(studio), studio.project().root(), dispatch, role, at);
}

Result<bool> finish(const Locked& locked, const fs::path& project, std::string_view task, std::int64_t at) {
  // This single turn covers staging as well, because finish_in_turn goes on to it directly.
  Turn turn(project);
  return finish_in_turn(locked, project, task, at);
}

Result<bool> finish(flow::Studio& studio, std::string_view task, std::int64_t at) {
  return finish(holding(studio), studio.project().root(), task, at);
}

// Called separately when finish returned false and the permission has since been given. The files
// come from the saved draft, so the writer's answer is not read again.
Result<bool> stage(const Locked& locked, const fs::path& project, std::string_view task, std::int64_t at) {
  Turn turn(project);
  return stage_in_turn(locked, project, task, at);
}

Result<bool> stage(flow::Studio& studio, std::string_view task, std::int64_t at) {
  return stage(holding(studio), studio.project().root(), task, at);
}

}  // namespace noxel_core::code_review
