// A reviewer's decision on a code draft, the reconciliation of a stale draft, and the refusal of
// dependency installs.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "code/code_review.hpp"
#include "code/code_review_internal.hpp"
#include "store/flow.hpp"
#include "store/journal.hpp"
#include "store/policy.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {
namespace {

constexpr std::string_view kNoIsolation = "dependency-execution-disabled-without-isolation";

// Writes a new file directly (no temporary file), never through a link.
Result<void> write_plain(const fs::path& file, std::string_view bytes) {
  fd::Fd out = TRY(fd::open_nofollow(file, O_WRONLY | O_CREAT | O_TRUNC, fd::kDataFile));
  TRY_VOID(fd::write_all(out.get(), bytes));
  return out.close();
}

Result<void> record(flow::Studio& studio, std::string_view kind, const json::Value& payload, std::int64_t at) {
  TRY(studio.journal().append(kind, payload, at));
  return {};
}

// Applying a draft writes to the project's code, outside any task folder.
policy::Action apply_action(const Draft& draft) {
  json::Value input = json::Value::array({draft.base, draft.patch_hash});
  return policy::Action{draft.stage, policy::Tool::Write, "../code", engine::sha256_hex(json::compact(input))};
}

// The first of the draft's paths that a "code.applied" event of another role already holds.
Result<void> check_ownership(const flow::Studio& studio, const Draft& draft) {
  // Only the code.applied events are read into trees; the rest are passed over unparsed.
  return studio.journal().visit_since(0, [&](const journal::StoredEvent& event) -> Result<void> {
    if (event.kind != "code.applied") return {};
    const json::Value payload = TRY(json::parse(event.payload));
    if (!payload.is_object()) return {};
    auto role = payload.find("role");
    if (role != payload.end() && role->is_string() && role->get_ref<const std::string&>() == draft.role) return {};
    auto paths = payload.find("paths");
    if (paths == payload.end() || !paths->is_array()) return {};
    for (const auto& file : draft.files) {
      const bool held = std::any_of(paths->begin(), paths->end(), [&](const json::Value& p) {
        return p.is_string() && p.get_ref<const std::string&>() == file.path;
      });
      if (held) return fail(fmt::format(fmt::runtime(say::owned_by_other), file.path));
    }
    return {};
  });
}

// Authorizes writing to the code; when the policy asks, the reviewer's approval of this exact
// patch is the decision on the asked action.
Result<void> permit_apply(flow::Studio& studio, const Draft& draft, std::string_view by, std::int64_t at) {
  const policy::Action action = apply_action(draft);
  const policy::Matrix matrix = TRY(studio.policy());
  const policy::Permission decision = policy::evaluate(matrix, draft.role, action);
  auto authorized = studio.authorize_action(action, at);
  if (authorized) return {};
  if (decision != policy::Permission::Ask) return fail(authorized.error());
  const std::string scope = TRY(studio.approval_hash());
  const std::string ids[] = {action.id(scope)};
  TRY_VOID(studio.decide_actions(ids, true, by, at));
  return studio.authorize_action(action, at);
}

Result<void> reject(flow::Studio& studio, const fs::path& project, Draft draft, std::string_view patch_hash,
                    std::string_view by, std::int64_t at) {
  const bool open = draft.status == Status::Stale || draft.status == Status::Pending ||
                    draft.status == Status::Drafting || draft.status == Status::NeedsPermission;
  if (!open || patch_hash != draft.patch_hash) return fail(std::string(say::cannot_reject));
  draft.status = Status::Rejected;
  TRY_VOID(save(project, draft));
  json::Value event = json::Value::object();
  event["task"] = draft.task;
  event["by"] = std::string(by);
  event["patch_hash"] = std::string(patch_hash);
  return record(studio, "code.rejected", event, at);
}

// Applies a pending draft: its checks and every record under the app lock (`locked`), the
// repository's questions, the patch and its commit between them.
Result<void> apply(const Locked& locked, const fs::path& project, Draft draft, std::string_view patch_hash,
                   std::string_view by, std::int64_t at) {
  // The plan the draft was made under is still the approved one: asked in every hold before the
  // commit, since the plan may change while git runs between them.
  const auto approved = [&](flow::Studio& studio) -> Result<void> {
    const std::string current = TRY(studio.approval_hash());
    if (studio.gate() != plan::Gate::Allowed) return fail(std::string(say::approve_plan_first));
    // The plan as it stands is approved, but not the one the draft was made for: approving the
    // plan again cannot help, rejecting the draft and running its step again does.
    if (current != draft.scope) return fail(std::string(say::earlier_plan));
    return {};
  };
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    if (draft.status != Status::Pending || patch_hash != draft.patch_hash ||
        engine::sha256_hex(draft.patch) != patch_hash)
      return fail(std::string(say::changed_or_not_pending));
    return approved(studio);
  }));
  TRY_VOID(clean(project));
  if (TRY(head(project)) != draft.base) {
    draft.status = Status::Stale;
    TRY_VOID(locked([&](flow::Studio&) { return save(project, draft); }));
    return fail(std::string(say::stale_base));
  }
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    TRY_VOID(approved(studio));
    TRY_VOID(check_ownership(studio, draft));
    return permit_apply(studio, draft, by, at);
  }));

  const fs::path patch_file = layout::review(project) / (draft.task + ".patch");
  if (!text::is_valid_utf8(patch_file.native())) return fail(std::string(say::patch_not_utf8));
  TRY_VOID(workspace::write_atomic(patch_file, draft.patch));
  TRY(git(project, {"apply", "--check", "--index", "--", patch_file.string()}));

  draft.status = Status::Applying;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    TRY_VOID(approved(studio));
    TRY_VOID(save(project, draft));
    json::Value started = json::Value::object();
    started["task"] = draft.task;
    started["by"] = std::string(by);
    started["base"] = draft.base;
    started["patch_hash"] = std::string(patch_hash);
    started["role"] = draft.role;
    return record(studio, "code.apply_started", started, at);
  }));

  TRY(git(project, {"apply", "--index", "--", patch_file.string()}));
  TRY(git(project, {"commit", "--quiet", "--no-gpg-sign", "-m", std::string(say::apply_commit)}));
  const std::string now = TRY(head(project));
  draft.status = Status::Applied;

  return locked([&](flow::Studio& studio) -> Result<void> {
    TRY_VOID(save(project, draft));
    json::Value paths = json::Value::array();
    for (const auto& file : draft.files) paths.push_back(file.path);
    json::Value applied = json::Value::object();
    applied["task"] = draft.task;
    applied["stage"] = draft.stage;
    applied["role"] = draft.role;
    applied["by"] = std::string(by);
    applied["base"] = draft.base;
    applied["head"] = now;
    applied["patch_hash"] = std::string(patch_hash);
    applied["paths"] = std::move(paths);
    return record(studio, "code.applied", applied, at);
  });
}

}  // namespace

Result<void> decide(const Locked& locked, const fs::path& project, std::string_view task,
                    std::string_view patch_hash, bool approve, std::string_view by, std::int64_t at) {
  if (text::trim(by).empty()) return fail(std::string(say::name_reviewer));
  Turn turn(project);
  Draft draft;
  if (!approve)
    return locked([&](flow::Studio& studio) -> Result<void> {
      draft = TRY(load(project, task));
      return reject(studio, project, std::move(draft), patch_hash, by, at);
    });
  TRY_VOID(locked([&](flow::Studio&) -> Result<void> {
    draft = TRY(load(project, task));
    return {};
  }));
  return apply(locked, project, std::move(draft), patch_hash, by, at);
}

Result<void> decide(flow::Studio& studio, std::string_view task, std::string_view patch_hash, bool approve,
                    std::string_view by, std::int64_t at) {
  return decide(holding(studio), studio.project().root(), task, patch_hash, approve, by, at);
}

Result<std::string> reconcile(const Locked& locked, const fs::path& project, std::string_view task,
                              std::string_view base, const Bundle& bundle, std::int64_t at) {
  TRY_VOID(validate(bundle));
  Turn turn(project);
  Draft stale;
  TRY_VOID(locked([&](flow::Studio&) -> Result<void> {
    stale = TRY(load(project, task));
    if (stale.status != Status::Stale) return fail(std::string(say::cannot_reconcile));
    return {};
  }));
  if (TRY(head(project)) != base) return fail(std::string(say::cannot_reconcile));

  std::string next;
  fs::path folder;
  TRY_VOID(locked([&](flow::Studio&) -> Result<void> {
    for (unsigned n = 1;; ++n) {
      next = fmt::format("{}-r{}", task, n);
      if (!fd::look(layout::task(project, next))) break;
    }
    // A name too long for a task id would leave a folder that no draft can use.
    if (!valid_task(next)) return fail(std::string(say::bad_task));
    folder = layout::task(project, next);
    if (auto made = fd::make_folder(folder, fd::kDataFolder); !made)
      return fail(oserror::failed("create", folder.string(), errno));
    return {};
  }));

  TRY_VOID(prepare_in_turn(locked, project, flow::Dispatch{next, stale.stage, folder, 0}, stale.role, at));
  const std::string text = bundle_text(bundle);
  TRY_VOID(write_plain(folder / "artifact.md", text));
  TRY(finish_in_turn(locked, project, next, at));

  stale.status = Status::Superseded;
  TRY_VOID(locked([&](flow::Studio& studio) -> Result<void> {
    TRY_VOID(save(project, stale));
    json::Value event = json::Value::object();
    event["from"] = stale.task;
    event["task"] = next;
    event["base"] = std::string(base);
    return record(studio, "code.reconciled", event, at);
  }));
  return next;
}

Result<std::string> reconcile(flow::Studio& studio, std::string_view task, std::string_view base,
                              const Bundle& bundle, std::int64_t at) {
  return reconcile(holding(studio), studio.project().root(), task, base, bundle, at);
}

Result<void> dependency_install(flow::Studio& studio, std::string_view task, std::int64_t at) {
  const Draft draft = TRY(load(studio.project().root(), task));
  const policy::Action action{draft.stage, policy::Tool::DependencyInstall,
                              fmt::format("tasks/{}: dependency installation", task),
                              engine::sha256_hex(kNoIsolation)};
  TRY_VOID(studio.authorize_action(action, at));
  return fail(std::string(say::dependency_blocked));
}

}  // namespace noxel_core::code_review
