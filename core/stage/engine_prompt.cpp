// The whole prompt of a started step, and its instruction trace.
#include "stage/engine.hpp"

#include <initializer_list>

#include "code/code.hpp"
#include "code/discovery.hpp"
#include "code/recommend.hpp"
#include "documents/look.hpp"
#include "stage/context.hpp"
#include "stage/engine_internal.hpp"
#include "stage/exercise.hpp"
#include "stage/lead.hpp"
#include "stage/notes.hpp"
#include "stage/trace.hpp"
#include "stage/vision.hpp"
#include "stage/workflows.hpp"
#include "store/provider.hpp"
#include "store/workflows_roles.hpp"
#include "textsafety/guard.hpp"

namespace noxel_core::engine {
namespace {

// A checking role: the catalog says so, or, for a role it lacks, the role is "reviewer".
bool is_checker(std::string_view role) {
  if (const workflows::Role* row = workflows::find_role(role)) return row->checks;
  return role == "reviewer";
}

// The texts that are not empty, joined with a blank line.
std::string join_present(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (std::string_view t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// The paths of the project's code that the step's folder holds: what was copied into it, or,
// when nothing was, what the project's code folder lists.
std::vector<std::string> code_paths(const std::filesystem::path& project, const std::filesystem::path& task) {
  auto seeded = code::seed(project, task);
  if (seeded && !seeded->empty()) return std::move(*seeded);
  std::vector<std::string> paths;
  if (auto walked = code::files(project))
    for (const auto& file : *walked) paths.push_back(file.path);
  return paths;
}

}  // namespace

Result<std::string> build_prompt(flow::Studio& studio, const plan::Plan& plan, const plan::Stage& stage,
                                 const plan::Assignment& assignment, const flow::Dispatch& dispatch,
                                 std::int64_t at) {
  const std::filesystem::path& project = studio.project().root();
  const std::filesystem::path& task = dispatch.folder;
  const std::string& owner = stage.owner_role;
  const bool web = owner == "web_researcher";
  const bool checker = is_checker(owner);

  // The step's material, fenced with a fresh boundary code, and what the task folder holds.
  std::string material;
  if (!web) {
    material = TRY(context::build_with(project, plan, stage.id, guard::boundary()));
    const std::size_t pictures = TRY(vision::stage_images(project, task));
    if (pictures > 0) material += say::pictures(pictures);
    std::string listed;
    for (const auto& path : code_paths(project, task)) {
      if (!listed.empty()) listed += ", ";
      listed += guard::clean_label(path);
    }
    if (!listed.empty()) material += say::code_so_far(listed);
  }

  // The owner's notes for the step, the memory notes and the template look.
  const notes::Notes notes = TRY(notes::Notes::open(project));
  std::string step_notes = notes.instructions(stage.id);
  if (checker) {
    const std::string decisions = notes.decisions_for_checker(stage.id);
    if (!decisions.empty()) step_notes = join_present({step_notes, decisions});
  }
  const std::vector<notes::Note> everywhere = TRY(notes::Notes::everywhere_for(project));
  const std::string look = look::instructions(project, checker);
  const std::string guidance =
      join_present({notes::Notes::everywhere_instructions(everywhere), look, step_notes});

  // The step text: its guide, then the guidance.
  std::string step_text;
  if (guidance.empty()) {
    step_text = stage.guide;
  } else if (text::trim(stage.guide).empty()) {
    step_text = guidance;
  } else {
    step_text = stage.guide + "\n\n" + guidance;
  }

  if (owner == "humaniser") {
    std::string rejection;
    const flow::Pairs failed_stages = TRY(studio.failed_stages());
    for (const auto& [failed, reason] : failed_stages) {
      if (failed == stage.id && reason.find("was not accepted") != std::string::npos) {
        rejection = say::rejected_before(reason);
        break;
      }
    }
    step_text += "\n\n";
    step_text += say::kKeepForm;
    step_text += rejection;
  }

  const discovery::Selection selection = TRY(discovery::Selection::open(project));
  const recommend::Guidance skills = recommend::guidance(project, selection.chosen().skills, owner);
  step_text += skills.text;

  // The project rules come first.
  const std::optional<exercise::Rules> rules = TRY(exercise::load(project));
  const std::string rules_text = TRY(exercise::instructions(project));
  const std::string instructions = rules_text.empty() ? step_text
                                   : step_text.empty() ? rules_text
                                                       : rules_text + "\n\n" + step_text;

  // The instruction trace and the material beside it.
  trace::Trace record;
  record.task = dispatch.task;
  record.stage = stage.id;
  record.route = assignment.route;
  record.model = assignment.model;
  record.effort = assignment.effort;
  record.at = at < 0 ? 0 : static_cast<std::uint64_t>(at);
  record.guide = stage.guide;
  for (const notes::Note& note : notes.notes())
    if (checker || note.stage.empty() || note.stage == stage.id) record.notes.push_back(note);
  record.everywhere_notes = everywhere;
  record.rules = rules ? rules->text : std::string();
  if (!web) record.inputs = TRY(context::inputs_of(project, plan, stage.id));
  record.skills = skills.names;
  TRY_VOID(trace::record(project, record));
  TRY_VOID(trace::record_material(project, dispatch.task, material));

  const bool api = provider::Provider::for_route(assignment.route).has_value();
  const bool writes_code = workflows::writes_code(owner);
  std::string prompt =
      api ? lead::worker_prompt_for_api(plan.brief, stage.title, instructions, material, detail::kResultFile,
                                        writes_code)
          : lead::worker_prompt_for(plan.brief, stage.title, instructions, material, detail::kResultFile,
                                    writes_code);
  if (api && writes_code) {
    prompt += "\n\n";
    prompt += say::kCodeDraftContract;
  }
  return prompt;
}

}  // namespace noxel_core::engine
