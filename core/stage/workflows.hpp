// The built-in workflows, shown to the person as use cases: each a fixed list of steps (id,
// title, owner role, guide), the waits between them and a team of roles. Plans are built from
// them, recognised as coming from them, and given optional steps (a humaniser polish, a clickable
// prototype, a first web-research step). Pure computations on values: no files.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/plan.hpp"
#include "store/workflows_roles.hpp"
#include "util/result.hpp"

namespace noxel_core::workflows {

// One step of a workflow. The guide is stored as written, "{LABELS}" included.
struct Step {
  std::string_view id;
  std::string_view title;
  std::string_view owner_role;
  std::string_view guide;

  bool operator==(const Step&) const = default;
};

class Workflow {
 public:
  // Declaration order is the ordinal: the order in which all workflows are listed and searched.
  enum Kind {
    Writing,
    CaseStudy,
    Proposal,
    ResearchBrief,
    AppDevelopment,
    SocialPublishing,
    Brainstorm,
    QuickBrainstorm,
  };

  constexpr Workflow(Kind kind) : kind_(kind) {}  // NOLINT: a workflow is its kind

  // All eight, in ordinal order.
  static std::span<const Workflow> all();
  // The workflow whose id equals the text exactly (case-sensitive), or none.
  static std::optional<Workflow> from_id(std::string_view id);
  // The workflow a plan comes from: among the workflows sharing at least one step id with the
  // plan and at least half of its steps, the one sharing the most; the higher ordinal wins a tie.
  static std::optional<Workflow> of_plan(const plan::Plan& plan);

  Kind kind() const { return kind_; }
  int ordinal() const { return static_cast<int>(kind_); }
  // The stable identifier the window sends, e.g. "case_study".
  std::string_view id() const;
  // The name and the promise the window shows.
  std::string_view name() const;
  std::string_view promise() const;

  // The steps in order, with their guides as stored.
  std::vector<Step> steps() const;
  // The step ids a step waits for; empty for a step without links and for an unknown id.
  std::vector<std::string_view> after(std::string_view step) const;
  // The catalog rows of the workflow's team, in team order.
  std::vector<Role> team() const;

  friend bool operator==(Workflow a, Workflow b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// The sentence that takes the place of every "{LABELS}" in a built plan's guides.
std::string_view labels_sentence();

// A ready plan for the brief: the workflow's steps with "{LABELS}" filled and the steering check
// appended to reviewer guides, a team with makers on the author's choice and checkers on the
// reviewer's, the suggested fallbacks, standard privacy and no Keynote deck. Fails with the
// sentence "the author and the reviewer are both on {route}. Put the reviewer on a different
// route" when both sides share a route that is not an API route, else with every problem plan
// validation finds.
Checked<plan::Plan> plan_for(Workflow workflow, std::string_view brief, const plan::StepModel& author,
                             const plan::StepModel& reviewer);

// Whether the last step is `finish` or `polish_finish`, so a humaniser polish may be offered.
bool can_humanise(const plan::Plan& plan);
// Whether the plan has steps and none but `prototype` is owned by a role that writes code.
bool can_prototype(const plan::Plan& plan);

// Appends `polish_finish` after a last step `finish`, with a humaniser on the finish owner's
// assignment when the team has none. Any other plan comes back unchanged.
plan::Plan with_humaniser(plan::Plan plan);
// Removes `polish_finish` and every wait on it; drops the humaniser from the team and the
// fallbacks when no step is left for it.
plan::Plan without_humaniser(plan::Plan plan);
// Appends `prototype`, waiting for the last step, when `can_prototype` allows it, with a builder
// on the assignment of the first step owned by a maker when the team has none. A plan without
// such a step, or whose team lacks that step's owner, comes back unchanged.
plan::Plan with_prototype(plan::Plan plan);
// Removes `prototype` and every wait on it; drops the builder from the team and the fallbacks
// when no step is left for it.
plan::Plan without_prototype(plan::Plan plan);

// Puts a `web_research` step first (its social form when a copywriter owns a step) and gives the
// web researcher the route choice: a team that already has a web researcher has it moved to the
// choice, any other team gains one. A plan that has the step comes back unchanged.
plan::Plan with_web_research(plan::Plan plan, const plan::StepModel& choice);
// Removes `web_research`, every wait on it and the web researcher from the team (not from the
// fallbacks).
plan::Plan without_web_research(plan::Plan plan);

// Whether the new plan has a code-writing step that the old one lacks: a step owned by a role
// that writes code whose id no code-writing step of the old plan has.
bool introduces_code(const plan::Plan* old_plan, const plan::Plan& new_plan);
// builder, tester and docs write code.
bool writes_code(std::string_view role);

}  // namespace noxel_core::workflows
