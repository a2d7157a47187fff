/*
 * Applies proposals to a studio with a project folder on disk and checks what reached the journal,
 * the notes and the chat. Each proposal comes out of a whole exchange, so its id, status and plan
 * hash are the ones the chat stores. The tests take the last journal id just before applying and
 * look only at entries after it, which keeps the exchange's own entries out of the comparison. The
 * first tests follow applications that succeed, with and without an approved plan. The later ones
 * check that a refusal gives its exact sentence and leaves everything as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "review/coordinator.hpp"
#include "review/coordinator_test_support.hpp"
#include "stage/notes.hpp"

namespace noxel_core::coordinator {
namespace {

using namespace testing;

class CoordinatorApply : public CoordinatorTest {
 protected:
  using Routes = std::optional<std::vector<std::string>>;

  // The proposal made by a reply with these changes.
  Proposal proposed(const std::vector<Change>& changes) {
    // Throws on failure because the fatal gtest assertions need a function that returns void. A
    // reply without a proposal throws as well, through `value()`.
    auto reply = exchange(answer("Here is what I would do.", changes_json(changes)));
    if (!reply) throw std::runtime_error(reply.error());
    return reply->proposal.value();
  }

  // A missing file reads as "(none)", so a refusal that created the file would show up as a
  // difference.
  std::string file(const std::filesystem::path& path) const {
    return std::filesystem::exists(path) ? testkit::read_file(path) : std::string("(none)");
  }
};

TEST_F(CoordinatorApply, StoresTheNewPlanApprovedAgainAndJournalsTheSummary) {
  // The note names the step that the change before it adds, which works only in this order, since
  // each change sees the copy left by the earlier ones.
  const Proposal p = proposed({add("facts", "Facts", "writer", "s1", "List the facts."), note("facts", "Cite sources.")});
  const std::int64_t before = last_id(studio_);
  // The spaces around the name are deliberate: the approval entry is expected to hold "Bea", the
  // applied entry " Bea " as given.
  auto applied = apply_on(studio_, p.id, " Bea ", kNow + 5, Routes(std::vector<std::string>{"R3", "R5"}), false);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, p.summary);

  // Entries of kind "policy.set" are left out, and the rest must come in exactly this order.
  std::vector<std::string> seen;
  for (const std::string& kind : kinds(studio_, before))
    if (kind != "policy.set") seen.push_back(kind);
  EXPECT_EQ(seen, (std::vector<std::string>{"plan.set", "plan.approved", "coordinator.applied"}));
  EXPECT_EQ(payloads(studio_, "plan.approved", before).at(0)["by"], "Bea");
  EXPECT_EQ(payloads(studio_, "coordinator.applied", before).at(0),
            (json::Value{{"by", " Bea "}, {"id", "p1"}, {"summary", p.summary}}));

  EXPECT_EQ(studio_.gate(), plan::Gate::Allowed);
  ASSERT_TRUE(studio_.plan().has_value());
  // The step was put after "s1", which is at position 0, so it lands at position 1.
  EXPECT_EQ(studio_.plan()->stages.at(1).id, "facts");
  auto notes = notes::Notes::open(root());
  ASSERT_TRUE(notes.has_value()) << notes.error();
  ASSERT_EQ(notes->notes().size(), 1u);
  EXPECT_EQ(notes->notes()[0].stage, "facts");
  EXPECT_EQ(notes->notes()[0].text, "Cite sources.");
  // Turn 0 is the person's message and turn 1 the reply that holds the proposal.
  EXPECT_EQ(chat()[1].proposal->status, "applied");

  // The plan has changed as well by now, so this sentence also shows that the status is checked
  // before the plan hash.
  auto again = apply_on(studio_, p.id, "Bea", kNow + 6, std::nullopt, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "the proposal p1 is applied, not waiting");
}

TEST_F(CoordinatorApply, LeavesAnUnapprovedPlanUnapproved) {
  plan::Plan changed = three_steps();
  changed.stages[0].title = "First draft";
  ASSERT_TRUE(studio_.set_plan(changed, kAt).has_value());
  ASSERT_NE(studio_.gate(), plan::Gate::Allowed);
  // Made after the plan was changed, so its hash matches and only the missing approval sets this
  // case apart.
  const Proposal p = proposed({remove("s3")});
  const std::int64_t before = last_id(studio_);
  auto applied = apply_on(studio_, p.id, "Bea", kNow + 5, std::nullopt, false);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_THAT(kinds(studio_, before), ::testing::Contains("plan.set"));
  EXPECT_THAT(kinds(studio_, before), ::testing::Not(::testing::Contains("plan.approved")));
  EXPECT_EQ(studio_.plan()->stages.size(), 2u);
  EXPECT_NE(studio_.gate(), plan::Gate::Allowed);
}

TEST_F(CoordinatorApply, NotesAloneLeaveThePlanAndItsApproval) {
  // The empty step id makes the second note one for every step, and it is stored with an empty
  // `stage`.
  const Proposal p = proposed({note("s1", "Be brief."), note("", "Use British spelling.")});
  const std::int64_t before = last_id(studio_);
  auto applied = apply_on(studio_, p.id, "Bea", kNow + 5, std::nullopt, false);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // The exact list matters: a "plan.set" or "plan.approved" entry here would mean the plan was
  // stored again for notes alone.
  EXPECT_EQ(kinds(studio_, before), (std::vector<std::string>{"coordinator.applied"}));
  EXPECT_EQ(studio_.gate(), plan::Gate::Allowed);
  auto notes = notes::Notes::open(root());
  ASSERT_TRUE(notes.has_value());
  ASSERT_EQ(notes->notes().size(), 2u);
  EXPECT_EQ(notes->notes()[1].stage, "");
}

TEST_F(CoordinatorApply, RefusesAChangedPlan) {
  const Proposal p = proposed({remove("s3")});
  plan::Plan changed = three_steps();
  changed.stages.pop_back();  // even the change the proposal itself would make
  ASSERT_TRUE(studio_.set_plan(changed, kAt).has_value());
  const std::int64_t before = last_id(studio_);
  auto applied = apply_on(studio_, p.id, "Bea", kNow + 5, std::nullopt, false);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "the plan has changed since this was proposed. Ask again");
  EXPECT_EQ(last_id(studio_), before);
  // The refusal does not use the proposal up or change its status.
  EXPECT_EQ(chat()[1].proposal->status, "pending");
}

// Every refusal of the checks leaves the journal, the notes and the chat as they were.
TEST_F(CoordinatorApply, ARefusedCheckWritesNothing) {
  {
    auto notes = notes::Notes::open(root());
    ASSERT_TRUE(notes.has_value());
    // 29 notes are one short of the limit of 30, so a proposal with one note would still fit and
    // the one with two does not.
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(notes->add("", fmt::format("Note {}.", i), 1).has_value());
  }
  const Proposal two_notes = proposed({note("s1", "One."), note("s2", "Two.")});
  const Proposal on_openai = proposed({assign("writer", "R5", "gpt-6-luna", "low")});
  // The assignment must come first: the new step is owned by "builder", and a step for a role that
  // is not on the team is refused.
  const Proposal builds = proposed({assign("builder", "R3", "claude-sonnet-5-5", "medium"),
                                    add("proto", "Prototype", "builder", "s3", "Build a clickable prototype.")});
  // 13 changes are one more than a proposal may hold, which blocks it whatever the changes say.
  std::vector<Change> lots(13, note("s1", "Again."));
  const Proposal blocked = proposed(lots);
  // The empty model and effort keep the writer's present ones. Trying the change meets no problem
  // by itself; the check of the whole plan refuses the route.
  const Proposal bad_route = proposed({assign("writer", "R99", "", "")});
  ASSERT_EQ(bad_route.status, "blocked");
  ASSERT_EQ(builds.status, "pending") << ::testing::PrintToString(builds.problems);

  // Waiting again, so that each refusal is a refusal of its checks.
  std::vector<Turn> turns = chat();
  // The status is worked out from the problems alone, so a proposal with none is "pending" and one
  // with some is "blocked", whatever later exchanges made of it.
  for (Turn& t : turns)
    if (t.proposal) t.proposal->status = t.proposal->problems.empty() ? "pending" : "blocked";
  ASSERT_TRUE(save(root(), turns).has_value());

  struct Case {
    const char* name;
    std::string id;
    std::string by;
    Routes routes;
    std::string sentence;
  };
  // Each row spoils one thing and leaves the rest acceptable, so the expected sentence can come
  // from one check only. The two blocked rows expect the problems stored with the proposal, which
  // shows that trying the changes again finds the same ones.
  const Case cases[] = {
      {"blank approver", two_notes.id, " \t", std::nullopt, "say who is approving"},
      {"no such proposal", "p\"9", "Bea", std::nullopt, "there is no proposal \"p\\\"9\""},
      {"too many notes", two_notes.id, "Bea", std::nullopt, "that would be more than 30 notes. Remove some first"},
      {"route not connected", on_openai.id, "Bea", Routes(std::vector<std::string>{"R3"}),
       "This change puts writer on OpenAI, which is not connected on this computer. Connect it in Settings, or ask "
       "for a model on a service you have."},
      {"running code off", builds.id, "Bea", std::nullopt,
       "Projects that write running code are off. Turn on \"Allow projects that write running code\" in Settings to "
       "build an app or add a clickable prototype."},
      {"blocked", blocked.id, "Bea", std::nullopt, fmt::format("{}", fmt::join(blocked.problems, "; "))},
      {"blocked by the plan check", bad_route.id, "Bea", std::nullopt,
       fmt::format("{}", fmt::join(bad_route.problems, "; "))},
  };
  // These three snapshots serve all the rows, so a write by one refused row would also fail the
  // rows after it.
  const std::int64_t before = last_id(studio_);
  const std::string notes_file = file(root() / "notes.json");
  const std::string chat_file = file(chat_path(root()));
  for (const Case& c : cases) {
    auto applied = apply_on(studio_, c.id, c.by, kNow + 5, c.routes, false);
    ASSERT_FALSE(applied.has_value()) << c.name;
    EXPECT_EQ(applied.error(), c.sentence) << c.name;
    EXPECT_EQ(last_id(studio_), before) << c.name;
    EXPECT_EQ(file(root() / "notes.json"), notes_file) << c.name;
    EXPECT_EQ(file(chat_path(root())), chat_file) << c.name;
  }

  // The same proposals go through once their checks pass.
  EXPECT_TRUE(apply_on(studio_, builds.id, "Bea", kNow + 6, std::nullopt, true).has_value());
}

}  // namespace
}  // namespace noxel_core::coordinator
