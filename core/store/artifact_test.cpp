/*
 * Drives the registry through its public functions and checks version numbers, refusals and review
 * states, then runs is_material over a table of text pairs. The registry tests each build their
 * own Registry, so nothing carries over between them. Inside a test the order of calls counts,
 * because a change is accepted only from the head the previous one left. Refusals are compared as
 * to_string text, which pins their wording too.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/artifact.hpp"

namespace noxel_core::artifact {
namespace {

const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string C(64, 'c');

// Uses EXPECT because ASSERT cannot return from a function that gives a value; the check before
// error() is needed since reading the error of a successful outcome is undefined.
std::string refusal_of(const auto& outcome) {
  EXPECT_FALSE(outcome.has_value());
  return outcome.has_value() ? std::string("(no refusal)") : to_string(outcome.error());
}

TEST(ArtifactRegistry, CreateChangeAndRefusals) {
  Registry r;
  ASSERT_EQ(r.create("summary", "writer", A), 1u);
  EXPECT_EQ(refusal_of(r.create("summary", "analyst", B)), R"(AlreadyExists("summary"))");
  EXPECT_EQ(*r.owner("summary").value(), "writer");

  EXPECT_EQ(refusal_of(r.change("nothing", "analyst", B, C, true)), R"(UnknownArtifact("nothing"))");
  // The base is the current head here, so only ownership can be the reason for the refusal.
  EXPECT_EQ(refusal_of(r.change("summary", "analyst", A, B, true)), R"(NotOwner { owner: "writer", by: "analyst" })");
  ASSERT_EQ(r.change("summary", "writer", A, B, true), 2u);
  EXPECT_EQ(refusal_of(r.can_change("summary", "writer", A)), "StaleBase { head: \"" + B + "\", base: \"" + A + "\" }");
  // The same content again still makes a version.
  ASSERT_EQ(r.change("summary", "writer", B, B, false), 3u);
  const Version* head = r.head("summary").value();
  EXPECT_EQ(*head, (Version{B, "writer", 3, false}));
  EXPECT_EQ(r.artifacts().at("summary").versions.size(), 3u);
  EXPECT_EQ(refusal_of(r.head("x\"y")), R"(UnknownArtifact("x\"y"))");
}

TEST(ArtifactRegistry, ReviewStatesFollowMaterialVersions) {
  Registry r;
  r.create("report", "writer", A);
  EXPECT_EQ(r.review_state("report", "reviewer"), ReviewState(NotReviewed{}));
  ASSERT_TRUE(r.record_review("report", "reviewer", A).has_value());
  r.change("report", "writer", A, B, false);
  EXPECT_EQ(r.review_state("report", "reviewer"), ReviewState(Valid{1, 2}));
  r.change("report", "writer", B, C, true);
  EXPECT_EQ(r.review_state("report", "reviewer"), ReviewState(Invalidated{1, 3}));
  ASSERT_TRUE(r.record_review("report", "reviewer", C).has_value());
  EXPECT_EQ(r.review_state("report", "reviewer"), ReviewState(Valid{3, 3}));
  EXPECT_EQ(refusal_of(r.record_review("report", "reviewer", std::string(64, 'd'))),
            "UnknownVersion(\"" + std::string(64, 'd') + "\")");
  EXPECT_EQ(refusal_of(r.record_review("other", "reviewer", A)), R"(UnknownArtifact("other"))");

  // B is version 2 and the material version 3 came after it, so this review is invalidated from
  // the start.
  ASSERT_TRUE(r.record_review("report", "numbers", B).has_value());
  auto list = r.reviewers("report");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first, "numbers");
  EXPECT_EQ(name((*list)[0].second), "invalidated");
  EXPECT_EQ((*list)[1].first, "reviewer");
  EXPECT_EQ(name((*list)[1].second), "valid");
}

TEST(ArtifactRegistry, ReviewBindsToTheOldestVersionWithTheHash) {
  Registry r;
  r.create("memo", "writer", A);
  r.change("memo", "writer", A, B, true);
  // Hash A now belongs to versions 1 and 3; the review binds to 1, and the material versions after
  // it invalidate it although the head has the same content.
  r.change("memo", "writer", B, A, true);
  ASSERT_TRUE(r.record_review("memo", "risk", A).has_value());
  EXPECT_EQ(r.review_state("memo", "risk"), ReviewState(Invalidated{1, 3}));
}

TEST(ArtifactRegistry, MaterialChanges) {
  struct Case {
    std::string before;
    std::string after;
    bool material;
  };
  // Punctuation counts only inside a word: the full stop of "world." is dropped, while "3.5" and
  // "35" stay different words.
  const Case cases[] = {
      {"Hello, world.", "hello world", false},
      {"one two\nthree", "one\n\ntwo three", false},
      {"", "", false},
      {"\"Quoted\" (words)!", "quoted words", false},
      {"... ---", "", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // Été / été
      {"don't", "dont", true},
      {"The plan", "The plans", true},
      {"one two", "two one", true},
      {"3.5 days", "35 days", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_material(c.before, c.after), c.material) << c.before << " / " << c.after;
}

}  // namespace
}  // namespace noxel_core::artifact
