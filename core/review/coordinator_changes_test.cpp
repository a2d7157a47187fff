/*
 * Checks how a list of requested changes turns a plan of three steps into a changed plan, or into
 * a list of problems. The plan_after tests start from a fresh three_steps() and compare the
 * resulting order, summary lines and touched ids, or else the problems reported. Changes in one
 * list build on each other, so a later one can name a step that an earlier one added, but not one
 * that an earlier one removed. The last two tests call take_out, put_in and guide_for directly, to
 * pin down how waits are rewired and how instructions are trimmed, cut and extended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "review/coordinator.hpp"
#include "review/coordinator_test_support.hpp"
#include "stage/fallback.hpp"

namespace noxel_core::coordinator {
namespace {

using Waits = std::vector<std::string>;
using namespace testing;

// Lets a whole order of steps be compared as one string. The blank goes in only once there is text
// before it, so three untouched steps give "s1 s2 s3" with nothing at either end.
std::string joined_ids(const plan::Plan& p) {
  std::string out;
  for (const auto& s : p.stages) out += (out.empty() ? "" : " ") + s.id;
  return out;
}

struct Made {
  const char* name;
  std::vector<Change> changes;
  // Compared as a whole, so wording, order and number of lines all count. One change can give
  // several lines: an added step brings its instructions and any wait that moved because of it.
  std::vector<std::string> summary;
  std::string order;                 // step ids of the changed plan
  // Ids in the order of the changes, repeats kept: adding x and then noting it gives x twice. A
  // removal or a note for every step adds none, while an assignment adds the steps done by that
  // role.
  std::vector<std::string> touched;
};

TEST(CoordinatorPlanAfter, MakesEachKindOfChangeWithItsLines) {
  const std::string guide = guide_for("reviewer", "Write the update.");
  // The texts go in with stray blanks and the expected lines have none, so trimming is checked
  // along the way. The 40-character id is the longest one taken; the test of problems below has
  // the 41-character one that is refused.
  const Made cases[] = {
      {"note for a step", {note("s1", "  Use British spelling. ")},
       {"Add a note for the step \"Draft\": Use British spelling."}, "s1 s2 s3", {"s1"}},
      {"note for every step", {note("", "Be brief.")}, {"Add a note for every step: Be brief."}, "s1 s2 s3", {}},
      {"step first", {add("intro", " Intro ", "writer", "")},
       {"Add the step \"Intro\" (intro), done by writer, first", "Instructions for \"Intro\": Say hello."},
       "intro s1 s2 s3", {"intro"}},
      {"step after s1", {add("facts", "Facts", "writer", "s1")},
       {"Add the step \"Facts\" (facts), done by writer, after \"Draft\"", "Instructions for \"Facts\": Say hello.",
        "\"Review\" waits for \"Facts\""},
       "s1 facts s2 s3", {"facts"}},
      {"a 40-character id", {add(std::string(40, 'a'), "Long", "writer", "s3")},
       {"Add the step \"Long\" (" + std::string(40, 'a') + "), done by writer, after \"Polish\"",
        "Instructions for \"Long\": Say hello."},
       "s1 s2 s3 " + std::string(40, 'a'), {std::string(40, 'a')}},
      {"remove", {remove("s2")},
       {"Remove the step \"Review\" (s2). Its result stays on disk and is no longer part of the plan",
        "\"Polish\" waits for \"Draft\""},
       "s1 s3", {}},
      {"move to the start", {move("s3", "")},
       {"Move \"Polish\" to the start", "\"Polish\" now waits for no other step"}, "s3 s1 s2", {"s3"}},
      {"move after", {move("s3", "s1")},
       {"Move \"Polish\" after \"Draft\"", "\"Polish\" waits for \"Draft\"", "\"Review\" waits for \"Polish\""},
       "s1 s3 s2", {"s3"}},
      {"edit the role to reviewer", {edit("s1", "", "", "reviewer")},
       {"Change who does it of the step \"Draft\" (s1)"}, "s1 s2 s3", {"s1"}},
      {"edit title and instructions", {edit("s1", " New ", "Do it.", "")},
       {"Change the title and the instructions of the step \"New\" (s1)", "New instructions for \"New\": Do it."},
       "s1 s2 s3", {"s1"}},
      {"assignment unchanged", {assign("writer", "", "", "")}, {"Set writer to R3 claude-sonnet-5-5 (medium effort)"},
       "s1 s2 s3", {"s1", "s3"}},
      {"assignment effort", {assign("reviewer", "", "", "high")}, {"Set reviewer to R5 gpt-6-luna (high effort)"},
       "s1 s2 s3", {"s2"}},
      {"refers to a step added before", {add("x", "X", "writer", "s3"), note("x", "Mind the gap.")},
       {"Add the step \"X\" (x), done by writer, after \"Polish\"", "Instructions for \"X\": Say hello.",
        "Add a note for the step \"X\": Mind the gap."},
       "s1 s2 s3 x", {"x", "x"}},
  };
  for (const Made& c : cases) {
    auto outcome = plan_after(three_steps(), c.changes);
    // Has to be an ASSERT: the lines below dereference outcome, which is undefined when it holds
    // an error instead of a plan.
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << ::testing::PrintToString(outcome.error());
    EXPECT_EQ(outcome->summary, c.summary) << c.name;
    EXPECT_EQ(joined_ids(outcome->plan), c.order) << c.name;
    EXPECT_EQ(outcome->touched, c.touched) << c.name;
  }
  // The change names only a role, yet the instructions change too: the step's existing text gains
  // the reviewer sentence, just as guide_for would write it. The summary line above speaks only of
  // who does the step.
  auto role = plan_after(three_steps(), std::vector<Change>{edit("s1", "", "", "reviewer")});
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->plan.stages[0].owner_role, "reviewer");
  EXPECT_EQ(role->plan.stages[0].guide, guide);
}

TEST(CoordinatorPlanAfter, RecordsNotesRemovalsAndEveryStep) {
  // Removing s3 and then s1 takes out positions 2 and 0, and the note for s2 between other changes
  // must keep its place in the list of notes.
  auto outcome = plan_after(three_steps(), std::vector<Change>{note("s2", "Check the sums."), remove("s3"),
                                                               remove("s1"), note("", "Be brief.")});
  ASSERT_TRUE(outcome.has_value()) << ::testing::PrintToString(outcome.error());
  // A note for every step is stored under an empty id, next to those that name a step.
  EXPECT_EQ(outcome->notes, (std::vector<std::pair<std::string, std::string>>{{"s2", "Check the sums."}, {"", "Be brief."}}));
  // Position 0 is a real answer here, so the check compares with a filled optional; a test for a
  // non-zero value would confuse it with no removal at all.
  EXPECT_EQ(outcome->removed_at, std::optional<std::size_t>(0));
  EXPECT_TRUE(outcome->every_step);
  EXPECT_EQ(joined_ids(outcome->plan), "s2");
  // The step s2 loses its wait along with s1, which had none of its own to hand on.
  EXPECT_TRUE(outcome->plan.stages[0].after.empty());

  auto plain = plan_after(three_steps(), std::vector<Change>{note("s1", "x")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->removed_at.has_value());
  EXPECT_FALSE(plain->every_step);
  // A note travels in outcome->notes and leaves the plan itself equal to the one given, so code
  // that compares plans sees no difference after a note.
  EXPECT_EQ(plain->plan, three_steps());
}

struct Stopped {
  const char* name;
  std::vector<Change> changes;
  std::vector<std::string> problems;
};

// Problems count changes from 1, and a refused change does not end the run: four bad ids in one
// list give four problems, numbered 1 to 4.
TEST(CoordinatorPlanAfter, ListsEveryProblemInOrder) {
  const std::string long_id(41, 'a');
  // Several rows rest on earlier changes being in force: the second "x" is refused because the
  // first was added, and the note for s3 because s3 was removed. A zero-width space counts as
  // blank, so such a note is empty. An id is escaped inside its sentence, which keeps a quote or
  // line break from breaking up the message.
  const Stopped cases[] = {
      {"unknown op", {op("rename")}, {"change 1: \"rename\" is not something the coordinator can do"}},
      {"note for no step", {note("zz", "x")}, {"change 1: there is no step \"zz\" for the note"}},
      {"empty note", {note("s1", " \u200b ")}, {"change 1: a note cannot be empty"}},
      {"41-character id", {add(long_id, "T", "writer", "")},
       {"change 1: \"" + long_id + "\" is not a usable step id (lowercase letters, digits, - and _)"}},
      {"capital, blank, dot, empty ids",
       {add("Intro", "T", "writer", ""), add("a b", "T", "writer", ""), add("a.b", "T", "writer", ""),
        add("", "T", "writer", "")},
       {"change 1: \"Intro\" is not a usable step id (lowercase letters, digits, - and _)",
        "change 2: \"a b\" is not a usable step id (lowercase letters, digits, - and _)",
        "change 3: \"a.b\" is not a usable step id (lowercase letters, digits, - and _)",
        "change 4: \"\" is not a usable step id (lowercase letters, digits, - and _)"}},
      {"id taken twice", {add("x", "X", "writer", ""), add("x", "X", "writer", "")},
       {"change 2: there is already a step \"x\""}},
      {"no title", {add("x", "  ", "writer", "")}, {"change 1: the new step has no title"}},
      {"role off the team", {add("x", "X", "editor", "")}, {"change 1: the role \"editor\" is not on the team"}},
      {"empty role", {add("x", "X", "", "")}, {"change 1: the role \"\" is not on the team"}},
      {"after no step", {add("x", "X", "writer", "zz")}, {"change 1: there is no step \"zz\" to put it after"}},
      {"remove no step", {remove("zz")}, {"change 1: there is no step \"zz\" to remove"}},
      {"refers to a removed step", {remove("s3"), note("s3", "x")}, {"change 2: there is no step \"s3\" for the note"}},
      {"move no step", {move("zz", "")}, {"change 1: there is no step \"zz\" to move"}},
      {"move after itself", {move("s2", "s2")}, {"change 1: a step cannot go after itself"}},
      {"move after no step", {move("s2", "zz")}, {"change 1: there is no step \"zz\" to put it after"}},
      {"edit no step", {edit("zz", "T", "", "")}, {"change 1: there is no step \"zz\" to change"}},
      {"edit nothing", {edit("s1", " ", " ", "")}, {"change 1: the change to \"s1\" changes nothing"}},
      {"edit to a role off the team", {edit("s1", "", "", "editor")},
       {"change 1: the role \"editor\" is not on the team"}},
      {"no role named", {assign("", "R3", "m", "low")}, {"change 1: no role was named"}},
      {"new role with a route only", {assign("editor", "R3", "", "")},
       {"change 1: a new role needs a route, a model, and an effort"}},
      {"quotes in an id", {remove("a\"b\n")}, {"change 1: there is no step \"a\\\"b\\n\" to remove"}},
  };
  for (const Stopped& c : cases) {
    auto outcome = plan_after(three_steps(), c.changes);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.problems) << c.name;
  }
}

TEST(CoordinatorPlanAfter, ActsOnTwelveChangesAtMost) {
  // Twelve good notes and a thirteenth change that would be refused if it were tried. Only the
  // limit is reported, which shows that changes past the twelfth are not looked at.
  std::vector<Change> changes(12, note("s1", "Fine."));
  changes.push_back(op("not tried"));
  auto outcome = plan_after(three_steps(), changes);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (std::vector<std::string>{"a proposal can hold at most 12 changes, and this has 13"}));

  // Going over the limit does not stop the first twelve from being checked: the problem about the
  // count comes first, then those of the single changes.
  changes[0] = op("bad");
  outcome = plan_after(three_steps(), changes);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (std::vector<std::string>{"a proposal can hold at most 12 changes, and this has 13",
                                                       "change 1: \"bad\" is not something the coordinator can do"}));
}

TEST(CoordinatorPlanAfter, AddsTheValidatorsProblems) {
  // A new member whose route is not a route: the change itself is taken, the whole plan is not.
  auto outcome = plan_after(three_steps(), std::vector<Change>{assign("writer", "R99", "", "")});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().empty());
  // The expected list comes from validating the same plan built by hand. The fallbacks are worked
  // out again after the route changes because they derive from the team. The lists must be equal,
  // so the validator's problems arrive without a "change 1:" in front.
  EXPECT_EQ(outcome.error(), flow::validate_plan([] {
              plan::Plan p = three_steps();
              p.team[0].route = "R99";
              p.fallbacks = fallback::stand_ins(p.team);
              return p;
            }()));
}

TEST(CoordinatorWaits, TakingOutAStepHandsOnWhatItWaitedFor) {
  // a, b (after a), x (after a and b), c (after x): c ends up waiting for b alone.
  plan::Plan p;
  p.stages = {plan::Stage{"a", "A", "writer", "", {}, std::nullopt}, plan::Stage{"b", "B", "writer", "", {"a"}, std::nullopt},
              plan::Stage{"x", "X", "writer", "", {"a", "b"}, std::nullopt},
              plan::Stage{"c", "C", "writer", "", {"x"}, std::nullopt}};
  // Since b already waits for a, waiting for b covers both of the waits that x leaves behind, and
  // naming a as well would add nothing.
  plan::Stage removed = take_out(p, 2);
  EXPECT_EQ(removed.id, "x");
  EXPECT_EQ(joined_ids(p), "a b c");
  EXPECT_EQ(p.stages[2].after, (Waits{"b"}));

  // A step that lists the removed one among others keeps its other waits first.
  plan::Plan q;
  q.stages = {plan::Stage{"a", "A", "writer", "", {}, std::nullopt}, plan::Stage{"b", "B", "writer", "", {"a"}, std::nullopt},
              plan::Stage{"c", "C", "writer", "", {"a"}, std::nullopt},
              plan::Stage{"x", "X", "writer", "", {"b"}, std::nullopt},
              plan::Stage{"y", "Y", "writer", "", {"x", "c"}, std::nullopt}};
  // Here x hands on b, and y keeps c. Both wait for a but neither waits for the other, so both
  // have to stay.
  take_out(q, 3);
  EXPECT_EQ(joined_ids(q), "a b c y");
  EXPECT_EQ(q.stages[3].after, (Waits{"c", "b"}));

  // Putting a step in behind b: whatever waited for b waits for it; at the start nothing changes.
  put_in(q, 2, plan::Stage{"n", "N", "writer", "", {}, std::nullopt});
  EXPECT_EQ(joined_ids(q), "a b n c y");
  EXPECT_EQ(q.stages[4].after, (Waits{"c", "n"}));
  EXPECT_EQ(q.stages[3].after, (Waits{"a"}));
  // At index 0 there is no step in front whose waiters could be redirected, so y, now at 5, keeps
  // c and n.
  put_in(q, 0, plan::Stage{"f", "F", "writer", "", {}, std::nullopt});
  EXPECT_EQ(joined_ids(q), "f a b n c y");
  EXPECT_EQ(q.stages[5].after, (Waits{"c", "n"}));
}

TEST(CoordinatorGuide, TrimsCutsAndAddsTheReviewerSentenceOnce) {
  const std::string sentence(reviewer_sentence());
  // Pins the length of the sentence, so that any edit to its text shows up here and is made on
  // purpose.
  EXPECT_EQ(sentence.size(), 435u);
  EXPECT_EQ(guide_for("writer", "  Write it.  "), "Write it.");
  EXPECT_EQ(guide_for("reviewer", " Check it. "), "Check it. " + sentence);
  // Instructions may pass through guide_for again, for instance when a step is edited later, so a
  // text that already ends with the sentence must come back unchanged.
  EXPECT_EQ(guide_for("reviewer", guide_for("reviewer", "Check it.")), "Check it. " + sentence);
  // Blank instructions stay empty instead of turning into the sentence alone, so a check for
  // missing instructions still works for a reviewer.
  EXPECT_EQ(guide_for("reviewer", "   "), "");
  // The role is matched by exact case, so "Reviewer" is treated like any other role.
  EXPECT_EQ(guide_for("Reviewer", "Check it."), "Check it.");
  // The cut counts characters, not bytes: 1199 letters and the two-byte é make 1200 characters in
  // 1201 bytes. All of that is kept and "zz" is dropped; a cut at 1200 bytes would split the é in
  // half.
  const std::string long_text = std::string(1199, 'a') + "\u00e9zz";
  EXPECT_EQ(guide_for("writer", long_text), std::string(1199, 'a') + "\u00e9");
}

}  // namespace
}  // namespace noxel_core::coordinator
