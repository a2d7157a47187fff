/*
 * Checks the report from its smallest piece to the finished folder: the fenced block, the
 * shortening for print, the sections built from a journal, the refusals of the checked text, and
 * the export with and without a PDF. The block and print tests work on plain values and strings;
 * the others open a studio through the shared fixture and append events to its journal. Time is
 * passed in as a fixed number, so exact text and folder names can be compared. Small shell scripts
 * take Typst's place except in the last test.
 */
#include "review/run_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "review/changelog.hpp"
#include "review/export_test_support.hpp"
#include "textsafety/secrets.hpp"
#include "testkit/shipped_program.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::run_report {
namespace {

using exporting::testing::ExportTest;
using exporting::testing::key_shaped;

// This is 09:05:59 UTC on 7 March 2025. The reports show 09:05, so the minute is cut off, not
// rounded.
constexpr std::uint64_t kReportNow = 1'741'338'359;

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: a fence of four backticks
  // holds two matches of three.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every name inside a folder, recursively, as paths relative to it.
std::set<std::string> report_listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(entry.path(), folder).string());
  return names;
}

// Runs of none and of 2 backticks keep the fence at three, a run of 3 gives four and a run of 5
// gives six. The empty list and object stay on one line between their fences.
TEST(RunReportBlock, FenceIsLongerThanAnyBacktickRunInside) {
  struct Case {
    json::Value value;
    std::string out;
  } cases[] = {
      {"plain", "```json\n\"plain\"\n```\n\n"},
      {"a``b", "```json\n\"a``b\"\n```\n\n"},
      {"a```b", "````json\n\"a```b\"\n````\n\n"},
      {json::Value{{"k", "`````"}}, "``````json\n{\n  \"k\": \"`````\"\n}\n``````\n\n"},
      {json::Value::array(), "```json\n[]\n```\n\n"},
      {json::Value::object(), "```json\n{}\n```\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(block(c.value), c.out) << c.out;
}

class RunReportTest : public ExportTest {
 protected:
  std::string report(const flow::Studio& studio) {
    auto built = build(studio, kReportNow);
    // An expectation rather than an assertion, since this function returns a value: a failed build
    // is recorded and the test goes on with an empty text.
    EXPECT_TRUE(built.has_value()) << built.error();
    return built.value_or("");
  }
};

TEST(RunReportPrinted, ALongSectionKeepsItsEndsAndSaysWhatItLeavesOut) {
  std::string list;
  for (int i = 0; i < 1000; ++i) list += fmt::format("  {{\"event\": {}}},\n", i);
  const std::string text = "# Run report\n\nBuilt now.\n\n## Short\n\nOne line.\n\n## Long\n\n```json\n[\n" + list +
                           "]\n```\n\n## After\n\nThe end.\n";
  // A report whose sections are short enough is printed as it stands.
  const std::string short_text = "# Run report\n\n## Short\n\n```json\n[]\n```\n\nNo newline";
  // The missing line feed at the end matters here: the text is split and joined again, and must
  // not gain one.
  EXPECT_EQ(printed(short_text), short_text);

  const std::string out = printed(text);
  const std::size_t half = kPrintedSectionLines / 2;
  EXPECT_TRUE(out.starts_with("# Run report\n\nBuilt now.\n\n## Short\n\nOne line.\n\n## Long\n\n```json\n[\n"));
  EXPECT_TRUE(out.ends_with("  {\"event\": 999},\n]\n```\n\n## After\n\nThe end.\n"));
  // The first half of the section, the fence closed, the line, the fence opened, the last half.
  const std::string seam = fmt::format("  {{\"event\": {}}},\n```\n\n", half - 5) +
                           fmt::format("This PDF leaves out {} lines here; Run report.md holds the whole report.\n\n",
                                       1007 - 2 * half) +
                           fmt::format("```json\n  {{\"event\": {}}},\n", 1003 - half);
  EXPECT_NE(out.find(seam), std::string::npos) << out.substr(out.find("This PDF") - 40, 200);
  EXPECT_EQ(occurrences(out, "This PDF leaves out"), 1u);
  // The cut section has its 400 lines and 5 more at the seam: the closing fence, a blank, the
  // sentence, a blank and the new opening. The other sections add 4, 4 and 3, which makes 416
  // against a limit of 420.
  EXPECT_LT(occurrences(out, "\n"), 2 * half + 20);
  // Four fences are expected: the original pair and the two set at the seam. An odd count would
  // mean that a block stayed open.
  EXPECT_EQ(occurrences(out, "```") % 2, 0u) << "every block closed";
}

TEST_F(RunReportTest, SectionsAndEventLists) {
  flow::Studio studio = open();
  ASSERT_TRUE(studio.set_plan(exporting::testing::export_plan(), 10));
  ASSERT_TRUE(studio.set_policy(studio.policy().value(), 11));
  ASSERT_TRUE(studio.approve("Ada", 12));
  // A second approval, so that the head of the report shows whether the last one is taken: it must
  // name Bo and time 13, not Ada and 12.
  ASSERT_TRUE(studio.approve("Bo", 13));
  auto dispatched = studio.dispatch("draft", 14);
  ASSERT_TRUE(dispatched) << dispatched.error();
  ASSERT_TRUE(studio.fail(dispatched->task, "the model was busy", {}, 15));
  // A kind that lacks the dot, to tell a match on the prefix "policy." from one on the bare word.
  append(studio, "policy", {{"note", "not a policy event"}}, 16);
  append(studio, "code.applied", {{"file", "main.py"}}, 17);
  const std::string text = report(studio);

  EXPECT_TRUE(text.starts_with("# Run report\n\nBuilt 2025-03-07 09:05 UTC from local records. No model generated this "
                               "report. Missing historical data is unknown.\n\n## Approved plan and hash\n\n```json\n{\n"
                               "  \"approved_by\": \"Bo\",\n  \"at\": 13,\n  \"current_gate\": \"Allowed\",\n"))
      << text;
  EXPECT_EQ(text.find("Historical approval predates"), std::string::npos);
  EXPECT_NE(text.find("  \"current_scope\": \"" + studio.approval_hash().value() + "\",\n"), std::string::npos);
  // Both approvals and the policy change are listed; the kind "policy" without the dot is not.
  const std::string approvals = text.substr(text.find("## Approvals and triggers"));
  EXPECT_EQ(occurrences(approvals.substr(0, approvals.find("## Execution")), "\"kind\": \"plan.approved\""), 2u);
  EXPECT_EQ(occurrences(text, "\"kind\": \"policy.set\""), 1u);
  EXPECT_EQ(occurrences(text, "\"kind\": \"policy\""), 0u);
  // A dispatch is in the execution list with its time and id, and in the version list without them.
  EXPECT_EQ(occurrences(text, "\"kind\": \"worker.dispatched\""), 2u);
  EXPECT_NE(text.find("\"event\": "), std::string::npos);
  const std::string versions = text.substr(text.find("\"version_history\""));
  // The list is a member of the artifacts object, one level in, so its items stand at four spaces
  // and their members at six. The item starts with its kind, as time and id are left out.
  EXPECT_TRUE(versions.starts_with("\"version_history\": [\n    {\n      \"kind\": \"worker.dispatched\",\n      \"record\""))
      << versions;
  EXPECT_NE(text.find("### Code diff history\n\n```json\n[\n  {\n    \"kind\": \"code.applied\""), std::string::npos);
  // The log brings its own first-level heading and build line, so the title stands twice; both
  // parts are built with the same time.
  EXPECT_NE(text.find("## Decision log\n\n# Decision log\n\nBuilt 2025-03-07 09:05 UTC"), std::string::npos);
  EXPECT_NE(text.find("## Three-meter cost summary\n\n- API dollars: unknown\n- Plan-window %: unknown\n- Tokens: "),
            std::string::npos)
      << text;
  // No usage event was appended, so the last block is an empty list and the report ends with it.
  EXPECT_TRUE(text.ends_with("No rows means unknown, not zero. Token-only routes do not promise a dollar cap.\n\n```json\n"
                             "[]\n```\n\n"))
      << text.substr(text.size() - 300);
}

// The event lists are the pretty JSON of their records in fenced blocks, whatever the payloads hold.
TEST_F(RunReportTest, EventListsAreTheBlocksOfTheirRecords) {
  flow::Studio studio = with_plan();
  const std::string sha = store_result("draft", "# Draft\n");
  // A payload that is hard to write: four backticks in a row, letters outside ASCII, a quote, a
  // backslash and a tab, mixed list items, and empty containers below the top level. The lists
  // written by hand must treat these as the JSON writer does.
  const json::Value odd = {{"task", "t9"},
                           {"stage", "draft"},
                           {"note", "fenced ````json inside"},
                           {"words", "Grüße ✓ \"quoted\" back\\slash\ttab"},
                           {"nested", {{"list", json::Value::array({1, -2, 12.5, nullptr, true, json::Value::object()})},
                                       {"none", json::Value::array()}}}};
  append(studio, "worker.dispatched", odd, 20);
  append(studio, "worker.finished", {{"task", "t9"}}, 21);
  append(studio, "decision.resolved", {{"decision", "accept"}, {"finding", "f1"}}, 22);
  append(studio, "artifact.registered", {{"name", "draft"}, {"owner", "writer"}, {"sha256", sha}}, 23);
  append(studio, "code.applied", {{"files", json::Value::array({"main.py", 3})}}, 24);
  append(studio, "usage", {{"detail", "anthropic"}, {"meter", "tokens"}, {"status", "reported"}, {"step", "t9"},
                           {"value", 1234.0}}, 25);
  append(studio, "usage", {{"detail", "api"}, {"meter", "api_dollars"}, {"status", "unknown"}, {"step", "t9"}, {"value", nullptr}}, 26);
  ASSERT_TRUE(studio.catch_up());
  const auto events = studio.journal().events_since(0).value();
  const std::string text = report(studio);

  // Builds the expected list as a JSON value, by a way that does not share the list code of the
  // report. `block` then sets the whole value, so a wrong indentation, comma or key order in the
  // report shows as a missing match.
  auto records = [&](auto take, bool at, bool id) {
    json::Value list = json::Value::array();
    for (const auto& e : events) {
      if (!take(std::string_view(e.kind))) continue;
      json::Value r = {{"kind", e.kind}, {"record", e.payload}};
      if (at) r["at"] = e.at;
      if (id) r["event"] = e.id;
      list.push_back(std::move(r));
    }
    return list;
  };
  const json::Value attempts = records(
      [](std::string_view k) { return k == "worker.dispatched" || k == "worker.finished" || k == "worker.failed"; },
      true, true);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_NE(text.find(block(attempts)), std::string::npos) << text;
  // The payload holds a run of four backticks, so the block around it needs five.
  EXPECT_TRUE(block(attempts).starts_with("`````json\n"));
  EXPECT_NE(text.find(block(records([](std::string_view k) { return k == "decision.resolved"; }, true, false))),
            std::string::npos);
  // The artifacts are read again from the project on disk, and the three members are set as one
  // value, which checks the depths that the report writes by hand for this object.
  json::Value stored = {
      {"artifacts", json::Value(workspace::Project::open(root())->artifacts().value())},
      {"missing_base", "unknown for initial artifacts or historical records without an exact base"},
      {"version_history",
       records([](std::string_view k) { return k == "artifact.registered" || k == "artifact.changed" ||
                                               k == "worker.dispatched"; },
               false, false)}};
  EXPECT_NE(text.find("## Artifacts and base hashes\n\n" + block(stored)), std::string::npos);
  EXPECT_NE(text.find("### Code diff history\n\n" + block(records([](std::string_view k) { return k.starts_with("code."); },
                                                                    false, false))),
            std::string::npos);
  json::Value usage = json::Value::array();
  for (const auto& e : events)
    if (e.kind == "usage") usage.push_back(e.payload);
  EXPECT_TRUE(text.ends_with(block(usage))) << text.substr(text.size() - 300);

  // The parts of the checked report: the decision log it holds and its scanner findings.
  const stored_results::StoredResults results(studio.project());
  auto parts = checked_parts(studio, events, kReportNow, results);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->text, text);
  // Here the changelog is built without the shared stored results; it must come out the same as
  // the log made with them.
  EXPECT_EQ(parts->decision_log, changelog::build(studio, events, kReportNow).value());
  EXPECT_NE(text.find("## Decision log\n\n" + parts->decision_log + "\n## Artifacts"), std::string::npos);
  EXPECT_EQ(parts->findings, secrets::scan(text));
}

TEST_F(RunReportTest, UnapprovedHistoricalAndMissingPlans) {
  {
    flow::Studio bare = open();
    // A studio that has no plan gives an error and no report, where a plan without approval,
    // tested next, gives a report that says so.
    auto none = build(bare, kReportNow);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "there is no plan");
  }
  flow::Studio studio = with_plan(exporting::testing::export_plan(), false);
  std::string text = report(studio);
  EXPECT_NE(text.find("## Approved plan and hash\n\nNo approved plan.\n\n## Policy matrix in force\n\n```json\n{\n"
                      "  \"approved_policy\": null,\n"),
            std::string::npos)
      << text;

  // An approval record without a `plan` member, and with a hash that is not computed from the
  // plan. The report must show a null plan and say why, instead of putting today's plan in its
  // place.
  append(studio, "plan.approved", {{"by", "Old"}, {"hash", "abc"}}, 20);
  text = report(studio);
  EXPECT_NE(text.find("  \"plan\": null\n}\n```\n\nHistorical approval predates plan snapshots: its exact approved plan "
                      "is unknown.\n\n## Policy matrix in force"),
            std::string::npos)
      << text;
  // The gate comes from the studio as it stands, so it can say PlanChanged right beside an
  // approval record.
  EXPECT_NE(text.find("\"current_gate\": \"PlanChanged\""), std::string::npos);
}

TEST_F(RunReportTest, CheckedRefusals) {
  flow::Studio studio = with_plan();
  set_brief("Send it to anna@example.org when done.");
  // The address is a finding, but a personal one, and those are let through.
  ASSERT_TRUE(checked(studio, kReportNow)) << "personal data does not block";

  set_brief("Use " + key_shaped() + " for the call.");
  EXPECT_EQ(checked(studio, kReportNow).error(), kBlockedText);
  // The key has to leave the brief before the next step: the text is scanned first, so the refusal
  // would be for the text again and the artifact check would not be reached.
  set_brief("The quarterly update.");

  // This key stands in the stored file and not in the report's text, so the refusal must come from
  // reading the artifact itself.
  store_result("draft", "Call it with " + key_shaped() + "\n");
  EXPECT_EQ(checked(studio, kReportNow).error(), kBlockedArtifact);
}

TEST_F(RunReportTest, CheckedReadsArtifactsThroughTheReader) {
  flow::Studio studio = with_plan();
  // A file outside the project, so that the error for the path leading upwards speaks of the
  // artifacts folder and not of a missing file.
  testkit::write_file(temp() / "outside.md", "outside");
  struct Case {
    json::Value entry;
    std::string error;
  } cases[] = {
      {{{"file", 5}, {"name", "draft"}}, "Invalid artifact record"},
      {{{"name", "draft"}}, "Invalid artifact record"},
      {{{"file", "gone.md"}, {"name", "draft"}}, "gone.md: No such file or directory (os error 2)"},
      {{{"file", "../../outside.md"}, {"name", "draft"}}, "../../outside.md: not a file of the artifacts folder"},
  };
  for (const auto& c : cases) {
    // The list is replaced by a single entry for each case. The studio stays open throughout,
    // since `checked` makes a new reader of stored results on each call.
    ASSERT_TRUE(workspace::write_json(root() / "artifacts.json", json::Value::array({c.entry})));
    auto refused = checked(studio, kReportNow);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST_F(RunReportTest, ExportWithoutTypstAndTwice) {
  flow::Studio studio = with_plan();
  const fs::path exports = temp() / "exports";
  const fs::path destination = exports / "run-report-1";

  // A staging folder left at the path this export uses, as a link to an outside folder.
  fs::create_directories(temp() / "outside");
  testkit::write_file(temp() / "outside" / "stray.txt", "stray");
  fs::create_directories(exports);
  // The name must be put together exactly as `stage_report` does it, from the process id and the
  // time, or the export would not meet the link.
  fs::create_directory_symlink(temp() / "outside", exports / fmt::format(".run-report-{}-{}", ::getpid(), kReportNow));

  auto answer = export_report(studio, destination, std::nullopt, kReportNow);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Value{{"folder", destination.string()},
                                  {"markdown", (destination / "Run report.md").string()},
                                  {"note", {"PDF was not made: Typst is unavailable"}},
                                  {"pdf", nullptr}}));
  EXPECT_EQ(report_listing(destination), (std::set<std::string>{"Run report.md"}));
  EXPECT_EQ(testkit::read_file(destination / "Run report.md"), checked(studio, kReportNow).value());
  EXPECT_EQ(report_listing(exports), (std::set<std::string>{"run-report-1", "run-report-1/Run report.md"}));
  // The stray file is still there and nothing was added beside it: the link was removed as a link
  // and its target left alone.
  EXPECT_EQ(report_listing(temp() / "outside"), (std::set<std::string>{"stray.txt"}));

  const std::string first = testkit::read_file(destination / "Run report.md");
  // A minute later the staging folder would have a different name, so the refusal can only come
  // from the destination, and the first report must keep its text.
  auto again = export_report(studio, destination, std::nullopt, kReportNow + 60);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlreadyExists);
  EXPECT_EQ(testkit::read_file(destination / "Run report.md"), first);

  // A bare relative name has an empty parent path, so there is no folder to stage in; the export
  // refuses it instead of using the current one.
  auto no_parent = export_report(studio, "run-report-2", std::nullopt, kReportNow);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), kMissingParent);
}

TEST_F(RunReportTest, ALinkedExportsFolderIsRefused) {
  flow::Studio studio = with_plan();
  fs::create_directories(temp() / "outside");
  fs::create_directory_symlink(temp() / "outside", temp() / "exports");
  auto answer = export_report(studio, temp() / "exports" / "run-report-1", std::nullopt, kReportNow);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (temp() / "exports").string() + " is a symbolic link");
  // The error alone would not show that nothing was written through the link before the refusal;
  // the empty folder does.
  EXPECT_TRUE(fs::is_empty(temp() / "outside"));
}

TEST_F(RunReportTest, ExportWithAStandInTypst) {
  flow::Studio studio = with_plan();
  auto fake = [&](const std::string& name, const std::string& body) {
    const fs::path path = temp() / name;
    testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // The script writes to its fifth argument, which must be the output path, so this depends on the
  // order in which the arguments are passed to Typst. The doubled percent sign is for the shell's
  // printf, which prints one.
  const fs::path good = fake("typst-good", "printf '%%PDF-1.7 made' > \"$5\"");
  const fs::path bad = fake("typst-bad", "exit 1");

  const fs::path made = temp() / "exports" / "run-report-1";
  auto with_pdf = export_report(studio, made, good, kReportNow);
  ASSERT_TRUE(with_pdf) << with_pdf.error();
  EXPECT_EQ((*with_pdf)["pdf"], (made / "Run report.pdf").string());
  EXPECT_EQ((*with_pdf)["note"], json::Value::array());
  // The listing also shows that Typst's work folder was removed before the move, since hidden
  // names would be listed too.
  EXPECT_EQ(report_listing(made), (std::set<std::string>{"Run report.md", "Run report.pdf"}));

  const fs::path failed = temp() / "exports" / "run-report-2";
  auto without_pdf = export_report(studio, failed, bad, kReportNow + 1);
  ASSERT_TRUE(without_pdf) << without_pdf.error();
  EXPECT_EQ((*without_pdf)["pdf"], nullptr);
  // The failing script prints nothing, so the note has no message to quote. The export itself
  // still succeeds, with the Markdown file alone.
  EXPECT_EQ((*without_pdf)["note"], json::Value::array({"PDF was not made: typst failed: no message"}));
  EXPECT_EQ(report_listing(failed), (std::set<std::string>{"Run report.md"}));
  // Both exports went through staging folders in this parent, and neither of those is left after
  // the moves.
  EXPECT_EQ(report_listing(temp() / "exports"),
            (std::set<std::string>{"run-report-1", "run-report-1/Run report.md", "run-report-1/Run report.pdf",
                                   "run-report-2", "run-report-2/Run report.md"}));
}

TEST_F(RunReportTest, ExportWithTheRealTypst) {
  auto program = testkit::shipped_program("typst");
  // The program comes with the build setup and may be absent, so its absence skips the test
  // instead of failing it.
  if (!program) GTEST_SKIP() << "Typst is not installed in the build's shell/binaries (run scripts/setup)";
  flow::Studio studio = with_plan();
  const fs::path made = temp() / "exports" / "run-report-1";
  auto answer = export_report(studio, made, program, kReportNow);
  ASSERT_TRUE(answer) << answer.error();
  // An empty list of notes means that Typst accepted the converted text, which the scripts above
  // cannot show because they do not read their input.
  EXPECT_EQ((*answer)["note"], json::Value::array());
  EXPECT_TRUE(testkit::read_file(made / "Run report.pdf").starts_with("%PDF"));
}

}  // namespace
}  // namespace noxel_core::run_report
