/*
 * Pins the guide texts by measure instead of by full copy. A table of character counts, in the
 * order in which all() gives the guides, catches an accidental edit, and single phrases are
 * checked where wording, joins or bytes matter. Changing a guide on purpose therefore means
 * changing its row as well. The optional guides have accessors of their own and are measured
 * separately from the table.
 */
#include "store/workflow_guides.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace noxel_core::workflow_guides {
namespace {

// The expected measure of one guide. Workflow and step together form the key, since a step name
// such as "review" occurs in several workflows.
struct Length {
  std::string_view workflow;
  std::string_view step;
  std::size_t chars;
};

// Every guide's length in characters (Unicode scalar values), in step order.
constexpr Length kLengths[] = {
    {"writing", "outline", 310},
    {"writing", "draft", 341},
    {"writing", "edit", 291},
    {"writing", "review", 334},
    {"writing", "finish", 752},
    {"case_study", "frame", 485},
    {"case_study", "analyse", 480},
    {"case_study", "numbers", 516},
    {"case_study", "recommend", 1029},
    {"case_study", "review", 835},
    {"case_study", "document", 1866},
    {"case_study", "deck", 1024},
    {"case_study", "polish_document", 1289},
    {"case_study", "polish_deck", 1580},
    {"case_study", "final", 1463},
    {"case_study", "finish_deck", 754},
    {"case_study", "finish_document", 763},
    {"proposal", "scope", 161},
    {"proposal", "draft", 174},
    {"proposal", "risks", 265},
    {"proposal", "review", 292},
    {"proposal", "finish", 796},
    {"research_brief", "read", 184},
    {"research_brief", "findings", 202},
    {"research_brief", "brief", 168},
    {"research_brief", "review", 220},
    {"research_brief", "finish", 744},
    {"app_development", "spec", 152},
    {"app_development", "attack_spec", 565},
    {"app_development", "build", 301},
    {"app_development", "security", 412},
    {"app_development", "ux", 358},
    {"app_development", "fix", 262},
    {"app_development", "test", 258},
    {"app_development", "document", 328},
    {"app_development", "review", 292},
    {"social_publishing", "draft", 1079},
    {"social_publishing", "review", 414},
    {"social_publishing", "queue", 402},
    {"brainstorm", "frame", 310},
    {"brainstorm", "market", 275},
    {"brainstorm", "customers", 294},
    {"brainstorm", "ideas_a", 369},
    {"brainstorm", "ideas_b", 369},
    {"brainstorm", "attack_b", 379},
    {"brainstorm", "attack_a", 379},
    {"brainstorm", "options", 390},
    {"brainstorm", "dissent", 309},
    {"brainstorm", "memo", 472},
    {"brainstorm", "review", 343},
    {"brainstorm", "finish", 751},
    {"quick_brainstorm", "frame", 210},
    {"quick_brainstorm", "ideas", 369},
    {"quick_brainstorm", "review", 373},
    {"quick_brainstorm", "memo", 372},
};

TEST(WorkflowGuides, EveryStepGuideHasItsLength) {
  // Checked first and fatally, because the loop uses the table's index on all(); a shorter list
  // would be read past its end.
  ASSERT_EQ(all().size(), std::size(kLengths));
  for (std::size_t i = 0; i < std::size(kLengths); ++i) {
    const Length& want = kLengths[i];
    // Adds the guide's key, such as writing/outline, to a failure below, which would otherwise not
    // say which row it belongs to.
    SCOPED_TRACE(std::string(want.workflow) + "/" + std::string(want.step));
    EXPECT_EQ(all()[i].workflow, want.workflow);
    EXPECT_EQ(all()[i].step, want.step);
    // The guide is fetched by key as well as by position, so lookup and order are held to the same
    // table.
    auto guide = find(want.workflow, want.step);
    ASSERT_TRUE(guide.has_value());
    EXPECT_EQ(text::scalar_count(*guide), want.chars);
    // A guide is a single line of text, so a line break inside one is an error.
    EXPECT_EQ(guide->find('\n'), std::string_view::npos);
    EXPECT_TRUE(text::is_valid_utf8(*guide));
  }
}

TEST(WorkflowGuides, OptionalGuidesHaveTheirLengths) {
  EXPECT_EQ(text::scalar_count(polish_finish()), 1283u);
  EXPECT_EQ(text::scalar_count(prototype()), 1008u);
  EXPECT_EQ(text::scalar_count(web_research_plain()), 603u);
  EXPECT_EQ(text::scalar_count(web_research_social()), 936u);
}

TEST(WorkflowGuides, UnknownStepsHaveNoGuide) {
  // "memo" is a step of brainstorm and quick_brainstorm but not of writing, so a step name alone
  // is no match. The next two show that case matters and that an optional guide is not reached
  // through an empty workflow name.
  EXPECT_FALSE(find("writing", "memo").has_value());
  EXPECT_FALSE(find("Writing", "outline").has_value());
  EXPECT_FALSE(find("", "polish_finish").has_value());
}

TEST(WorkflowGuides, PlaceholdersStayUnfilled) {
  // The placeholder has to come out of the lookup literally, braces included, for the user of the
  // text to replace.
  EXPECT_NE(find("brainstorm", "market")->find("{LABELS}"), std::string_view::npos);
  EXPECT_TRUE(std::string_view(*find("quick_brainstorm", "review")).ends_with("do not invent one. {LABELS}"));
}

TEST(WorkflowGuides, SocialPostsUseTheMiddleDot) {
  // The middle dot is one character but two bytes.
  auto draft = *find("social_publishing", "draft");
  EXPECT_NE(draft.find("Post 1 \u00b7 LinkedIn"), std::string_view::npos);
  // One byte more than characters means one two-byte character and none longer: 1079 characters,
  // so 1080 bytes. A second dot or a curly quote would break the equation.
  EXPECT_EQ(draft.size(), text::scalar_count(draft) + 1);
}

TEST(WorkflowGuides, SocialWebResearchQuotesSeeMoreOnce) {
  std::string_view g = web_research_social();
  auto at = g.find("\"see more\"");
  // Fatal, because npos plus 1 wraps to 0, and the next search would start again from the front.
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(g.find("\"see more\"", at + 1), std::string_view::npos);
  EXPECT_NE(g.find("shown before \"see more\"; image sizes"), std::string_view::npos);
  EXPECT_EQ(web_research_plain().find('"'), std::string_view::npos);
}

TEST(WorkflowGuides, PrototypeIsItsTwoPartsJoined) {
  // The parts are joined with nothing between them, so the space has to be the first character of
  // the second part. The last check reads across the seam and finds exactly one.
  EXPECT_EQ(prototype(), std::string(prototype_first_part()) + std::string(web_prototype_rules()));
  EXPECT_TRUE(std::string_view(prototype_first_part()).ends_with("which recommendation it carries out."));
  EXPECT_TRUE(std::string_view(web_prototype_rules()).starts_with(" If this step asks for a web prototype,"));
  EXPECT_NE(prototype().find("carries out. If this step"), std::string_view::npos);
}

}  // namespace
}  // namespace noxel_core::workflow_guides
