// Tool selection (the skills and tool servers found on the person's machine, chosen per project)
// and the window's commands for code drafts.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "code/code_review.hpp"
#include "code/discovery.hpp"
#include "code/recommend.hpp"
#include "textsafety/redact.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

std::string not_a_tool_kind(std::string_view kind) {
  return fmt::format("{} is not a kind of tool. Use skill or mcp", text::debug_quote(kind));
}
std::string not_selected(std::string_view name) { return fmt::format("{} is not selected", text::debug_quote(name)); }
constexpr std::string_view kNoDraft = "No code draft with this id";

}  // namespace say

namespace {

// Both discover_tools and recommended_skills answer through here, so the window gets one shape
// from either: an array, empty when nothing is recommended.
json::Value recommended_json(std::span<const std::string> roles, const discovery::Discovery& found) {
  json::Value out = json::Value::array();
  for (const auto& item : recommend::for_roles(roles, found.skills))
    out.push_back(json::Value(recommend::to_json(item)));
  return out;
}

}  // namespace

// Skills, servers, recommendations and drift all come from the single scan in `found`, so the
// parts of one answer agree with each other. Without an open project the answer is an error, even
// though the scan itself needs none.
Result<json::Value> App::discover_tools(const fs::path& home) const {
  const discovery::Discovery found = discovery::discover(home);
  const fs::path project = TRY(project_root());
  const auto selection = TRY(discovery::Selection::open(project));
  json::Value drift = json::Value::array();
  for (const auto& item : selection.drift(found)) drift.push_back(discovery::text(item));
  // Stays empty when the project has no plan yet. Roles are passed on as the team lists them,
  // without removing duplicates.
  std::vector<std::string> roles;
  if (const auto& plan = studio->plan())
    for (const auto& member : plan->team) roles.push_back(member.role);
  json::Value skills = json::Value::array();
  for (const auto& skill : found.skills) skills.push_back(discovery::to_json(skill));
  json::Value servers = json::Value::array();
  for (const auto& server : found.mcp) servers.push_back(discovery::to_json(server));
  json::Value answer = json::Value::object();
  answer["recommended"] = recommended_json(roles, found);
  answer["skills"] = std::move(skills);
  answer["mcp"] = std::move(servers);
  answer["truncated"] = found.truncated;
  answer["selected"] = discovery::to_json(selection.chosen());
  answer["drift"] = std::move(drift);
  return answer;
}

// Needs no open project: the caller supplies the roles that discover_tools would take from the
// plan's team.
json::Value App::recommended_skills(const fs::path& home, std::span<const std::string> roles) {
  return recommended_json(roles, discovery::discover(home));
}

// The open project is checked before the kind, so with no project open even an unknown kind is
// answered with the project's error. A skill takes two steps: it is chosen in the selection, then
// its text is copied into the project under its hash.
Result<void> App::select_tool(const fs::path& home, std::string_view kind, std::string_view name) {
  const discovery::Discovery found = discovery::discover(home);
  const fs::path project = TRY(project_root());
  auto selection = TRY(discovery::Selection::open(project));
  // A server is chosen by name alone, so there is no text to copy and the work ends here.
  if (kind == "mcp") return selection.select_mcp(found.mcp, name);
  if (kind != "skill") return fail(say::not_a_tool_kind(kind));
  TRY_VOID(selection.select_skill(found.skills, name));
  // Looks in the same scan that select_skill was given; the check for end() guards the
  // dereferences of `skill` below.
  const auto skill = std::ranges::find(found.skills, name, &discovery::SkillInfo::name);
  if (skill == found.skills.end()) return {};
  const fs::path file = home / skill->path;  // a full path stays as it is
  const fileio::Bound skill_file{static_cast<std::size_t>(discovery::kMaxSkillFile)};
  auto bytes = fd::read_regular(file, fd::ReadLimit{skill_file.most});
  // Only this error is worded with the size limit, which is why the same bound serves both the
  // read and the message.
  if (!bytes && bytes.error().kind == fd::ReadError::TooLarge)
    return fail(fileio::told(file.string(), bytes.error(), skill_file));
  // An error that carries no message is reported as the path not being a regular file.
  if (!bytes) return fail(bytes.error().message.empty() ? fmt::format("{}: not a regular file", file.string())
                                                         : bytes.error().message);
  // Checked before keep, so bytes that are not text are never handed on to be stored.
  if (!text::is_valid_utf8(*bytes)) return fail(fmt::format("{}: not UTF-8 text", file.string()));
  return recommend::keep(project, skill->sha256, *bytes);
}

// Takes no kind, so one call removes a skill and a server that share the name. With one of each
// chosen, the count goes from 2 to 0; an unchanged count means that nothing had the name.
Result<void> App::deselect_tool(std::string_view name) {
  const fs::path project = TRY(project_root());
  auto selection = TRY(discovery::Selection::open(project));
  // A reference into `selection`: the erasures below must change the object that save() writes,
  // and a copy would lose them.
  auto& chosen = selection.chosen();
  const auto before = chosen.skills.size() + chosen.mcp.size();
  std::erase_if(chosen.skills, [&](const discovery::PinnedSkill& pinned) { return pinned.name == name; });
  std::erase_if(chosen.mcp, [&](const std::string& server) { return server == name; });
  // Returns before save(), so a name that was not selected causes no write.
  if (chosen.skills.size() + chosen.mcp.size() == before) return fail(say::not_selected(name));
  return selection.save();
}

Result<json::Value> App::code_bundle(std::string_view task) const {
  const fs::path project = TRY(project_root());
  const auto drafts = TRY(code_review::list(project));
  const auto draft = std::ranges::find(drafts, task, &code_review::Draft::task);
  if (draft == drafts.end()) return fail(std::string(say::kNoDraft));
  json::Value files = json::Value::array();
  for (const auto& file : draft->files) files.push_back(json::Value{{"content", file.content}, {"path", file.path}});
  json::Value bundle = json::Value::object();
  bundle["files"] = std::move(files);
  bundle["summary"] = draft->summary;
  // The whole bundle is scrubbed, so summary, paths and contents are all covered. Only this answer
  // changes; the draft it was built from is left as it is.
  if (presentation) return redact::scrub_value(bundle, *presentation);
  return bundle;
}

namespace {

// The open project's folder, read under the lock: where a code command begins.
Result<fs::path> open_folder(const WithApp& with) {
  // Copied out of the locked call, so the caller can go on using the path once the lock is free.
  fs::path project;
  TRY_VOID(with([&](App& app) -> Result<void> {
    project = TRY(app.project_root());
    return {};
  }));
  return project;
}

}  // namespace

// Holds the lock just long enough to learn the folder, then hands the work a studio tied to that
// folder through studio_in. If another project is opened meanwhile, the command ends in an error
// instead of writing to the new one.
Result<void> App::stage_code_draft(const WithApp& with, std::string_view task, std::uint64_t now) {
  const fs::path project = TRY(open_folder(with));
  TRY(code_review::stage(studio_in(with, project), project, task, clock::stamp(now)));
  return {};
}

Result<void> App::stage_code_draft(std::string_view task, std::uint64_t now) {
  return stage_code_draft(holding(), task, now);
}

// An approval is refused when the code has moved on since the draft's base; such a draft has to go
// through reconcile_code.
Result<void> App::decide_code(const WithApp& with, std::string_view task, std::string_view patch_hash, bool approve,
                              std::string_view by, std::uint64_t now) {
  const fs::path project = TRY(open_folder(with));
  return code_review::decide(studio_in(with, project), project, task, patch_hash, approve, by, clock::stamp(now));
}

Result<void> App::decide_code(std::string_view task, std::string_view patch_hash, bool approve, std::string_view by,
                              std::uint64_t now) {
  return decide_code(holding(), task, patch_hash, approve, by, now);
}

// Answers with the task of the new draft, which is the old task with a suffix: "t1" reconciled for
// the first time gives "t1-r1".
Result<std::string> App::reconcile_code(const WithApp& with, std::string_view task, std::string_view base,
                                        const code_review::Bundle& bundle, std::uint64_t now) {
  const fs::path project = TRY(open_folder(with));
  return code_review::reconcile(studio_in(with, project), project, task, base, bundle, clock::stamp(now));
}

Result<std::string> App::reconcile_code(std::string_view task, std::string_view base, const code_review::Bundle& bundle,
                                        std::uint64_t now) {
  return reconcile_code(holding(), task, base, bundle, now);
}

// Works on the open studio directly instead of through a WithApp, so it has to check for one
// itself before the dereference.
Result<void> App::request_dependency_install(std::string_view task, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return code_review::dependency_install(*studio, task, clock::stamp(now));
}

}  // namespace noxel_core::app
