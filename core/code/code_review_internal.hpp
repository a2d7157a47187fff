// What the parts of the code_review module share: its sentences, the project's file layout and
// the git runner that does not look at the pin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "code/code_review.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {

namespace say {
// The repository.
inline constexpr std::string_view git_unavailable = "Git unavailable: ";
// Ends in a colon and a space because the detail is appended to it.
inline constexpr std::string_view git_failed = "Git operation failed: ";
// The limit on how much git output is accepted as a diff, apart from the 10 MB limit on a bundle's
// contents.
inline constexpr std::string_view output_too_big = "Code diff exceeds 25 MB";
inline constexpr std::string_view output_not_utf8 = "Code diff is not UTF-8";
inline constexpr std::string_view existing_git = "Existing Git metadata cannot be adopted; the user's checkout stays untouched";
inline constexpr std::string_view linked_code = "Code repository cannot be a symbolic link";
inline constexpr std::string_view template_not_utf8 = "Non-UTF8 template";
inline constexpr std::string_view not_managed = "Not an app-managed code repository";
inline constexpr std::string_view config_changed = "Managed Git configuration changed; no command was run";
inline constexpr std::string_view worktree_unlinked =
    "Code worktree does not belong to the managed repository; no command was run";
// Another prefix: the ref's name follows it.
inline constexpr std::string_view unreadable_ref = "Git ref names no commit: ";
inline constexpr std::string_view unreviewed = "Project code has unreviewed local changes; reconcile them before continuing";
inline constexpr std::string_view bad_task = "Invalid code task id";
// Shares the text of util/text.hpp, so both change together. finish_in_turn returns it when the
// writer's answer is not UTF-8.
inline constexpr std::string_view stream_not_utf8 = text::kNotUtf8;
inline constexpr std::string_view first_commit = "Initial approved project code";
// Drafts.
inline constexpr std::string_view unknown_step = "Unknown code step";
// Returned when the plan's stage exists but names another owner_role. A stage that is not in the
// plan gives unknown_step first.
inline constexpr std::string_view not_owner = "Code worktree role does not own this step";
// Returned by prepare_in_turn only for an outright Deny. A policy that answers Ask lets the
// worktree be made, and the question comes up again at staging.
inline constexpr std::string_view writes_denied = "Code writes are denied for this role";
// Any entry in the task folder triggers this, before git is asked to add a worktree there.
inline constexpr std::string_view task_not_empty = "Code worktree needs a fresh empty task folder";
inline constexpr std::string_view task_not_utf8 = "Non-UTF8 task path";
// Covers three cases in finish_in_turn: the draft was made for another approval hash, no approval
// is recorded, or the recorded one is for a different hash.
inline constexpr std::string_view approval_stale = "Code draft approval is stale";
// Takes the place of every read_bundle error in finish_in_turn, so the parser's own message does
// not reach the caller.
inline constexpr std::string_view no_bundle =
    "Code writer did not return the required JSON file bundle; no code was applied";
// One sentence for two checks: a blank summary or one over 16,000 bytes, and more than 50 files.
// An empty file list is allowed.
inline constexpr std::string_view bad_summary = "Invalid code bundle summary or file count";
// One sentence for several causes, so it does not tell which file or rule failed. A file of
// 1,048,576 bytes still passes and one more byte does not.
inline constexpr std::string_view bad_file = "Code bundle has a reserved, duplicate, hidden or oversized file";
inline constexpr std::string_view possible_secret = "Code draft blocked: possible secret";
// The limit is 10,485,760 bytes of content, not ten million.
inline constexpr std::string_view bundle_too_big = "Code bundle exceeds 10 MB";
// Returned by stage_in_turn when the status is not NeedsPermission, and also when the approval
// hash has moved away from the draft's scope.
inline constexpr std::string_view not_waiting = "Code draft is not waiting for file permission in this scope";
inline constexpr std::string_view no_parent = "Missing file parent";
inline constexpr std::string_view no_draft_folder = "Missing draft folder";
// A single such entry makes the whole listing fail.
inline constexpr std::string_view not_regular = "Code draft metadata must be a regular file";
// Review.
inline constexpr std::string_view name_reviewer = "Name the code reviewer";
inline constexpr std::string_view cannot_reject = "This code proposal cannot be rejected in its current state";
inline constexpr std::string_view changed_or_not_pending = "Code proposal changed or is not pending";
inline constexpr std::string_view approve_plan_first = "Approve the current plan before reviewing code";
inline constexpr std::string_view earlier_plan =
    "This code draft was made for an earlier version of the plan: reject it, then run its step again";
inline constexpr std::string_view stale_base = "Stale base: reconcile against the current code; nothing was overwritten";
// Holds a {} placeholder, so it has to be formatted with a value before it is shown.
inline constexpr std::string_view owned_by_other = "{} belongs to another writer; reconcile through its owner";
inline constexpr std::string_view patch_not_utf8 = "Non-UTF8 patch path";
inline constexpr std::string_view cannot_reconcile = "Reconciliation needs the current exact base and a stale proposal";
inline constexpr std::string_view dependency_blocked =
    "Dependency execution is blocked: no tested process/filesystem/network isolation backend; no command was run";
inline constexpr std::string_view apply_commit = "Apply explicitly reviewed code draft";
}  // namespace say

// Runs git in any folder without looking at a pin: for the repository `initialize` is making
// before its pin exists. Everything else goes through `git` or `worktree_git`.
Result<std::string> unpinned_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The commands of code_review.hpp for a caller that holds the repository's turn already.
Result<void> prepare_in_turn(const Locked& locked, const std::filesystem::path& project,
                             const flow::Dispatch& dispatch, std::string_view role, std::int64_t at);
// On success this goes straight on to stage_in_turn under the same turn, so its result is that of
// staging: false means the files wait for permission.
Result<bool> finish_in_turn(const Locked& locked, const std::filesystem::path& project, std::string_view task,
                            std::int64_t at);
// Returns false, with the draft unchanged, when the policy asks for permission. Returns true once
// the outcome of staging is saved, even if that outcome is no changes or superseded.
Result<bool> stage_in_turn(const Locked& locked, const std::filesystem::path& project, std::string_view task,
                           std::int64_t at);

namespace layout {
// The functions in this namespace only join paths. They neither touch the disk nor check that
// anything exists.
inline std::filesystem::path code(const std::filesystem::path& project) { return project / "code"; }
// Lies beside the repository, not inside it, so drafts and the pin are not part of the code's own
// tree.
inline std::filesystem::path review(const std::filesystem::path& project) { return project / "code-review"; }
// Kept outside .git, apart from the configuration file it is compared with.
inline std::filesystem::path pin(const std::filesystem::path& project) {
  return review(project) / "managed-config.sha256";
}
inline std::filesystem::path empty_template(const std::filesystem::path& project) {
  return review(project) / "empty-template";
}
// Written before `initialize` makes the repository and removed once its pin is written: while it
// stands without a pin, the repository in `code` is one the program began and did not finish.
inline std::filesystem::path begun(const std::filesystem::path& project) { return review(project) / "repository-begun"; }
inline std::filesystem::path git_dir(const std::filesystem::path& project) { return code(project) / ".git"; }
inline std::filesystem::path config(const std::filesystem::path& project) { return git_dir(project) / "config"; }
// Git's attributes file for this one repository. It is read from inside .git and is not versioned
// with the code.
inline std::filesystem::path attributes(const std::filesystem::path& project) {
  return git_dir(project) / "info" / "attributes";
}
// Holds one <task>.json per draft. Saving is refused when this folder or the one above it is a
// symbolic link.
inline std::filesystem::path drafts(const std::filesystem::path& project) { return review(project) / "drafts"; }
// Joins the id unchecked, so "../x" would leave the tasks folder. finish_in_turn and stage_in_turn
// call load first, which refuses such an id. The folder is the step's git worktree and also
// receives the writer's artifact.md.
inline std::filesystem::path task(const std::filesystem::path& project, std::string_view task) {
  return project / "tasks" / std::string(task);
}
}  // namespace layout

}  // namespace noxel_core::code_review
