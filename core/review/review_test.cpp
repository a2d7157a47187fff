#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review/review.hpp"
#include "textsafety/schema.hpp"

namespace noxel_core::review {
namespace {

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

json::Value report_value(const std::string& sha, json::Value findings) {
  return json::Value{{"reviewed_sha256", sha}, {"findings", std::move(findings)}};
}

json::Value finding_value(const std::string& id, const std::string& claim, const std::string& evidence = "line 3") {
  return json::Value{{"id", id}, {"claim", claim}, {"evidence", evidence}};
}

std::string refusal_of(const auto& outcome) {
  EXPECT_FALSE(outcome.has_value());
  return outcome.has_value() ? std::string("(no refusal)") : to_string(outcome.error());
}

TEST(ReviewPrompt, FillsBriefFileAndShaWithNoFinalLineBreak) {
  EXPECT_EQ(review_prompt("Check the {numbers}.", "artifact.md", kShaA),
            "You are a reviewer on a team. The brief the author worked from is:\n"
            "Check the {numbers}.\n"
            "\n"
            "Read the file artifact.md in the current directory. Its SHA-256 is " +
                kShaA +
                "; copy that value into reviewed_sha256 exactly.\n"
                "List each concrete problem you find as a finding with a short id, a claim, and the evidence (a "
                "quote or line). Report only problems you can point to. If you find none, return an empty findings "
                "list.\n"
                "Do not edit or change any file. Reply only with the report.");
}

TEST(ReportSchema, AcceptsReportsAndRefusesExtraOrMissingKeys) {
  const json::Value schema = report_schema();
  EXPECT_EQ(schema["required"], json::Value::parse(R"(["reviewed_sha256","findings"])"));
  EXPECT_EQ(schema["properties"]["findings"]["items"]["required"], json::Value::parse(R"(["id","claim","evidence"])"));
  EXPECT_TRUE(schema::validate(schema, report_value(kShaA, json::Value::array())).empty());
  EXPECT_TRUE(schema::validate(schema, report_value(kShaA, {finding_value("F1", "wrong total")})).empty());

  json::Value extra = report_value(kShaA, json::Value::array());
  extra["verdict"] = "fine";
  EXPECT_FALSE(schema::validate(schema, extra).empty());
  json::Value inner_extra = report_value(kShaA, {finding_value("F1", "x")});
  inner_extra["findings"][0]["severity"] = "high";
  EXPECT_FALSE(schema::validate(schema, inner_extra).empty());
  EXPECT_FALSE(schema::validate(schema, json::Value{{"reviewed_sha256", kShaA}}).empty());
  EXPECT_FALSE(schema::validate(schema, report_value(kShaA, {json::Value{{"id", "F1"}, {"claim", "x"}}})).empty());
}

TEST(ParseReport, ReadsTrimmedTextsAndIgnoresOtherKeys) {
  json::Value v = report_value("  " + kShaA + "\n", {finding_value(" F1 ", "\tThe total is wrong ", " row 4 ")});
  v["extra"] = 1;
  v["findings"][0]["severity"] = "high";
  auto report = parse_report(v);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(*report, (Report{kShaA, {Finding{"F1", "The total is wrong", "row 4"}}}));

  auto empty = parse_report(report_value(kShaA, json::Value::array()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->findings.empty());
}

TEST(ParseReport, StopsAtTheFirstProblem) {
  const json::Value good = finding_value("F1", "claim");
  struct Case {
    const char* what;
    json::Value value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an object", json::Value::array(), "the report has no reviewed_sha256"},
      {"sha missing", json::Value{{"findings", json::Value::array()}}, "the report has no reviewed_sha256"},
      {"sha only spaces", report_value(" \n ", json::Value::array()), "the report has no reviewed_sha256"},
      {"sha a number", json::Value{{"reviewed_sha256", 5}, {"findings", json::Value::array()}},
       "the report has no reviewed_sha256"},
      {"findings missing", json::Value{{"reviewed_sha256", kShaA}}, "the report has no findings list"},
      {"findings an object", report_value(kShaA, json::Value::object()), "the report has no findings list"},
      {"element not an object", report_value(kShaA, {good, 7}), "a finding has no id"},
      {"blank id", report_value(kShaA, {finding_value("  ", "c")}), "a finding has no id"},
      {"claim a number", report_value(kShaA, {json::Value{{"id", "F1"}, {"claim", 3}, {"evidence", "e"}}}),
       "a finding has no claim"},
      {"blank evidence", report_value(kShaA, {finding_value("F1", "c", " ")}), "a finding has no evidence"},
      // Within one finding: id, then claim, then evidence.
      {"all three bad", report_value(kShaA, {json::Value{{"id", ""}, {"claim", ""}, {"evidence", ""}}}),
       "a finding has no id"},
      {"claim before evidence", report_value(kShaA, {json::Value{{"id", "F1"}, {"claim", ""}, {"evidence", ""}}}),
       "a finding has no claim"},
      // The first bad finding in list order decides.
      {"first bad wins", report_value(kShaA, {good, finding_value("F2", "c", ""), finding_value("", "c")}),
       "a finding has no evidence"},
      {"duplicate after trimming", report_value(kShaA, {good, finding_value(" F1\t", "other")}),
       "the finding id \"F1\" is used twice"},
      {"duplicate quoted", report_value(kShaA, {finding_value("a\"b\\", "x"), finding_value("a\"b\\", "y")}),
       R"(the finding id "a\"b\\" is used twice)"},
      {"bad finding before duplicate",
       report_value(kShaA, {good, finding_value("F1", "x"), finding_value("F3", "")}),
       "the finding id \"F1\" is used twice"},
  };
  for (const Case& c : cases) {
    auto report = parse_report(c.value);
    ASSERT_FALSE(report.has_value()) << c.what;
    EXPECT_EQ(report.error(), c.error) << c.what;
  }
}

TEST(Fingerprint, IgnoresSpacingCaseIdAndEvidence) {
  EXPECT_EQ(fingerprint(Finding{"F1", "  The\u00a0TOTAL\n is   Wrong ", "row 4"}), "the total is wrong");
  EXPECT_EQ(fingerprint(Finding{"X", "The total is wrong", "other"}), fingerprint(Finding{"Y", "the TOTAL is wrong", "e"}));
  EXPECT_NE(fingerprint(Finding{"F1", "The total is wrong.", "e"}), fingerprint(Finding{"F1", "The total is wrong", "e"}));
  EXPECT_EQ(fingerprint(Finding{"F1", "ÄRGER Über", "e"}), "ärger über");
}

TEST(RefusalText, WritesVariantNamesAndQuotedValues) {
  EXPECT_EQ(to_string(Refusal(UnknownFinding{"F7"})), R"(UnknownFinding("F7"))");
  EXPECT_EQ(to_string(Refusal(NoReason{"F1"})), R"(NoReason("F1"))");
  EXPECT_EQ(to_string(Refusal(AlreadyDecided{"a\"b\\c\nd\re\tf"})), R"(AlreadyDecided("a\"b\\c\nd\re\tf"))");
  EXPECT_EQ(to_string(Refusal(StaleReport{"x", "y"})), R"(StaleReport { reviewed: "x", head: "y" })");
  EXPECT_EQ(to_string(Refusal(Artifact{artifact::UnknownArtifact{"sum\"mary"}})),
            R"(Artifact(UnknownArtifact("sum\"mary")))");
  EXPECT_EQ(to_string(Refusal(Artifact{artifact::NotOwner{"writer", "analyst"}})),
            R"(Artifact(NotOwner { owner: "writer", by: "analyst" }))");
}

class ReviewTest : public ::testing::Test {
 protected:
  ReviewTest() { EXPECT_TRUE(registry.create("summary", "writer", kShaA).has_value()); }

  std::expected<Outcome, Refusal> receive(const std::string& sha, std::vector<Finding> findings) {
    return review.receive(registry, "summary", "checker", Report{sha, std::move(findings)});
  }

  artifact::Registry registry;
  Review review;
};

TEST_F(ReviewTest, SameClaimsAgainAreRepeatedWhateverTheirIdsSpacingOrCase) {
  std::vector<Finding> first = {{"F1", "The total is wrong", "row 4"}, {"F2", "Dates disagree", "p. 2"}};
  EXPECT_EQ(receive(kShaA, first), Outcome(New{{"F1", "F2"}}));
  std::vector<Finding> again = {{"a", "dates   DISAGREE", "elsewhere"}, {"b", "the total\nis wrong", "row 5"},
                                {"c", "The Total Is Wrong", "row 6"}};
  EXPECT_EQ(receive(kShaA, again), Outcome(Repeated{}));
  // The repeated report still replaces the current findings.
  EXPECT_EQ(review.findings(), again);

  // One claim more or one fewer is new.
  EXPECT_EQ(receive(kShaA, {{"F1", "The total is wrong", "row 4"}}), Outcome(New{{"F1"}}));
  EXPECT_EQ(receive(kShaA, first), Outcome(New{{"F1", "F2"}}));
  EXPECT_EQ(registry.review_state("summary", "checker"), artifact::ReviewState(artifact::Valid{1, 1}));
}

TEST_F(ReviewTest, CleanReportDropsTheKeptFingerprints) {
  const std::vector<Finding> a = {{"F1", "The total is wrong", "row 4"}};
  EXPECT_EQ(receive(kShaA, a), Outcome(New{{"F1"}}));
  EXPECT_EQ(receive(kShaA, {}), Outcome(Clean{}));
  EXPECT_TRUE(review.findings().empty());
  EXPECT_FALSE(review.fingerprints().has_value());
  EXPECT_EQ(receive(kShaA, a), Outcome(New{{"F1"}}));
}

TEST_F(ReviewTest, RefusedReportsChangeNothing) {
  ASSERT_TRUE(receive(kShaA, {{"F1", "claim", "e"}}).has_value());
  ASSERT_TRUE(review.decide("F1", Accept{}).has_value());
  const Review before = review;

  std::string upper = kShaA;
  for (char& c : upper) c = 'A';
  EXPECT_EQ(refusal_of(receive(upper, {})), "StaleReport { reviewed: \"" + upper + "\", head: \"" + kShaA + "\" }");
  EXPECT_EQ(refusal_of(receive(kShaB, {})), "StaleReport { reviewed: \"" + kShaB + "\", head: \"" + kShaA + "\" }");
  EXPECT_EQ(refusal_of(review.receive(registry, "other", "checker", Report{kShaA, {}})),
            R"(Artifact(UnknownArtifact("other")))");
  EXPECT_EQ(review, before);

  // After the owner changes the artifact, a report on the old version is stale and records nothing.
  ASSERT_TRUE(registry.change("summary", "writer", kShaA, kShaB, true).has_value());
  EXPECT_FALSE(receive(kShaA, {}).has_value());
  EXPECT_EQ(registry.review_state("summary", "checker"), artifact::ReviewState(artifact::Invalidated{1, 2}));
  EXPECT_EQ(review, before);
}

TEST_F(ReviewTest, DecisionsAreRecordedOnceAndClearedByTheNextReport) {
  ASSERT_TRUE(receive(kShaA, {{"F1", "one", "e"}, {"F2", "two", "e"}, {"F3", "three", "e"}}).has_value());
  ASSERT_TRUE(review.decide("F1", Accept{}).has_value());
  ASSERT_TRUE(review.decide("F2", Reject{"  not a problem\n"}).has_value());
  EXPECT_EQ(review.decisions().at("F2"), Decision(Reject{"  not a problem\n"}));

  EXPECT_EQ(refusal_of(review.decide("F1", Reject{"changed my mind"})), R"(AlreadyDecided("F1"))");
  EXPECT_EQ(refusal_of(review.decide("F2", Accept{})), R"(AlreadyDecided("F2"))");
  EXPECT_EQ(refusal_of(review.decide("F3", Reject{" \n\r\n "})), R"(NoReason("F3"))");
  EXPECT_EQ(refusal_of(review.decide("F3", Reject{""})), R"(NoReason("F3"))");
  // Ids match exactly.
  EXPECT_EQ(refusal_of(review.decide(" F3", Accept{})), R"(UnknownFinding(" F3"))");
  EXPECT_EQ(refusal_of(review.decide("f3", Accept{})), R"(UnknownFinding("f3"))");
  EXPECT_EQ(review.decisions().size(), 2u);
  // An unknown finding is reported before a missing reason.
  EXPECT_EQ(refusal_of(review.decide("F9", Reject{" "})), R"(UnknownFinding("F9"))");

  ASSERT_TRUE(receive(kShaA, {{"F1", "one", "e"}, {"G1", "new", "e"}}).has_value());
  EXPECT_TRUE(review.decisions().empty());
  EXPECT_EQ(refusal_of(review.decide("F2", Accept{})), R"(UnknownFinding("F2"))");
  EXPECT_TRUE(review.decide("F1", Reject{"fine as is"}).has_value());
}

}  // namespace
}  // namespace noxel_core::review
