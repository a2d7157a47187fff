// Applying a waiting proposal of the coordinator chat: its changes tried again on the current plan,
// every check made before anything is written, then the plan, its approval, the notes, the journal
// and the chat changed in that order.
#include <fmt/format.h>

#include "review/coordinator.hpp"
#include "review/coordinator_internal.hpp"
#include "stage/notes.hpp"
#include "stage/workflows.hpp"
#include "store/provider.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace noxel_core::coordinator {

namespace {

constexpr std::string_view kWhoApproves = "say who is approving";
constexpr std::string_view kNoPlan = "there is no plan";
constexpr std::string_view kPlanChanged = "the plan has changed since this was proposed. Ask again";
constexpr std::string_view kCodeOff =
    "Projects that write running code are off. Turn on \"Allow projects that write running code\" in Settings to "
    "build an app or add a clickable prototype.";
constexpr std::string_view kNotConnected =
    "This change puts {} on {}, which is not connected on this computer. Connect it in Settings, or ask for a model "
    "on a service you have.";
constexpr std::string_view kAnyService = "a service";
constexpr std::string_view kTooManyNotes = "that would be more than {} notes. Remove some first";
constexpr std::string_view kAppliedEvent = "coordinator.applied";

// Folds a list of problems into the single sentence that a failed result carries, in the order
// they were found, such as "first; second".
std::string joined(const Sentences& problems) { return fmt::format("{}", fmt::join(problems, "; ")); }

// The first member or step model of the plan whose route is not among `routes`, as its sentence.
std::optional<std::string> unconnected(const plan::Plan& plan, const std::vector<std::string>& routes) {
  auto connected = [&](std::string_view route) { return std::find(routes.begin(), routes.end(), route) != routes.end(); };
  // A route that no provider is known for is still refused, with "a service" standing where the
  // name would be.
  auto refuse = [](std::string_view role, std::string_view route) {
    auto provider = provider::Provider::for_route(route);
    return fmt::format(fmt::runtime(kNotConnected), role, provider ? provider->display_name() : kAnyService);
  };
  for (const plan::Assignment& a : plan.team)
    if (!connected(a.route)) return refuse(a.role, a.route);
  // A step without `uses` has no route of its own to check. A refused one is reported under the
  // role that owns it, not under its title.
  for (const plan::Stage& s : plan.stages)
    if (s.uses && !connected(s.uses->route)) return refuse(s.owner_role, s.uses->route);
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> apply_on(flow::Studio& studio, std::string_view id, std::string_view by,
                                          std::uint64_t now, const std::optional<std::vector<std::string>>& routes,
                                          bool running_code_allowed) {
  // Only this test trims `by`. The approval and the journal payload below receive it as it was
  // given.
  if (text::trim(by).empty()) return fail(std::string(kWhoApproves));
  const fs::path project = studio.project().root();
  const std::vector<Turn> chat = TRY(history(project));
  const Proposal* proposal = nullptr;
  for (const Turn& t : chat)
    if (t.proposal && t.proposal->id == id) {
      // Points into `chat`, which is const and lives to the end of the function, so the proposal
      // stays readable through all the checks below.
      proposal = &*t.proposal;
      break;
    }
  if (proposal == nullptr) return fail(fmt::format(fmt::runtime(detail::kNoProposal), text::debug_quote(id)));
  if (!detail::waiting(*proposal))
    return fail(fmt::format(fmt::runtime(detail::kNotWaiting), id, proposal->status));

  // Has to come before the plan is read, so that the hash is compared with the plan the studio
  // holds after catching up.
  TRY_VOID(studio.catch_up());
  if (!studio.plan()) return fail(std::string(kNoPlan));
  const plan::Plan current = *studio.plan();
  // Equal hashes mean the changes still meet the plan they were tried on. Any other plan is
  // refused, even one that already holds the proposed change.
  if (plan::plan_hash(current) != proposal->plan_hash) return fail(std::string(kPlanChanged));

  // The stored summary and problems are not reused. A "blocked" proposal gets past the waiting
  // check, so this is where its problems stop it, joined into one sentence.
  auto outcome = plan_after(current, proposal->changes);
  if (!outcome) return fail(joined(outcome.error()));
  if (!running_code_allowed && workflows::introduces_code(&current, outcome->plan)) return fail(std::string(kCodeOff));
  if (routes)
    if (auto refusal = unconnected(outcome->plan, *routes)) return fail(std::move(*refusal));

  // Notes alone normally leave the plan equal to the current one. `set_plan` is then skipped and
  // the approval stays as it is.
  const bool changed = outcome->plan != current;
  // Read before `set_plan`, because storing a different plan takes the approval away and the gate
  // would then no longer tell whether there was one.
  const bool approved = studio.gate() == plan::Gate::Allowed;

  notes::Notes notes = TRY(notes::Notes::open(project));
  std::vector<std::pair<std::string, std::string>> to_add;
  // All texts are checked and counted together before the plan is stored. With 29 notes on file
  // and two to add, 31 exceeds the limit of 30, so neither is written.
  for (const auto& [step, text] : outcome->notes) to_add.emplace_back(step, TRY(notes::Notes::check(text)));
  if (notes.notes().size() + to_add.size() > notes::kMaxNotes)
    return fail(fmt::format(fmt::runtime(kTooManyNotes), notes::kMaxNotes));

  const auto at = clock::stamp(now);
  if (changed) {
    auto stored = studio.set_plan(outcome->plan, at);
    if (!stored) return fail(joined(stored.error()));
    if (approved) TRY_VOID(studio.approve(by, at));
  }
  for (const auto& [step, text] : to_add) TRY(notes.add(step, text, now));
  const json::Value payload{{"by", std::string(by)}, {"id", std::string(id)}, {"summary", outcome->summary}};
  TRY(studio.journal().append(kAppliedEvent, payload, at));
  // Comes last, so the proposal counts as waiting until the plan, the notes and the journal entry
  // are written. From then on a second application is refused by its status.
  TRY(set_status(project, id, "applied"));
  return std::move(outcome->summary);
}

}  // namespace noxel_core::coordinator
