/*
 * Drives the peer module's review and revision calls against a scripted engine and checks what
 * each leaves in the journal. A review starts in begin_review, which checks the request, records
 * the task and copies the artifact into the task's folder; run_review_call then passes that folder
 * to the engine, and the reply is either taken as an outcome or refused. Tests note last_id before
 * acting and compare only the events after it, so what the fixture journalled earlier does not
 * count. The copy hook is global, so a test that sets it has to clear it again before the next
 * task starts.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "review/peer_test_support.hpp"
#include "stage/exercise.hpp"
#include "util/hash.hpp"

// The peer module's seam, defined only in this test program: runs `before_copy` between the start
// of a review or revision task and the copy of the artifact into its folder.
namespace {
// Empty unless a test sets it, and it outlives the test that did.
std::function<void(const char*)> before_copy;
}
// C linkage keeps the symbol name unmangled, so the linker cannot notice a changed parameter list:
// the signature here has to match the caller's declaration. It stands outside the unnamed
// namespace so that other translation units can link to it.
extern "C" void noxel_peer_before_copy(const char* folder) {
  // Calling an empty std::function throws std::bad_function_call, so tests that set no hook depend
  // on this check.
  if (before_copy) before_copy(folder);
}

namespace noxel_core::peer {
namespace {

namespace fs = std::filesystem;
using review::Finding;
using testing::PeerRunTest;
using testing::ScriptedEngine;

// The refusals come in a fixed order: first the role, then the registered and stored artifact,
// then the plan's approval. Each step below repairs or breaks one condition to show which check
// answers.
TEST_F(PeerRunTest, BeginReviewRefusesBeforeStartingATask) {
  const auto before = kinds(studio_);
  EXPECT_EQ(peer_.begin_review(studio_, "s1", "ux", kNow).error(), "the role \"ux\" is not on the approved team");
  EXPECT_EQ(peer_.begin_review(studio_, "s9", "reviewer", kNow).error(), R"(UnknownArtifact("s9"))");
  // The gate is checked after the stored file was found and read.
  plan::Plan changed = engine::testing::two_steps();
  // A different brief is enough to make the approval out of date.
  changed.brief = "Write the yearly update.";
  ASSERT_TRUE(studio_.set_plan(changed, 12).has_value());
  // Two conditions now fail at once, the stored list and the approval, so the message returned
  // shows which is checked first.
  fs::rename(root() / "artifacts.json", root() / "artifacts.moved");
  EXPECT_EQ(peer_.begin_review(studio_, "s1", "reviewer", kNow).error(), "there is no stored artifact \"s1\"");
  fs::rename(root() / "artifacts.moved", root() / "artifacts.json");
  EXPECT_EQ(peer_.begin_review(studio_, "s1", "reviewer", kNow).error(),
            "the plan changed after it was approved. Approve it again");
  std::vector<std::string> after = kinds(studio_);
  // Only dispatches are counted, because set_plan above adds an event of its own and the full
  // lists would differ.
  EXPECT_EQ(std::count(after.begin(), after.end(), "worker.dispatched"),
            std::count(before.begin(), before.end(), "worker.dispatched"));

  // A plan that was never approved, in a project of its own.
  auto project = workspace::Project::create(app() / "projects", "other", "brief", 1);
  ASSERT_TRUE(project.has_value()) << project.error();
  flow::Studio other = flow::Studio::open(*project, [] { return 1'700'000'000ULL; }).value();
  ASSERT_TRUE(other.set_plan(engine::testing::two_steps(), 10).has_value());
  testkit::write_file(project->root() / "artifacts" / "s1-1.md", kDraft);
  // The entry carries the hash of exactly the bytes written to s1-1.md above.
  testkit::write_file(project->root() / "artifacts.json",
                      R"([{"name":"s1","sha256":")" + hash::sha256_hex(kDraft) + R"(","file":"s1-1.md"}])");
  Peer unapproved = Peer::open(other).value();
  // Registering works without an approved plan; only starting the review needs one.
  ASSERT_TRUE(unapproved.register_artifact(other, "s1", "writer", kNow).has_value());
  EXPECT_EQ(unapproved.begin_review(other, "s1", "reviewer", kNow).error(), "the plan is not approved");
  // The exact list shows that the refused review journalled nothing.
  EXPECT_EQ(kinds(other), (std::vector<std::string>{"plan.set", "artifact.registered"}));
}

TEST_F(PeerRunTest, BeginReviewCopiesTheHeadAndTheCallSendsIt) {
  ASSERT_TRUE(exercise::set(root(), "Use metric units.", 5).has_value());
  ASSERT_TRUE(studio_.approve("Ada", 12).has_value());  // the rules are part of the approval
  auto pending = peer_.begin_review(studio_, "s1", "reviewer", kNow);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_EQ(pending->dispatch.stage, "review:s1");
  // Role, route, model and effort; the last three have to reach the engine unchanged, which is
  // checked further down.
  EXPECT_EQ(pending->assignment, (plan::Assignment{"reviewer", "R5", "gpt-6-luna", "low"}));
  EXPECT_EQ(pending->content, kDraft);
  // The copy is called artifact.md whatever the stored file's name is, and the prompt refers to it
  // by that name.
  EXPECT_EQ(testkit::read_file(pending->dispatch.folder / "artifact.md"), kDraft);
  // With rules set, the brief is the plan's text, a blank line, the rules and one closing request.
  // A change to this layout in the module has to be repeated here.
  const std::string brief = "Write the quarterly update.\n\n" + exercise::instructions(root()).value() +
                            "\nAlso report any place where the file breaks these rules.";
  EXPECT_EQ(pending->prompt, review::review_prompt(brief, "artifact.md", hash::sha256_hex(kDraft)));
  EXPECT_EQ(payloads(studio_, "worker.dispatched").back()["kind"], "review");

  ScriptedEngine engine;
  // The call gets neither the studio nor the peer, so everything the request needs has to be in
  // `pending` already.
  const TimedReview call = Peer::run_review_call(engine, *pending);
  ASSERT_EQ(engine.calls.size(), 1u);
  const testing::SeenCall& seen = engine.calls[0];
  EXPECT_EQ(seen.route, "R5");
  EXPECT_EQ(seen.model, "gpt-6-luna");
  EXPECT_EQ(seen.effort, "low");
  EXPECT_EQ(seen.task, pending->dispatch.task);
  EXPECT_EQ(seen.folder, pending->dispatch.folder);
  EXPECT_EQ(seen.prompt, pending->prompt);
  EXPECT_FALSE(seen.web_search);
  EXPECT_TRUE(seen.existing_artifact);
  EXPECT_EQ(seen.schema, review::report_schema());
  // The duration depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(call.secs, 0.0);

  // Without rules the brief is the plan's alone.
  ASSERT_TRUE(exercise::set(root(), "", 6).has_value());
  ASSERT_TRUE(studio_.approve("Ada", 13).has_value());
  // The first review is still pending here, and that does not stop a second one on the same
  // artifact.
  auto plain = peer_.begin_review(studio_, "s1", "writer", kNow);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->prompt, review::review_prompt("Write the quarterly update.", "artifact.md", head()));
}

// Each case makes the scripted reviewer go wrong in one way. The same reason has to appear in the
// returned error, in review.refused and in worker.failed.
TEST_F(PeerRunTest, RefusedReportsAreJournalledAndFailTheTask) {
  const std::string sha = head();
  const std::string other(64, '0');
  // Takes the findings as raw JSON, so a case can also send a list that breaks the rules.
  auto report = [&](json::Value findings, const std::string& reviewed) {
    return json::Value{{"reviewed_sha256", reviewed}, {"findings", std::move(findings)}};
  };
  const json::Value one = json::Value::array({{{"id", "F1"}, {"claim", "c"}, {"evidence", "e"}}});
  struct Case {
    const char* what;
    // Receives the request, so a case can change the task's folder in the middle of the call.
    std::function<engine::ReviewRun(const engine::RunRequest&)> review;
    std::string reason;
  };
  // The last field of ReviewRun decides how the text is used. With false it is appended to "the
  // review did not finish: "; with true and no value, "looks fine" becomes "the reviewer returned
  // no report".
  const std::vector<Case> cases = {
      {"call failed", [](const auto&) { return engine::ReviewRun{"paused: no key", {}, std::nullopt, false}; },
       "the review did not finish: paused: no key"},
      {"answer unreadable",
       [](const auto&) { return engine::ReviewRun{std::string(engine::kUnreadableAnswer), {}, std::nullopt, false}; },
       "the review did not finish: the reviewer answered, but not in a form Fernhive can read. Ask for the review "
       "again"},
      {"file edited",
       [&](const engine::RunRequest& r) {
         // The report itself is valid and names the right hash, so the refusal can only come from
         // comparing the copy after the call.
         testkit::write_file(r.folder / "artifact.md", "# Update\n\nSales fell.\n");
         return ScriptedEngine::replies(report(one, sha));
       },
       "the reviewer changed the file it was given, so its report is not used"},
      {"file deleted",
       [&](const engine::RunRequest& r) {
         fs::remove(r.folder / "artifact.md");
         return ScriptedEngine::replies(report(one, sha));
       },
       "the reviewer changed the file it was given, so its report is not used"},
      {"no JSON", [](const auto&) { return engine::ReviewRun{"looks fine", {}, std::nullopt, true}; },
       "the reviewer returned no report"},
      {"schema",
       [&](const auto&) { return ScriptedEngine::replies(json::Value{{"reviewed_sha256", sha}, {"extra", 1}}); },
       "the report does not match its schema: $: findings is required; $: additional property extra"},
      {"blank claim",
       [&](const auto&) {
         // One space is a non-empty string but a blank claim, so the length alone does not decide.
         return ScriptedEngine::replies(
             report(json::Value::array({{{"id", "F1"}, {"claim", " "}, {"evidence", "e"}}}), sha));
       },
       "a finding has no claim"},
      {"duplicate ids",
       [&](const auto&) {
         // "F1" and " F1 " are the same id once trimmed, and the reason quotes the trimmed form.
         return ScriptedEngine::replies(report(json::Value::array({{{"id", "F1"}, {"claim", "a"}, {"evidence", "e"}},
                                                                   {{"id", " F1 "}, {"claim", "b"}, {"evidence", "e"}}}),
                                               sha));
       },
       "the finding id \"F1\" is used twice"},
      {"stale", [&](const auto&) { return ScriptedEngine::replies(report(one, other)); },
       "the report is about another version (stale): it reviewed " + other + ", the current version is " + sha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one studio, so each takes a new mark to see only its own events.
    const std::int64_t mark = last_id(studio_);
    ScriptedEngine engine;
    engine.review = c.review;
    auto outcome = review_with(engine);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.reason);
    const std::string task = engine.calls.at(0).task;
    // Usage is recorded although the report is refused, and before the event that ends the task.
    EXPECT_EQ(kinds(studio_, mark), (std::vector<std::string>{"worker.dispatched", "worker.timing", "review.refused",
                                                               "usage", "worker.failed"}));
    EXPECT_EQ(payloads(studio_, "review.refused", mark).at(0),
              (json::Value{{"name", "s1"}, {"reason", c.reason}, {"reviewer", "reviewer"}}));
    EXPECT_EQ(payloads(studio_, "worker.failed", mark).at(0), (json::Value{{"task", task}, {"reason", c.reason}}));
    EXPECT_EQ(payloads(studio_, "usage", mark).at(0)["value"], 700.0);
    // A refused report does not even create an entry for s1, so the next case starts from the same
    // state.
    EXPECT_TRUE(peer_.reviews().empty());
  }
  expect_replays();
}

TEST_F(PeerRunTest, ReceivedReportsAreJournalledTrimmedAndReplay) {
  ScriptedEngine engine;
  // The hash is trimmed as well before it is compared with the head; untrimmed, this report would
  // count as stale.
  json::Value reply{{"reviewed_sha256", " " + head() + "\n"},
                    {"findings", json::Value::array({{{"id", " F1"}, {"claim", "The rise is 5%. "}, {"evidence", "4%"}},
                                                     {{"id", "F2"}, {"claim", "No date"}, {"evidence", "line 1"}}})}};
  // Captures `reply` by reference, so assigning reply["findings"] below changes what the next call
  // returns.
  engine.review = [&](const engine::RunRequest&) { return ScriptedEngine::replies(reply); };
  const std::int64_t mark = last_id(studio_);
  auto outcome = review_with(engine);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, review::Outcome(review::New{{"F1", "F2"}}));
  EXPECT_EQ(kinds(studio_, mark), (std::vector<std::string>{"worker.dispatched", "worker.timing", "review.received",
                                                             "usage", "worker.finished"}));
  const std::vector<Finding> trimmed = {{"F1", "The rise is 5%.", "4%"}, {"F2", "No date", "line 1"}};
  // The journal holds the trimmed report, not the raw reply.
  EXPECT_EQ(payloads(studio_, "review.received", mark).at(0),
            (json::Value{{"name", "s1"},
                         {"report", findings_json(review::Report{head(), trimmed})},
                         {"reviewer", "reviewer"}}));
  EXPECT_EQ(payloads(studio_, "worker.finished", mark).at(0)["kind"], "review");
  EXPECT_EQ(peer_.summaries()["s1"]["reviewers"], (json::Value{{"reviewer", "valid"}}));

  // The same claims again (ids, spacing and case changed) repeat; an empty list is clean and
  // empties the findings and decisions; the first findings after it are new again.
  ASSERT_TRUE(peer_.decide(studio_, "s1", "F1", review::Accept{}, kNow).has_value());
  // Runs of whitespace count as one space and case is ignored: "no   DATE" matches "No date", and
  // the tab in "the rise is\t5%." matches a space. The order and the evidence differ too, without
  // making the claims new.
  reply["findings"] = json::Value::array({{{"id", "b"}, {"claim", "no   DATE"}, {"evidence", "x"}},
                                          {{"id", "a"}, {"claim", "the rise is\t5%."}, {"evidence", "y"}}});
  EXPECT_EQ(review_with(engine).value(), review::Outcome(review::Repeated{}));
  // A repeated report still replaces the old one, so the acceptance of F1 is gone.
  EXPECT_TRUE(peer_.reviews().at("s1").decisions().empty());
  reply["findings"] = json::Value::array();
  EXPECT_EQ(review_with(engine).value(), review::Outcome(review::Clean{}));
  EXPECT_TRUE(peer_.reviews().at("s1").findings().empty());
  EXPECT_EQ(peer_.summaries()["s1"]["findings"], json::Value::array());
  // "No date" was reported before, but the comparison is with the latest report, which was empty.
  reply["findings"] = json::Value::array({{{"id", "a"}, {"claim", "No date"}, {"evidence", "x"}}});
  EXPECT_EQ(review_with(engine).value(), review::Outcome(review::New{{"a"}}));
  expect_replays();
}

TEST_F(PeerRunTest, AFailedCopyFailsTheStartedTask) {
  // The copy's place is taken by a folder between the start of the task and the write.
  before_copy = [](const char* folder) { fs::create_directory(fs::path(folder) / "artifact.md"); };
  std::int64_t mark = last_id(studio_);
  auto pending = peer_.begin_review(studio_, "s1", "reviewer", kNow);
  // Cleared before the assertion, because a failing ASSERT leaves the test at once and the hook
  // would stay set for later tests.
  before_copy = nullptr;
  ASSERT_FALSE(pending.has_value());
  // The sentence names the operation and the file.
  EXPECT_TRUE(pending.error().starts_with("cannot write " + (root() / "tasks").string())) << pending.error();
  // Error 21 is EISDIR on Linux. The path between the two checked ends holds the task's own
  // folder.
  EXPECT_TRUE(pending.error().ends_with("/artifact.md: Is a directory (os error 21)")) << pending.error();
  // There is no worker.timing either, since the engine was never reached.
  EXPECT_EQ(kinds(studio_, mark), (std::vector<std::string>{"worker.dispatched", "worker.failed"}))
      << "no usage is recorded";
  EXPECT_EQ(payloads(studio_, "worker.failed", mark).at(0)["reason"], pending.error());
  EXPECT_EQ(studio_.recover(kNow).value(), std::vector<std::string>{}) << "no task is left running";

  // The same holds for the owner's revision.
  reviewed({{"F1", "The rise is 5%", "4%"}});
  ASSERT_TRUE(peer_.decide(studio_, "s1", "F1", review::Accept{}, kNow).has_value());
  before_copy = [](const char* folder) { fs::create_directory(fs::path(folder) / "artifact.md"); };
  ScriptedEngine owner;
  mark = last_id(studio_);
  auto revised = peer_.revise(studio_, owner, "s1", "writer", head(), kNow);
  before_copy = nullptr;
  ASSERT_FALSE(revised.has_value());
  EXPECT_TRUE(revised.error().starts_with("cannot write " + (root() / "tasks").string())) << revised.error();
  EXPECT_TRUE(revised.error().ends_with("/artifact.md: Is a directory (os error 21)")) << revised.error();
  // The copy comes before the engine call, so a failed copy leaves the owner's engine unused.
  EXPECT_TRUE(owner.calls.empty());
  EXPECT_EQ(kinds(studio_, mark), (std::vector<std::string>{"worker.dispatched", "worker.failed"}));
  EXPECT_EQ(payloads(studio_, "worker.failed", mark).at(0)["reason"], revised.error());
  EXPECT_EQ(studio_.recover(kNow).value(), std::vector<std::string>{});
  expect_replays();
}

}  // namespace
}  // namespace noxel_core::peer
