/*
 * Checks the peer module's small helpers and the way Peer::open rebuilds its state from the
 * journal. The helper tests cover team lookup, stored files, and the texts and JSON made from
 * refusals and findings. The replay tests append journal lines by hand and open a Peer on them:
 * the events are applied in order to a registry and to one review per artifact, and an event that
 * does not fit makes the open fail. Live calls therefore have to journal enough to reach the same
 * state again, and the last two tests compare live state with replayed state.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "review/peer.hpp"
#include "store/flow_test_support.hpp"

namespace noxel_core::peer {
namespace {

using review::Finding;

// Writes artifacts.json and the stored files directly, so a test can give the lookup entries of
// any shape, including broken ones.
class PeerHelpersTest : public flow::testing::LedgerTest {
 protected:
  void write_artifacts(const std::string& text) {
    // Truncating replaces the whole list, so one test can write several in turn. The stream closes
    // at the end of the function, so the text is on file before the next lookup reads it.
    std::ofstream out(root() / "artifacts.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A stored file of the artifacts folder.
  void store(const std::string& file, const std::string& bytes) {
    testkit::write_file(root() / "artifacts" / file, bytes);
  }
};

TEST_F(PeerHelpersTest, TeamMemberIsACopyOfTheRolesAssignment) {
  {
    // Without an approved team the answer is the same as for a role that is missing from one. The
    // block ends this studio before approved() makes the next.
    flow::Studio none = open();
    auto missing = team_member(none, "writer");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the role \"writer\" is not on the approved team");
  }
  flow::Studio s = approved();
  auto writer = team_member(s, "writer");
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(*writer, (plan::Assignment{"writer", "R3", "claude-sonnet-5-5", "medium"}));
  EXPECT_EQ(team_member(s, "ux").error(), "the role \"ux\" is not on the approved team");
  // Role names match exactly, case included.
  EXPECT_EQ(team_member(s, "Writer").error(), "the role \"Writer\" is not on the approved team");
  // A quote inside the name is escaped in the message, so the quoted part stays unambiguous.
  EXPECT_EQ(team_member(s, "a\"b").error(), R"(the role "a\"b" is not on the approved team)");
}

TEST(PeerRefusalText, OwnerAndStaleBaseHaveSentencesOthersTheirTextForm) {
  EXPECT_EQ(refusal_text(artifact::NotOwner{"writer", "analyst"}),
            "only the owner (writer) may change this artifact, and analyst is not the owner");
  // The fields are head first, then base, while the sentence names the base first. Swapping them
  // would still compile, since both are strings.
  EXPECT_EQ(refusal_text(artifact::StaleBase{"HEAD", "BASE"}),
            "the artifact moved on (stale base): the change was made from BASE, the current version is HEAD. "
            "Reconcile against the current version");
  EXPECT_EQ(refusal_text(artifact::UnknownVersion{"abc"}), R"(UnknownVersion("abc"))");
  EXPECT_EQ(refusal_text(artifact::UnknownArtifact{"summary"}), R"(UnknownArtifact("summary"))");
}

TEST(PeerFindingsJson, ReadsBackIntoAnEqualReport) {
  // F2 stands before F1 to show that the order is kept and not sorted. The quotes, the line break
  // and the "ü" test the escaping.
  const review::Report report{std::string(64, 'c'),
                              {Finding{"F2", "Second \"quoted\"", "line\n2"}, Finding{"F1", "First", "ü"}}};
  const json::Value v = findings_json(report);
  EXPECT_EQ(json::compact(v),
            R"({"findings":[{"claim":"Second \"quoted\"","evidence":"line\n2","id":"F2"},)"
            R"({"claim":"First","evidence":"ü","id":"F1"}],"reviewed_sha256":")" +
                std::string(64, 'c') + "\"}");
  EXPECT_EQ(review::parse_report(v), report);
  // An empty list has to be written as [], because a report without a findings list does not read
  // back. The short "x" also shows that neither direction checks the form of the hash.
  const review::Report clean{"x", {}};
  EXPECT_EQ(json::compact(findings_json(clean)), R"({"findings":[],"reviewed_sha256":"x"})");
  EXPECT_EQ(review::parse_report(findings_json(clean)), clean);
}

TEST(PeerFindingTexts, SummaryAndRevisionLine) {
  const Finding f{"F1", "The total is wrong", "row 4"};
  // A null decision pointer means undecided, and both "decision" and "reason" become null.
  EXPECT_EQ(json::compact(finding_summary(f, nullptr, false)),
            R"({"claim":"The total is wrong","decision":null,"escalated":false,"evidence":"row 4","id":"F1","reason":null})");
  const review::Decision accept = review::Accept{};
  // An acceptance carries no reason, so that key stays null. The escalated flag is passed in
  // separately and does not depend on the decision.
  EXPECT_EQ(json::compact(finding_summary(f, &accept, true)),
            R"({"claim":"The total is wrong","decision":"accept","escalated":true,"evidence":"row 4","id":"F1","reason":null})");
  // The reason is passed on untrimmed, with its outer spaces.
  const review::Decision reject = review::Reject{" out of scope "};
  EXPECT_EQ(json::compact(finding_summary(f, &reject, false)),
            R"({"claim":"The total is wrong","decision":"reject","escalated":false,"evidence":"row 4","id":"F1","reason":" out of scope "})");
  // The line brings its own line break, so several can be joined without a separator.
  EXPECT_EQ(revision_line(f), "- [F1] The total is wrong (evidence: row 4)\n");
}

// Newest means last in the list: the position of an entry decides, not a number in its file name
// or a date.
TEST_F(PeerHelpersTest, StoredTakesTheNewestMatchingEntry) {
  flow::Studio s = open();
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The test has written no list yet, and that reads as a missing artifact, not as a failure to
  // read.
  EXPECT_EQ(stored(s, "summary").error(), "there is no stored artifact \"summary\"");

  // The entry for "other" has the same hash as the newest summary, so a lookup that ignored the
  // name could go wrong here.
  write_artifacts(R"([{"name":"summary","sha256":")" + a + R"(","file":"summary-1.md","from_task":"t1"},)" +
                  R"({"name":"other","sha256":")" + b + R"(","file":"other-1.md","from_task":"t2"},)" +
                  R"({"name":"summary","sha256":")" + b + R"(","file":"summary-2.md","from_task":"t3"}])");
  store("summary-1.md", "one");
  store("summary-2.md", "two");
  auto newest = stored(s, "summary");
  ASSERT_TRUE(newest.has_value()) << newest.error();
  // The hash is the entry's own text and is not computed from the file: 64 times "b" is not the
  // SHA-256 of "two".
  EXPECT_EQ(newest->sha256, b);
  EXPECT_EQ(newest->path, root() / "artifacts" / "summary-2.md");
  EXPECT_EQ(newest->bytes, "two");
  // Given a hash, the lookup passes over the newer entry and takes the one that matches both name
  // and hash.
  auto older = stored(s, "summary", a);
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_EQ(older->path, root() / "artifacts" / "summary-1.md");
  EXPECT_EQ(older->bytes, "one");
  // A known name with an unknown hash gets the same message as an unknown name; it does not fall
  // back to the newest entry.
  EXPECT_EQ(stored(s, "summary", std::string(64, 'c')).error(), "there is no stored artifact \"summary\"");
  EXPECT_EQ(stored(s, "Summary").error(), "there is no stored artifact \"Summary\"");
}

TEST_F(PeerHelpersTest, StoredEntryShapes) {
  flow::Studio s = open();
  // The newest match without a file fails; the older entry is not tried.
  write_artifacts(R"([{"name":"summary","sha256":"x","file":"ok.md"},{"name":"summary","sha256":"y","file":7}])");
  EXPECT_EQ(stored(s, "summary").error(), "an artifact entry has no file");
  // A SHA-256 that is not a string reads as empty text; entries with a name that is not a string never match.
  write_artifacts(R"([{"name":"summary","file":"ok.md"},{"name":["summary"],"sha256":"z","file":"no.md"},5])");
  // The matching entry comes first here. The two after it, one with a list as its name and the
  // bare 5, are skipped and do not fail the lookup.
  store("ok.md", "ok");
  auto found = stored(s, "summary");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->sha256, "");
  EXPECT_EQ(found->path, root() / "artifacts" / "ok.md");
  // A list that cannot be read is reported as it is.
  write_artifacts(R"({"name":"summary"})");
  // A single odd entry is skipped, but a file whose top level is not a list is an error of its own
  // and is not turned into "there is no stored artifact".
  EXPECT_EQ(stored(s, "summary").error(), "artifacts.json is not a list");
}

// The file name in an entry may only name a regular file directly inside the artifacts folder. The
// list can be edited by hand, so the name is checked each time it is used.
TEST_F(PeerHelpersTest, StoredNeverReadsAFileOutsideTheArtifactsFolder) {
  flow::Studio s = open();
  // The target really exists, so a refusal cannot be mistaken for a missing file.
  testkit::write_file(root() / "outside.md", "not an artifact");
  // "linked.md" is a plain name inside the folder, so the name alone does not give it away; the
  // link itself has to be noticed.
  std::filesystem::create_symlink(root() / "outside.md", root() / "artifacts" / "linked.md");
  // An edited list that names another file gets the reader's refusal, never that file's bytes.
  for (const std::string file : {"../outside.md", "linked.md", "..", "sub/x.md", ".hidden"}) {
    write_artifacts(R"([{"name":"summary","sha256":"x","file":")" + file + R"("}])");
    auto found = stored(s, "summary");
    ASSERT_FALSE(found.has_value()) << file;
    // Neither sub/x.md nor .hidden is created here, yet both get this refusal and not the "No such
    // file" error below. The form of the name is therefore judged before the file is looked for.
    EXPECT_EQ(found.error(), file + ": not a file of the artifacts folder");
  }
  write_artifacts(R"([{"name":"summary","sha256":"x","file":"gone.md"}])");
  // An allowed name whose file is gone gets the system's error instead; 2 is ENOENT.
  EXPECT_EQ(stored(s, "summary").error(), "gone.md: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace noxel_core::peer

namespace noxel_core::peer {
namespace {

// Version hashes with the 64 characters of a SHA-256 in hex, easy to tell apart in messages. No
// stored bytes in these tests hash to them, so they work only while hashes are compared as text.
const std::string kDocA(64, 'a');
const std::string kDocB(64, 'b');
const std::string kDocC(64, 'c');

// One event to append: the kind decides how replay reads the payload.
struct JournalLine {
  std::string kind;
  json::Value payload;
};

// Goes through findings_json so that the payload has the same form as the one a live review
// journals.
json::Value report_json(const std::string& sha, std::vector<review::Finding> findings) {
  return findings_json(review::Report{sha, std::move(findings)});
}

// Builds projects whose journals are written line by line, so replay can be tested on histories
// that the live calls would refuse to produce.
class PeerReplayTest : public flow::testing::LedgerTest {
 protected:
  // A fresh project of its own whose journal holds `lines`, opened as a ledger.
  flow::Studio studio_with(const std::vector<JournalLine>& lines) {
    // The counter gives case-1, case-2 and so on, so a test can open several projects side by side
    // under one folder.
    auto project = workspace::Project::create(app() / "projects", "case-" + std::to_string(++made_), "brief", 1);
    // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(project.has_value()) << project.error();
    auto studio = flow::Studio::open(*project, [] { return 1'700'000'000ULL; });
    EXPECT_TRUE(studio.has_value()) << studio.error();
    // Appended straight to the journal, past the checks of Studio and Peer. Each line gets the
    // same time, so only the order of the lines carries meaning.
    for (const JournalLine& line : lines) EXPECT_TRUE(studio->journal().append(line.kind, line.payload, 5).has_value());
    // Dereferencing gives an lvalue, so without the move this would ask for a copy of the studio.
    return std::move(*studio);
  }

  // Writes into the fixture's own project, not into those made by studio_with.
  void write_artifacts(const std::string& text) {
    std::ofstream out(root() / "artifacts.json", std::ios::binary | std::ios::trunc);
    out << text;
  }

  static std::string entry(const std::string& sha, const std::string& file) {
    return R"({"name":"doc","sha256":")" + sha + R"(","file":")" + file + R"(","from_task":"t"})";
  }

 private:
  // gtest builds a new fixture object for each test, so the count starts again at 0.
  int made_ = 0;
};

// The owner is fixed as "writer", the same role that changed() names in "by"; if they differed,
// replay would fail with NotOwner.
JournalLine registered(const std::string& name, const std::string& sha) {
  return {"artifact.registered", {{"name", name}, {"owner", "writer"}, {"sha256", sha}}};
}
// Passing nullptr leaves the "material" key out altogether. Other values are written as given, so
// a test can also send one that is not a boolean.
JournalLine changed(const std::string& base, const std::string& sha, json::Value material = true) {
  json::Value p{{"name", "doc"}, {"by", "writer"}, {"base", base}, {"sha256", sha}};
  if (!material.is_null()) p["material"] = material;
  return {"artifact.changed", p};
}
// Takes the report as JSON rather than as a Report, so a test can journal one that does not read.
JournalLine received(json::Value report, const std::string& name = "doc") {
  return {"review.received", {{"name", name}, {"reviewer", "checker"}, {"report", std::move(report)}}};
}
// The reason is written even when empty; an acceptance replays with it, a rejection does not.
JournalLine decided(const std::string& finding, const std::string& decision, const std::string& reason = "") {
  return {"review.decided", {{"name", "doc"}, {"finding", finding}, {"decision", decision}, {"reason", reason}}};
}
// Base and reason are fixed, as the tests only look at the mark this sets on the finding.
JournalLine escalated_line(const std::string& finding) {
  return {"decision.escalated", {{"name", "doc"}, {"finding", finding}, {"by", "Ada"}, {"base", kDocA}, {"reason", "r"}}};
}

// An approved plan has put events in the journal, but none that concern the peer. The summary is
// then an empty object, not null.
TEST_F(PeerReplayTest, JournalWithoutReviewEventsGivesEmptySummaries) {
  flow::Studio s = approved();
  auto peer = Peer::open(s);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  EXPECT_EQ(peer->summaries(), json::Value::object());
  EXPECT_TRUE(peer->registry().artifacts().empty());
}

// Replay applies the same rules as live calls and stops at an event that breaks one, instead of
// skipping it.
TEST_F(PeerReplayTest, ReplayStrictness) {
  const review::Finding f1{"F1", "The total is wrong", "row 4"};
  const review::Finding f2{"F2", "Dates disagree", "p. 2"};
  // The common start for cases that need a review: one artifact and a report with two findings,
  // both undecided.
  const std::vector<JournalLine> reviewed = {registered("doc", kDocA), received(report_json(kDocA, {f1, f2}))};
  auto with = [&](std::vector<JournalLine> more) {
    std::vector<JournalLine> all = reviewed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<JournalLine> lines;
    std::string error;  // empty: the replay succeeds
  };
  // Errors appear here in their plain text form, not as the sentences of refusal_text. A missing
  // report is read like an empty one, so the first field it lacks is reviewed_sha256. Only the
  // exact word "accept" accepts: "Accept" is a rejection, which fails with an empty reason and
  // passes with "kept". In the later-report case F1 is decided twice without AlreadyDecided,
  // because the second report cleared the first decision. A review.refused event is skipped even
  // when its payload is an array.
  const std::vector<Case> cases = {
      {"registered twice", {registered("doc", kDocA), registered("doc", kDocB)}, R"(AlreadyExists("doc"))"},
      {"change of an unknown artifact", {changed(kDocA, kDocB)}, R"(UnknownArtifact("doc"))"},
      {"change from a stale base", {registered("doc", kDocA), changed(kDocB, kDocC)},
       "StaleBase { head: \"" + kDocA + "\", base: \"" + kDocB + "\" }"},
      {"change by another role",
       {registered("doc", kDocA), {"artifact.changed", {{"name", "doc"}, {"by", "x"}, {"base", kDocA}, {"sha256", kDocB}}}},
       R"(NotOwner { owner: "writer", by: "x" })"},
      {"report that does not read", {registered("doc", kDocA), received(json::Value{{"reviewed_sha256", kDocA}})},
       "the report has no findings list"},
      {"missing report", {registered("doc", kDocA), {"review.received", {{"name", "doc"}, {"reviewer", "checker"}}}},
       "the report has no reviewed_sha256"},
      {"stale report", {registered("doc", kDocA), received(report_json(kDocB, {f1}))},
       "StaleReport { reviewed: \"" + kDocB + "\", head: \"" + kDocA + "\" }"},
      {"report on an unknown artifact", {received(report_json(kDocA, {f1}), "other")},
       R"(Artifact(UnknownArtifact("other")))"},
      {"decision before any review", {registered("doc", kDocA), decided("F1", "accept")},
       "a decision came before any review"},
      {"decision on an unknown finding", with({decided("F9", "accept")}), R"(UnknownFinding("F9"))"},
      {"second decision", with({decided("F1", "accept"), decided("F1", "reject", "no")}), R"(AlreadyDecided("F1"))"},
      {"capital Accept is a rejection needing a reason", with({decided("F1", "Accept")}), R"(NoReason("F1"))"},
      {"capital Accept with a reason", with({decided("F1", "Accept", "kept")}), ""},
      {"a later report clears decisions", with({decided("F1", "accept"), received(report_json(kDocA, {f1})),
                                                decided("F1", "reject", "not now")}),
       ""},
      {"refused reviews and other kinds are skipped",
       with({{"review.refused", {{"name", "doc"}, {"reason", "x"}, {"reviewer", "checker"}}},
             {"step.finished", json::Value::object()},
             {"review.refused", json::Value::array()}}),
       ""},
  };
  // Each case gets a project of its own, so no journal carries over to the next.
  for (const Case& c : cases) {
    flow::Studio s = studio_with(c.lines);
    auto peer = Peer::open(s);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a peer that opened.
      EXPECT_TRUE(peer.has_value()) << c.what << ": " << peer.error();
    } else {
      ASSERT_FALSE(peer.has_value()) << c.what;
      EXPECT_EQ(peer.error(), c.error) << c.what;
    }
  }
}

TEST_F(PeerReplayTest, ReplayedDecisionsMaterialFlagsAndEscalations) {
  const review::Finding f1{"F1", "The total is wrong", "row 4"};
  const review::Finding f2{"F2", "Dates disagree", "p. 2"};
  // F1 is decided before it is escalated, and F2 is escalated while undecided. Of the two changes,
  // the first has no "material" key and the second has the string "no".
  flow::Studio s = studio_with({registered("doc", kDocA), received(report_json(kDocA, {f1, f2})),
                                decided("F1", "Accept", "kept as is"), escalated_line("F2"), escalated_line("F1"),
                                changed(kDocA, kDocB, nullptr), changed(kDocB, kDocC, "no")});
  auto peer = Peer::open(s);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  // versions[0] is the registration, so the two changes are at 1 and 2.
  const artifact::Artifact& doc = peer->registry().artifacts().at("doc");
  ASSERT_EQ(doc.versions.size(), 3u);
  EXPECT_TRUE(doc.versions[1].material);  // no "material" key
  EXPECT_TRUE(doc.versions[2].material);  // not a boolean
  const json::Value summary = peer->summaries();
  // The journalled word was "Accept" with a capital, which counts as a rejection with its reason.
  EXPECT_EQ(summary["doc"]["findings"][0]["decision"], "reject");
  EXPECT_EQ(summary["doc"]["findings"][0]["reason"], "kept as is");
  // Escalation marks outlive decisions made before them and are not cleared by reports.
  EXPECT_EQ(summary["doc"]["findings"][0]["escalated"], true);
  EXPECT_EQ(summary["doc"]["findings"][1]["escalated"], true);
  EXPECT_EQ(summary["doc"]["head"], kDocC);
  EXPECT_EQ(summary["doc"]["version"], 3);
  // The report was made on the first version, and both later ones count as material, so it no
  // longer holds.
  EXPECT_EQ(summary["doc"]["reviewers"], (json::Value{{"checker", "invalidated"}}));
}

// The same history grows in three steps and is replayed from the start each time, in a new
// project.
TEST_F(PeerReplayTest, SummariesFollowDecisionsEscalationsAndMaterialVersions) {
  const review::Finding f1{"F1", "The total is wrong", "row 4"};
  const review::Finding f2{"F2", "Dates disagree", "p. 2"};
  std::vector<JournalLine> lines = {registered("doc", kDocA), received(report_json(kDocA, {f1, f2})),
                                    decided("F1", "accept")};
  {
    // The studio is a temporary that ends with this statement, so the summaries below have to come
    // from the peer's own state.
    auto peer = Peer::open(studio_with(lines));
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->summaries(), json::Value::parse(R"({"doc":{"findings":[
        {"claim":"The total is wrong","decision":"accept","escalated":false,"evidence":"row 4","id":"F1","reason":null},
        {"claim":"Dates disagree","decision":null,"escalated":false,"evidence":"p. 2","id":"F2","reason":null}],
        "head":")" + kDocA + R"(","owner":"writer","reviewers":{"checker":"valid"},"version":1}})"));
  }
  lines.push_back(escalated_line("F2"));
  lines.push_back(changed(kDocA, kDocB, false));
  {
    auto peer = Peer::open(studio_with(lines));
    ASSERT_TRUE(peer.has_value()) << peer.error();
    const json::Value summary = peer->summaries();
    EXPECT_EQ(summary["doc"]["findings"][1]["escalated"], true);
    EXPECT_EQ(summary["doc"]["reviewers"]["checker"], "valid");  // version 2 is not material
  }
  // F2 can still be decided although the artifact has changed since the report: a new version does
  // not close the findings.
  lines.push_back(decided("F2", "reject", "out of scope"));
  lines.push_back(changed(kDocB, kDocC, true));
  {
    auto peer = Peer::open(studio_with(lines));
    ASSERT_TRUE(peer.has_value()) << peer.error();
    const json::Value summary = peer->summaries();
    // This decision came after the escalation and clears the mark. In the test above the decision
    // on F1 came first, and the mark stayed.
    EXPECT_EQ(summary["doc"]["findings"][1]["escalated"], false);
    EXPECT_EQ(summary["doc"]["findings"][1]["reason"], "out of scope");
    // Version 2 was not material and left the review valid; version 3 is material and ends that.
    EXPECT_EQ(summary["doc"]["reviewers"]["checker"], "invalidated");
  }
}

TEST_F(PeerReplayTest, LiveReportsReplayToTheSameState) {
  // New, Repeated (ids, spacing and case changed), Clean, then New again; the journal of these
  // reports replays to an equal state.
  const std::vector<std::vector<review::Finding>> reports = {
      {{"F1", "The total is wrong", "row 4"}, {"F2", "Dates disagree", "p. 2"}},
      {{"a", "dates  DISAGREE", "p. 3"}, {"b", "the total is\nwrong", "row 4"}},
      {},
      {{"F1", "The total is wrong", "row 4"}, {"F2", "Dates disagree", "p. 2"}},
  };
  // The second report has the claims in reverse order with other ids, and still repeats the first.
  // The fourth equals the first word for word but is new, because the empty third one stands
  // between them.
  const std::vector<review::Outcome> expected = {review::New{{"F1", "F2"}}, review::Repeated{}, review::Clean{},
                                                 review::New{{"F1", "F2"}}};
  // The live side works on a registry and a review directly, without a Peer, so the replayed state
  // is compared with one built another way.
  artifact::Registry live_registry;
  ASSERT_TRUE(live_registry.create("doc", "writer", kDocA).has_value());
  review::Review live;
  std::vector<JournalLine> lines = {registered("doc", kDocA)};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const review::Report report{kDocA, reports[i]};
    // The registry is passed along because a report only counts if its hash is the artifact's
    // current head.
    EXPECT_EQ(live.receive(live_registry, "doc", "checker", report), expected[i]) << i;
    lines.push_back(received(findings_json(report)));
  }
  // F2 comes from the fourth report; a decision on an earlier one would have been cleared by now.
  ASSERT_TRUE(live.decide("F2", review::Reject{"fine"}).has_value());
  lines.push_back(decided("F2", "reject", "fine"));

  flow::Studio s = studio_with(lines);
  auto first = Peer::open(s);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Compares the whole review, the decision on F2 included, not just its findings.
  EXPECT_EQ(first->reviews().at("doc"), live);
  EXPECT_EQ(first->registry().artifacts(), live_registry.artifacts());
  // Opening again gives an equal peer, so replay leaves the journal as it found it.
  auto second = Peer::open(s);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->summaries(), second->summaries());
}

TEST_F(PeerReplayTest, RegisterAndFollowJournalWhatTheyChange) {
  flow::Studio s = open();
  auto peer = Peer::open(s);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  // Both calls look for the stored file before they look at the registry: follow reports the
  // missing file here, and the unregistered name only once an entry exists.
  EXPECT_EQ(peer->register_artifact(s, "doc", "writer", 20).error(), "there is no stored artifact \"doc\"");
  EXPECT_EQ(peer->follow(s, "doc", 20).error(), "there is no stored artifact \"doc\"");

  // Both files are on disk from the start, but doc-2.md does not count until the list names it.
  testkit::write_file(root() / "artifacts" / "doc-1.md", "one");
  testkit::write_file(root() / "artifacts" / "doc-2.md", "two");
  write_artifacts("[" + entry(kDocA, "doc-1.md") + "]");
  EXPECT_EQ(peer->follow(s, "doc", 20).error(), R"(UnknownArtifact("doc"))");
  // The value returned is the version number, which starts at 1.
  ASSERT_EQ(peer->register_artifact(s, "doc", "writer", 20), 1u);
  EXPECT_EQ(peer->register_artifact(s, "doc", "writer", 21).error(), R"(AlreadyExists("doc"))");
  // The newest stored file is the head: nothing changes, nothing is journalled.
  ASSERT_TRUE(peer->follow(s, "doc", 22).has_value());
  // Neither the refused second registration nor the follow without a change has added an event.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"artifact.registered"}));

  // The last entry is now kDocB while the head is still kDocA, and follow acts on exactly this
  // difference.
  write_artifacts("[" + entry(kDocA, "doc-1.md") + "," + entry(kDocB, "doc-2.md") + "]");
  ASSERT_TRUE(peer->follow(s, "doc", 23).has_value());
  const std::vector<journal::Event> all = events(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload, (json::Value{{"name", "doc"}, {"owner", "writer"}, {"sha256", kDocA}}));
  EXPECT_EQ(all[1].kind, "artifact.changed");
  // follow is given no role, so the change is recorded under the artifact's owner. It is marked
  // material, so an earlier review would no longer be valid. The base is the old head, which
  // replay needs to accept the change.
  EXPECT_EQ(all[1].payload, (json::Value{{"base", kDocA}, {"by", "writer"}, {"material", true}, {"name", "doc"},
                                         {"rerun", true}, {"sha256", kDocB}}));
  EXPECT_EQ(peer->registry().artifacts().at("doc").versions.back(), (artifact::Version{kDocB, "writer", 2, true}));

  auto reopened = Peer::open(s);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // The live peer and one rebuilt from the two events are equal, so these payloads hold all that
  // replay needs.
  EXPECT_EQ(*reopened, *peer);
}

}  // namespace
}  // namespace noxel_core::peer
