/*
 * Turns fixed tables of steps, texts and teams into plans, and edits plans that already exist. A
 * Workflow is just its kind, and its queries pick table entries by it. plan_for copies the rows
 * into owned strings, puts each role on the author's or the reviewer's model and validates the
 * result last. The with_ and without_ functions take a plan by value and return the edited one, so
 * calls can be chained. Order matters when adding steps: the polish goes in only while finish is
 * the last step, so with_humaniser has to run before with_prototype.
 */
#include "stage/workflows.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "stage/fallback.hpp"
#include "stage/lead.hpp"
#include "stage/workflow_guides.hpp"
#include "store/flow.hpp"
#include "store/provider.hpp"

namespace noxel_core::workflows {
namespace {

// The views point at string literals, which live as long as the program, so id(), name() and
// promise() can hand them out without copying.
struct Info {
  std::string_view id;
  std::string_view name;
  std::string_view promise;
};

// Entries must stand in the order of Workflow::Kind, because id(), name() and promise() use the
// kind as the subscript: CaseStudy is 1 and reads the second entry. The compiler does not check
// the order. A kind added to the enum needs its entry at the same position here and in kTeams, and
// a place in kAll.
constexpr Info kInfo[] = {
    {"writing", "Writing & editing",
     "A complete article, newsletter, report, or other piece of writing: outline, draft, edit, "
     "fact check, and final revision. Your audience, voice, and length requirements guide every "
     "step."},
    {"case_study", "Case study",
     "A client-ready Word document and PDF and a board deck, built from a framed problem, an "
     "analysis with its numbers rechecked, and a reviewed recommendation, and checked again in a "
     "separate pass before you send it."},
    {"proposal", "Proposal or PRD",
     "A proposal or product requirements document with scope, requirements, risks written by a "
     "separate analyst, open questions, and success measures, checked in a separate pass."},
    {"research_brief", "Research brief",
     "Findings drawn only from your files, each tied to the file it came from, written up as a "
     "short brief and checked claim by claim in a separate checking pass."},
    {"app_development", "App development",
     "A specification, the code, a security review and a UX review that the coder then acts on, "
     "tests that ran, and a README with install, usage, tests, and limitations, reviewed in a "
     "separate checking pass."},
    {"social_publishing", "Social posts",
     "Full creative for each post, written for each platform you name (the text within that "
     "platform's limit, hashtags, visual direction with image size, and alt text), checked in a "
     "separate pass and ready to copy into your scheduling tool or a Notion page. Turn on web "
     "research to check each platform's current posting rules first. Fernhive does not post "
     "anything."},
    {"brainstorm", "Brainstorm",
     "A decision memo on a decision or idea: two separate passes form their own ideas without "
     "seeing each other's, argue against each other, and a checking pass checks the recommendation "
     "against your files and the pages you gave it. Web search is not on yet, so add your market "
     "research as files or addresses."},
    {"quick_brainstorm", "Quick brainstorm",
     "A short decision memo in four steps: the decision framed, ideas from your files, a challenge "
     "from a second AI on the checking side, and a recommendation that answers it. Faster and "
     "cheaper than the full brainstorm, with one set of ideas instead of two."},
};

// A step as the tables hold it: no step waits for more than two others.
struct Row {
  Workflow::Kind workflow;
  std::string_view id;
  std::string_view title;
  std::string_view owner;
  // An unused slot stays an empty view, which after() skips.
  std::array<std::string_view, 2> after{};
};

using W = Workflow;

// Row order within a workflow is the step order of the built plan. Each wait names an earlier row
// of the same workflow, and step ids are unique only within their workflow: "review" occurs in all
// eight. The id is also half of the key for the guide, so renaming one here without renaming it in
// workflow_guides leaves that step with an empty guide. Renaming also weakens of_plan for plans
// made under the former id.
constexpr Row kRows[] = {
    {W::Writing, "outline", "Shape the piece", "writer"},
    {W::Writing, "draft", "Write the first draft", "writer"},
    {W::Writing, "edit", "Edit for voice and clarity", "editor"},
    {W::Writing, "review", "Check the writing and its claims", "reviewer"},
    {W::Writing, "finish", "Write the finished piece", "writer"},

    {W::CaseStudy, "frame", "Frame the problem", "analyst"},
    {W::CaseStudy, "analyse", "Analyse the evidence and the options", "analyst"},
    {W::CaseStudy, "numbers", "Recompute every number", "numbers"},
    {W::CaseStudy, "recommend", "Write the recommendation", "strategist"},
    {W::CaseStudy, "review", "Review the work before it goes to the client", "reviewer"},
    {W::CaseStudy, "document", "Write the client document", "editor"},
    {W::CaseStudy, "deck", "Build the board deck", "presenter"},
    {W::CaseStudy, "polish_document", "Remove the signs of machine writing from the document", "humaniser", {"deck"}},
    {W::CaseStudy, "polish_deck", "Remove the signs of machine writing from the deck", "humaniser", {"deck"}},
    {W::CaseStudy, "final", "Check the finished document and deck", "reviewer", {"polish_document", "polish_deck"}},
    {W::CaseStudy, "finish_deck", "Write the final deck", "presenter", {"final"}},
    {W::CaseStudy, "finish_document", "Write the final document", "editor", {"final"}},

    {W::Proposal, "scope", "Summarise the problem and the constraints", "researcher"},
    {W::Proposal, "draft", "Write the proposal", "writer"},
    {W::Proposal, "risks", "List risks, open questions, and success measures", "risk"},
    {W::Proposal, "review", "Review the proposal", "reviewer"},
    {W::Proposal, "finish", "Write the final proposal", "writer"},

    {W::ResearchBrief, "read", "Read the files and list what each says", "reader"},
    {W::ResearchBrief, "findings", "Write the findings", "reader"},
    {W::ResearchBrief, "brief", "Write the brief", "writer"},
    {W::ResearchBrief, "review", "Check every claim against the files", "reviewer"},
    {W::ResearchBrief, "finish", "Write the final brief", "writer"},

    {W::AppDevelopment, "spec", "Write the specification", "architect"},
    {W::AppDevelopment, "attack_spec", "Find what is wrong with the specification", "reviewer"},
    {W::AppDevelopment, "build", "Build the app", "builder"},
    {W::AppDevelopment, "security", "Check the code for security problems", "security", {"build"}},
    {W::AppDevelopment, "ux", "Check the app as a first-time user", "ux", {"build"}},
    {W::AppDevelopment, "fix", "Fix what the security and UX checks found", "builder", {"security", "ux"}},
    {W::AppDevelopment, "test", "Write and run the tests", "tester"},
    {W::AppDevelopment, "document", "Write the README", "docs"},
    {W::AppDevelopment, "review", "Review the build and the README", "reviewer"},

    {W::SocialPublishing, "draft", "Draft the posts", "copywriter"},
    {W::SocialPublishing, "review", "Review the drafts for accuracy and tone", "reviewer"},
    {W::SocialPublishing, "queue", "Write the final posts, ready to copy", "copywriter"},

    {W::Brainstorm, "frame", "Frame the decision", "facilitator"},
    {W::Brainstorm, "market", "Set out the market and existing products", "market", {"frame"}},
    {W::Brainstorm, "customers", "Set out what customers say", "customer", {"frame"}},
    {W::Brainstorm, "ideas_a", "Form the first side's ideas", "ideas_a", {"market", "customers"}},
    {W::Brainstorm, "ideas_b", "Form the second side's ideas", "ideas_b", {"market", "customers"}},
    {W::Brainstorm, "attack_b", "Argue against the second side's ideas", "ideas_a", {"ideas_a", "ideas_b"}},
    {W::Brainstorm, "attack_a", "Argue against the first side's ideas", "ideas_b", {"ideas_a", "ideas_b"}},
    {W::Brainstorm, "options", "Merge the ideas into real options", "facilitator", {"attack_b", "attack_a"}},
    {W::Brainstorm, "dissent", "Check nothing good was dropped", "dissent"},
    {W::Brainstorm, "memo", "Write the decision memo", "facilitator"},
    {W::Brainstorm, "review", "Check the memo against the evidence", "reviewer"},
    {W::Brainstorm, "finish", "Write the final memo", "facilitator"},

    {W::QuickBrainstorm, "frame", "Frame the decision", "facilitator"},
    {W::QuickBrainstorm, "ideas", "Set out the options", "ideas_a"},
    {W::QuickBrainstorm, "review", "Challenge the options", "reviewer"},
    {W::QuickBrainstorm, "memo", "Write the decision memo", "facilitator"},
};

struct Team {
  Workflow::Kind workflow;
  // Filled from the front; the first empty view ends the team. A team of eight needs a larger
  // array.
  std::array<std::string_view, 7> roles;
};

// Subscripted by kind like kInfo, so the order must follow the enum. Each owner named in a
// workflow's rows has to appear in its team here, since plan_for makes assignments from this table
// alone and not from the step owners.
constexpr Team kTeams[] = {
    {W::Writing, {"writer", "editor", "reviewer"}},
    {W::CaseStudy, {"analyst", "numbers", "strategist", "reviewer", "editor", "presenter", "humaniser"}},
    {W::Proposal, {"researcher", "writer", "risk", "reviewer"}},
    {W::ResearchBrief, {"reader", "writer", "reviewer"}},
    {W::AppDevelopment, {"architect", "builder", "security", "ux", "tester", "docs", "reviewer"}},
    {W::SocialPublishing, {"copywriter", "reviewer"}},
    {W::Brainstorm, {"facilitator", "market", "customer", "ideas_a", "ideas_b", "dissent", "reviewer"}},
    {W::QuickBrainstorm, {"facilitator", "ideas_a", "reviewer"}},
};

// The order decides ties in of_plan, where the later entry wins, and is the order all() promises
// to its callers.
constexpr std::array<Workflow, 8> kAll{W::Writing,        W::CaseStudy,        W::Proposal,   W::ResearchBrief,
                                       W::AppDevelopment, W::SocialPublishing, W::Brainstorm, W::QuickBrainstorm};

// Goes into the guides in place of the placeholder, and labels_sentence() returns the same text,
// so both change together.
constexpr std::string_view kLabels =
    "Label every claim: from a file (give its id), from a page you were given (give its address), or "
    "inference. Only the first two count as evidence.";

constexpr std::string_view kLabelsPlaceholder = "{LABELS}";
// Parsed by fmt at run time, so the compiler does not check it: plan_for passes one argument, the
// route, for the single pair of braces.
constexpr std::string_view kRouteClash = "the author and the reviewer are both on {}. Put the reviewer on a different route";
// The problem plan_for reports when a role in kTeams has no row in the catalog.
constexpr std::string_view kRoleMissing = "a role in the table";

// Optional steps.
constexpr std::string_view kPolishFinish = "polish_finish";
constexpr std::string_view kPolishFinishTitle = "Remove the signs of machine writing";
// The ids of the optional steps appear in no row of kRows. In of_plan they therefore add to the
// plan's length but never to a workflow's matches.
constexpr std::string_view kPrototype = "prototype";
constexpr std::string_view kPrototypeTitle = "Build a clickable prototype";
constexpr std::string_view kWebResearch = "web_research";
constexpr std::string_view kWebResearchTitle = "Research the public web";
constexpr std::string_view kPostingRulesTitle = "Check current posting rules for each platform";

// Must equal the id of the closing rows in kRows. The humaniser polish is offered on this id
// alone: a case study ends in "finish_document" and a quick brainstorm in "memo", so neither gets
// it.
constexpr std::string_view kFinish = "finish";
constexpr std::string_view kHumaniser = "humaniser";
// Has to be one of the names in writes_code(), since that is how a prototype step comes to count
// as code.
constexpr std::string_view kBuilder = "builder";
constexpr std::string_view kCopywriter = "copywriter";
constexpr std::string_view kWebResearcher = "web_researcher";
constexpr std::string_view kReviewer = "reviewer";

// Cuts the fixed array at its first empty slot: Writing gives three roles, and CaseStudy, which
// fills all seven slots, gives the whole array. The span points into kTeams and stays valid.
std::span<const std::string_view> team_ids(Workflow::Kind kind) {
  std::span<const std::string_view> roles = kTeams[kind].roles;
  auto end = std::find(roles.begin(), roles.end(), std::string_view{});
  return roles.first(static_cast<std::size_t>(end - roles.begin()));
}

// Searches the original guide and writes to a separate string, so inserted text is never scanned
// again and the loop must end. For "A {LABELS} B" the match is at 2: "A " and the sentence are
// appended, i becomes 2 + 8 = 10, and the next round copies " B". A guide without the placeholder
// is copied whole.
std::string fill_labels(std::string_view guide) {
  std::string out;
  for (std::size_t i = 0;;) {
    std::size_t at = guide.find(kLabelsPlaceholder, i);
    if (at == std::string_view::npos) {
      out.append(guide.substr(i));
      return out;
    }
    out.append(guide.substr(i, at - i));
    out.append(kLabels);
    i = at + kLabelsPlaceholder.size();
  }
}

// A maker: a catalog role without the checking mark, or a role the catalog lacks other than the
// reviewer.
bool is_maker(std::string_view role) {
  // The catalog decides whenever it knows the role, even for the reviewer; the name is compared
  // only when there is no row.
  if (const Role* row = find_role(role)) return !row->checks;
  return role != kReviewer;
}

bool has_step(const plan::Plan& plan, std::string_view id) {
  return std::any_of(plan.stages.begin(), plan.stages.end(), [&](const plan::Stage& s) { return s.id == id; });
}

bool owns_a_step(const plan::Plan& plan, std::string_view role) {
  return std::any_of(plan.stages.begin(), plan.stages.end(),
                     [&](const plan::Stage& s) { return s.owner_role == role; });
}

// Removes every step with the id and every wait on it; when no step is left for `role`, removes
// its assignments from the team and the fallbacks.
plan::Plan without_step(plan::Plan plan, std::string_view id, std::string_view role) {
  std::erase_if(plan.stages, [&](const plan::Stage& s) { return s.id == id; });
  // A wait left behind would name a step the plan no longer has.
  for (auto& s : plan.stages) std::erase(s.after, std::string(id));
  // Asked after the step is gone, so only the remaining steps count. If the builder owned both
  // "prototype" and another step, removing the prototype keeps its assignment and its fallbacks.
  if (!owns_a_step(plan, role)) {
    std::erase_if(plan.team, [&](const plan::Assignment& a) { return a.role == role; });
    std::erase_if(plan.fallbacks, [&](const plan::Assignment& a) { return a.role == role; });
  }
  return plan;
}

// Copies the views into strings, so the stage does not depend on the tables or on a caller's
// temporary guide.
plan::Stage make_stage(std::string_view id, std::string_view title, std::string_view owner, std::string_view guide,
                       std::vector<std::string> after = {}) {
  return plan::Stage{std::string(id), std::string(title), std::string(owner), std::string(guide), std::move(after),
                     std::nullopt};
}

}  // namespace

std::span<const Workflow> Workflow::all() { return kAll; }

std::optional<Workflow> Workflow::from_id(std::string_view id) {
  for (Workflow w : kAll)
    if (w.id() == id) return w;
  return std::nullopt;
}

// Counts table rows whose id occurs in the plan, whoever owns the step. An unchanged writing plan
// has n = 5: Writing matches 5, Proposal matches 3 (draft, review, finish) and passes the half
// test with 6 >= 5, but has fewer matches and loses. Titles, guides and team play no part, so a
// plan with edited texts is still recognised.
std::optional<Workflow> Workflow::of_plan(const plan::Plan& plan) {
  const std::size_t n = plan.stages.size();
  std::optional<Workflow> best;
  std::size_t best_count = 0;
  for (Workflow w : kAll) {
    std::size_t count = 0;
    for (const Row& row : kRows)
      if (row.workflow == w.kind() && has_step(plan, row.id)) ++count;
    // The test for zero is needed for an empty plan, where 0 * 2 < 0 is false and any workflow
    // would pass. Optional steps loosen the match: three social steps plus two optional ones give
    // 3 * 2 >= 5 and still pass.
    if (count == 0 || count * 2 < n) continue;
    // The >= lets the later workflow win a tie. A plan of frame, review and memo matches
    // Brainstorm and QuickBrainstorm three times each, and the result is QuickBrainstorm.
    if (!best || count >= best_count) {
      best = w;
      best_count = count;
    }
  }
  return best;
}

std::string_view Workflow::id() const { return kInfo[kind_].id; }
std::string_view Workflow::name() const { return kInfo[kind_].name; }
std::string_view Workflow::promise() const { return kInfo[kind_].promise; }

// Guides are looked up by workflow id and step id, and a missing guide becomes an empty string
// instead of an error. The placeholder is still in the text here; plan_for fills it.
std::vector<Step> Workflow::steps() const {
  std::vector<Step> out;
  for (const Row& row : kRows)
    if (row.workflow == kind_)
      out.push_back(Step{row.id, row.title, row.owner, workflow_guides::find(id(), row.id).value_or("")});
  return out;
}

// For app development, "fix" gives security and ux, while "spec" gives an empty list, the same
// answer as for an id the workflow does not have.
std::vector<std::string_view> Workflow::after(std::string_view step) const {
  std::vector<std::string_view> out;
  for (const Row& row : kRows)
    if (row.workflow == kind_ && row.id == step)
      for (std::string_view wait : row.after)
        if (!wait.empty()) out.push_back(wait);
  return out;
}

// A role without a catalog row is left out here, whereas plan_for fails on it.
std::vector<Role> Workflow::team() const {
  std::vector<Role> out;
  for (std::string_view id : team_ids(kind_))
    if (const Role* row = find_role(id)) out.push_back(*row);
  return out;
}

std::string_view labels_sentence() { return kLabels; }

Checked<plan::Plan> plan_for(Workflow workflow, std::string_view brief, const plan::StepModel& author,
                             const plan::StepModel& reviewer) {
  // One shared route is accepted only if for_route finds a provider for it. The test compares
  // routes and not models, so two different models on one route without a provider are still
  // refused.
  if (author.route == reviewer.route && !provider::Provider::for_route(author.route))
    return std::unexpected(Sentences{fmt::format(fmt::runtime(kRouteClash), author.route)});
  plan::Plan plan;
  plan.brief = std::string(brief);
  for (const Step& step : workflow.steps()) {
    std::string guide = fill_labels(step.guide);
    // Appended after the labels are filled, so a placeholder inside the steering text would stay
    // as written. The test is on the reviewer role itself; other roles marked as checking in the
    // catalog do not get this text.
    if (step.owner_role == kReviewer) guide = fmt::format("{} {}", guide, lead::steering_check());
    std::vector<std::string> after;
    for (std::string_view wait : workflow.after(step.id)) after.emplace_back(wait);
    plan.stages.push_back(make_stage(step.id, step.title, step.owner_role, guide, std::move(after)));
  }
  for (std::string_view id : team_ids(workflow.kind())) {
    const Role* row = find_role(id);
    if (row == nullptr) return std::unexpected(Sentences{std::string(kRoleMissing)});
    // The catalog's checking mark picks the side, not the role's name, so several roles of a team
    // can run on the reviewer's model.
    const plan::StepModel& side = row->checks ? reviewer : author;
    plan.team.push_back(plan::Assignment{std::string(id), side.route, side.model, side.effort});
  }
  // Needs the complete team, so it comes after the loop, and before validation so that the
  // fallbacks are part of the plan being validated.
  plan.fallbacks = fallback::stand_ins(plan.team);
  plan.privacy = plan::Privacy::Standard;
  plan.keynote = false;
  Sentences problems = flow::validate_plan(plan);
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return plan;
}

// The empty test comes first because back() on an empty vector is undefined. Any step placed after
// the finish, such as a prototype, makes the answer false.
bool can_humanise(const plan::Plan& plan) {
  return !plan.stages.empty() && (plan.stages.back().id == kFinish || plan.stages.back().id == kPolishFinish);
}

bool can_prototype(const plan::Plan& plan) {
  if (plan.stages.empty()) return false;
  // The prototype step is left out of the test because its own builder writes code; without that
  // exception the answer would turn false as soon as the prototype was added.
  return std::none_of(plan.stages.begin(), plan.stages.end(), [](const plan::Stage& s) {
    return s.id != kPrototype && writes_code(s.owner_role);
  });
}

plan::Plan with_humaniser(plan::Plan plan) {
  if (has_step(plan, kPolishFinish) || plan.stages.empty() || plan.stages.back().id != kFinish) return plan;
  // Cannot miss, since the last step was just seen to have this id, so the iterator is used
  // without a test against end().
  auto finish = std::find_if(plan.stages.begin(), plan.stages.end(), [](const plan::Stage& s) { return s.id == kFinish; });
  auto owner = std::find_if(plan.team.begin(), plan.team.end(),
                            [&](const plan::Assignment& a) { return a.role == finish->owner_role; });
  // Without the owner's assignment there is no route or model to give the humaniser, so the plan
  // is returned before anything has been added.
  if (owner == plan.team.end()) return plan;
  const plan::Assignment from = *owner;
  plan.stages.push_back(make_stage(kPolishFinish, kPolishFinishTitle, kHumaniser, workflow_guides::polish_finish()));
  // A humaniser already in the team keeps its own route and model.
  if (std::none_of(plan.team.begin(), plan.team.end(), [](const plan::Assignment& a) { return a.role == kHumaniser; }))
    plan.team.push_back(plan::Assignment{std::string(kHumaniser), from.route, from.model, from.effort});
  return plan;
}

plan::Plan without_humaniser(plan::Plan plan) { return without_step(std::move(plan), kPolishFinish, kHumaniser); }

// Every refusal comes before the first change, so a plan is either returned as it came or gets its
// step and an owner for it. The has_step test is needed besides can_prototype, which answers true
// for a plan that already has a prototype and would let a second one in.
plan::Plan with_prototype(plan::Plan plan) {
  if (has_step(plan, kPrototype) || !can_prototype(plan)) return plan;
  auto step = std::find_if(plan.stages.begin(), plan.stages.end(),
                           [](const plan::Stage& s) { return is_maker(s.owner_role); });
  if (step == plan.stages.end()) return plan;
  auto owner = std::find_if(plan.team.begin(), plan.team.end(),
                            [&](const plan::Assignment& a) { return a.role == step->owner_role; });
  if (owner == plan.team.end()) return plan;
  const plan::Assignment from = *owner;
  // Taken before the append, when the last step is still the one the prototype has to wait for.
  // After with_humaniser that is the polish, so the prototype follows the polished text.
  const std::string last = plan.stages.back().id;
  plan.stages.push_back(make_stage(kPrototype, kPrototypeTitle, kBuilder, workflow_guides::prototype(), {last}));
  if (std::none_of(plan.team.begin(), plan.team.end(), [](const plan::Assignment& a) { return a.role == kBuilder; }))
    plan.team.push_back(plan::Assignment{std::string(kBuilder), from.route, from.model, from.effort});
  return plan;
}

plan::Plan without_prototype(plan::Plan plan) { return without_step(std::move(plan), kPrototype, kBuilder); }

plan::Plan with_web_research(plan::Plan plan, const plan::StepModel& choice) {
  if (has_step(plan, kWebResearch)) return plan;
  // Decided by step ownership and not by the team, so a copywriter who is in the team but has no
  // step does not select the social form.
  const bool social = owns_a_step(plan, kCopywriter);
  // Inserted at the front with no waits, and the waits of the existing steps are not changed to
  // name it.
  plan.stages.insert(plan.stages.begin(),
                     make_stage(kWebResearch, social ? kPostingRulesTitle : kWebResearchTitle, kWebResearcher,
                                social ? workflow_guides::web_research_social() : workflow_guides::web_research_plain()));
  // A team keeps one web researcher: one left from an earlier switch is moved to the choice.
  bool moved = false;
  for (auto& a : plan.team)
    if (a.role == kWebResearcher) {
      a.route = choice.route;
      a.model = choice.model;
      a.effort = choice.effort;
      moved = true;
    }
  // Appending without this test would give the team a second assignment for the same role.
  if (!moved) plan.team.push_back(plan::Assignment{std::string(kWebResearcher), choice.route, choice.model, choice.effort});
  return plan;
}

// Does not use without_step: the assignment goes even if another step names the web researcher.
plan::Plan without_web_research(plan::Plan plan) {
  std::erase_if(plan.stages, [](const plan::Stage& s) { return s.id == kWebResearch; });
  for (auto& s : plan.stages) std::erase(s.after, std::string(kWebResearch));
  std::erase_if(plan.team, [](const plan::Assignment& a) { return a.role == kWebResearcher; });
  return plan;
}

// A null old plan makes each code-writing step new. Id and role must both match: if "test"
// belonged to a writer before and now belongs to a tester, the answer is true. Adding a prototype
// to a plan without one also gives true, since its owner is the builder.
bool introduces_code(const plan::Plan* old_plan, const plan::Plan& new_plan) {
  for (const auto& s : new_plan.stages) {
    if (!writes_code(s.owner_role)) continue;
    bool known = old_plan != nullptr && std::any_of(old_plan->stages.begin(), old_plan->stages.end(), [&](const plan::Stage& o) {
                   return o.id == s.id && writes_code(o.owner_role);
                 });
    if (!known) return true;
  }
  return false;
}

// can_prototype and introduces_code both rest on this list, so a new role that writes code has to
// be added here or they will miss its steps.
bool writes_code(std::string_view role) { return role == "builder" || role == "tester" || role == "docs"; }

}  // namespace noxel_core::workflows
