/*
 * Checks the log's text helpers with tables of inputs and exact outputs, then whole logs built
 * from projects that the fixture sets up on disk. The project tests record runs and journal events
 * with small Unix times, build the log and compare exact sections cut out by `log_section`. Since
 * the expected text is spelled out, a change of wording or spacing in the log has to be made here
 * too. Order matters in the setup: a run's returned hash serves as the input of a later run, and
 * that is how a check gets tied to the draft written after it.
 */
#include "review/changelog.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "review/export_test_support.hpp"
#include "sources/roles.hpp"
#include "sources/sources.hpp"
#include "stage/exercise.hpp"
#include "testkit/tempdir.hpp"
#include "util/clock.hpp"

namespace noxel_core::changelog {
namespace {

using exporting::testing::ExportTest;
using exporting::testing::TracedRun;

// The text from the line that starts with `from` up to the one that starts with `to` (or the end).
std::string log_section(const std::string& log, std::string_view from, std::string_view to = {}) {
  const std::size_t start = log.find(from);
  // A missing heading comes back as a text that names it, so a failed comparison shows the cause
  // instead of an empty string.
  if (start == std::string::npos) return "<" + std::string(from) + " missing>";
  // The search starts behind `from`, so an end marker that also occurs earlier in the log does not
  // cut the section short.
  const std::size_t end = to.empty() ? std::string::npos : log.find(to, start + from.size());
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string numbered_lines(std::size_t n, std::string_view tag) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(tag) + std::to_string(i) + "\n";
  return out;
}

TEST(ChangelogText, QuoteAndTimeText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  a\r\nb\n\n c  ", "> a\n> b\n> \n>  c"},
      {"one line\n", "> one line"},
      {" \n\t ", ""},
      {"", ""},
  };
  // The first case covers several rules at once: outer white space goes, the carriage return goes,
  // the empty line becomes "> ", and the space before "c" stays because it is inside the text.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;

  EXPECT_EQ(clock::utc_minute(0), "1970-01-01 00:00");
  EXPECT_EQ(clock::utc_minute(951'782'400), "2000-02-29 00:00");
  // The time is 09:05:59, so the seconds are dropped and not rounded up.
  EXPECT_EQ(clock::utc_minute(1'741'338'359), "2025-03-07 09:05");
}

TEST(ChangelogText, TaskNumbers) {
  struct Case {
    std::string_view task;
    std::uint64_t number;
  } cases[] = {{"t12", 12},         {"t9", 9},   {"t12b", 0}, {"a-1-2", 0}, {"task", 0},
               {"t18446744073709551615", 18446744073709551615ULL}, {"t18446744073709551616", 0}, {"", 0}};
  // The last two long numbers are the largest 64-bit value and the one after it, which no longer
  // fits and gives 0. In "a-1-2" reading starts at the 1 and stops at the second dash, so it gives
  // 0 as well.
  for (const auto& c : cases) EXPECT_EQ(task_number(c.task), c.number) << c.task;
}

TEST(ChangelogText, ChangeTextTable) {
  const std::string same = "The text is the same as the version before.";
  // One line over the limit of 1500, which takes the path without the table. Its equal case also
  // lacks the final line feed, so it shows that lines are compared there and not bytes.
  const std::string big = numbered_lines(1501, "line ");
  struct Case {
    std::string name, earlier, later, out;
  } cases[] = {
      {"identical", "a\nb\n", "a\nb\n", same},
      {"carriage returns and final line feed only", "a\r\nb\r\n", "a\nb", same},
      {"both empty", "", "", same},
      {"one removed and one added", "a\nb\nc", "a\nc\nd", "1 line added, 1 line removed.\n\n````diff\n- b\n+ d\n````"},
      {"from nothing", "", "x\ny\n", "2 lines added, 0 lines removed.\n\n````diff\n+ x\n+ y\n````"},
      {"to nothing", "x\n", "", "0 lines added, 1 line removed.\n\n````diff\n- x\n````"},
      {"a tie writes the removal first", "a", "b", "1 line added, 1 line removed.\n\n````diff\n- a\n+ b\n````"},
      {"over the line limit, equal", big, big.substr(0, big.size() - 1), same},
      {"over the line limit, changed", big, big + "one more\n",
       "The text changed. It is too long to compare line by line here."},
  };
  for (const auto& c : cases) EXPECT_EQ(change_text(c.earlier, c.later), c.out) << c.name;

  // At the limit the lines are still compared one by one.
  const std::string limit = numbered_lines(1500, "line ");
  std::string changed = limit;
  changed.replace(changed.find("line 700\n"), 9, "row 700\n");
  EXPECT_EQ(change_text(limit, changed),
            "1 line added, 1 line removed.\n\n````diff\n- line 700\n+ row 700\n````");

  // 90 written lines: the first 80 and a count of the rest, inside the block.
  const std::string many = change_text(numbered_lines(45, "old "), numbered_lines(45, "new "));
  EXPECT_TRUE(many.starts_with("45 lines added, 45 lines removed.\n\n````diff\n- old 0\n")) << many;
  EXPECT_NE(many.find("\n- old 44\n+ new 0\n"), std::string::npos) << many;
  EXPECT_TRUE(many.ends_with("\n+ new 34\n... 10 more changed lines\n````"))
      << many;
}

// Adds a shortcut that builds the log and records a failed build as a test failure.
class ChangelogTest : public ExportTest {
 protected:
  // The default time is the one that `QuoteAndTimeText` shows as 2025-03-07 09:05, the minute in
  // the log's first paragraph.
  std::string log(const flow::Studio& studio, std::uint64_t now = 1'741'338'359) {
    auto built = build(studio, now);
    EXPECT_TRUE(built.has_value()) << built.error();
    // After a failed build the test goes on with an empty log, so the later expectations fail too
    // instead of reading a value that is not there.
    return built.value_or("");
  }
};

TEST_F(ChangelogTest, FreshProjectHasTheEmptyStateSentences) {
  flow::Studio studio = with_plan();
  // Compares the whole log, so it also proves that the rules and the file list leave no trace when
  // there are none. The approval is the one event reported and stands at time 0.
  EXPECT_EQ(log(studio),
            "# Decision log\n\nBuilt 2025-03-07 09:05 UTC from this project's own records: the journal, what each run "
            "was given, and every stored version of each result. No model wrote this log.\n\n"
            "**Brief.** The quarterly update.\n\n"
            "**Team.**\n\n"
            "- Draft: writer writes, no completed result; this does not rule out a failed attempt\n"
            "- Check: reviewer checks, no completed result; this does not rule out a failed attempt\n"
            "- Finish: writer writes, no completed result; this does not rule out a failed attempt\n\n"
            "## Part 1. What the checkers said and what changed after\n\n"
            "No checking step has run yet, and no second opinion has been asked for.\n\n"
            "## Part 2. What I decided or changed, and what it did to the work\n\n"
            "- 1970-01-01 00:00 UTC. Approved the plan (by Ada).\n"
            "\n### What each run was given from me, and what changed\n\n"
            "No completed result has an instruction trace to compare yet. Failed or interrupted attempts may still have "
            "received instructions.\n\n"
            "## Part 3. Every version of every result\n\nNo step has produced a result yet.\n");

}

TEST_F(ChangelogTest, ChecksRunsAndVersions) {
  // The returned hash is what the later runs name as their input, and its first 8 characters are
  // what the log prints.
  const std::string draft1 = run({"t1", "draft", 1000, "a\nb\nc\n", {{"n1", "draft", "Use plain words", 1}}});
  // This input points at a draft, but a writing step gets no entry in Part 1, so it is not
  // mentioned there. The outer spaces of the text must be gone in the quote.
  const std::string check1 = run({"t2", "check", 2000, "  The draft misses the totals.  ", {}, "",
                                  {{"earlier", "draft", "Draft", "", draft1}}, "gpt-6-luna"});
  // Differs from the first draft in four ways that the log must tell: one line out and one in, a
  // second note, rules where there were none, and the check's result as input. Note n1 is in both
  // runs and must not be reported again.
  run({"t3", "draft", 3000, "a\nc\nd\n",
       {{"n1", "draft", "Use plain words", 1}, {"n2", "draft", "Add the totals\nfor each region", 2}}, "Be brief",
       {{"later", "check", "Check", "", check1}}});
  // Two runs with the same text share one hash and one stored file, yet remain two versions.
  // Neither has notes or rules, so the first is skipped in the list of instructions and the second
  // is shown.
  run({"t4", "finish", 4000, "Done"});
  run({"t5", "finish", 5000, "Done"});
  // A run whose result no longer stands in the artifact list is left out everywhere.
  trace::Trace gone{"t6", "finish", "R3", "claude-sonnet-5-5", "medium", 6000, "", std::string(64, 'f'), {}, {}, "", {}, {}};
  // No artifact entry has this hash, so the join drops the run even though its trace loads.
  ASSERT_TRUE(trace::record(root(), gone));
  flow::Studio studio = with_plan();
  const std::string text = log(studio);
  const std::string d1 = draft1.substr(0, 8);
  const std::string c1 = check1.substr(0, 8);
  const std::string diff = "1 line added, 1 line removed.\n\n````diff\n- b\n+ d\n````";

  EXPECT_NE(text.find("- Draft: writer writes, claude-sonnet-5-5 (R3)\n- Check: reviewer checks, gpt-6-luna (R5)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(log_section(text, "## Part 1.", "## Part 2."),
            "## Part 1. What the checkers said and what changed after\n\n"
            "### Check (check) on 1970-01-01 00:33 UTC, gpt-6-luna (" + c1 + ")\n\n> The draft misses the totals.\n\n"
            "Then Draft (draft) was written on 1970-01-01 00:50 UTC by claude-sonnet-5-5 (version 2 of that step). "
            "Compared with the version before it: " + diff + "\n\n");
  // The line feed inside the second note has to become a space, because notes are quoted within a
  // sentence. Finish starts at version 2 here but keeps its number.
  EXPECT_EQ(log_section(text, "\n### What each run", "## Part 3."),
            "\n### What each run was given from me, and what changed\n\n"
            "**Draft (draft), version 1**, 1970-01-01 00:16 UTC, claude-sonnet-5-5 (" + d1 + "). My instructions that "
            "were new to this run: \"Use plain words\". First version.\n\n"
            "**Draft (draft), version 2**, 1970-01-01 00:50 UTC, claude-sonnet-5-5 (" + hash::sha256_hex("a\nc\nd\n").substr(0, 8) +
            "). My instructions that were new to this run: \"Add the totals for each region\". The rules for the "
            "exercise were different from the run before. Change from version 1: " + diff + "\n\n"
            "**Finish (finish), version 2**, 1970-01-01 01:23 UTC, claude-sonnet-5-5 (" + hash::sha256_hex("Done").substr(0, 8) +
            "). Change from version 1: The text is the same as the version before.\n\n");
  const std::string f = hash::sha256_hex("Done").substr(0, 8);
  EXPECT_NE(text.find("**Finish (finish)**\n\n- Version 1: 1970-01-01 01:06 UTC, claude-sonnet-5-5 (" + f +
                      "), file `finish-" + f + ".md`\n- Version 2: 1970-01-01 01:23 UTC, claude-sonnet-5-5 (" + f +
                      "), file `finish-" + f + ".md`, identical to the version before\n\n"),
            std::string::npos)
      << text;
  // 6000 seconds is 01:40, a time that no other run in this test has.
  EXPECT_EQ(text.find("01:40"), std::string::npos) << "the run without a standing result is listed";
}

TEST_F(ChangelogTest, CheckTextIsCutAfter1800Characters) {
  std::string whole;
  // Two bytes a character, so a cut that counted bytes would show half the text.
  for (int i = 0; i < 1800; ++i) whole += "\xC3\xA9";  // 1800 characters, 3600 bytes
  // The line feeds around the text bring it to 1802 characters; trimmed it is exactly at the limit
  // and must stay whole.
  run({"t1", "check", 100, "\n" + whole + "\n", {}, "", {}, "gpt-6-luna"});
  // One character over: the "e" is cut off and the notice takes its place on a quote line of its
  // own.
  run({"t2", "check", 200, whole + "e", {}, "", {}, "gpt-6-luna"});
  flow::Studio studio = with_plan();
  const std::string text = log(studio);
  EXPECT_NE(text.find("\n\n> " + whole + "\n\nNo later step"), std::string::npos);
  EXPECT_NE(text.find("\n\n> " + whole + "\n> ... (the full text is in the stored result)\n\nNo later step"),
            std::string::npos);
}

TEST_F(ChangelogTest, PersonsChangesAndSecondOpinions) {
  // With false the expected Part 2 has no approval line, unlike the log of the fresh project.
  flow::Studio studio = with_plan(exporting::testing::export_plan(), false);
  // Goes to the stored rules that the opening part prints. The `exercise.rules` event below is
  // read from the journal alone, so the log shows these rules and still reports a clearing.
  ASSERT_TRUE(exercise::set(root(), "Cite every number.", 60));
  // An empty stage stands for every step, and an empty text brings the sentence about notes that
  // were not recorded.
  append(studio, "note.added", {{"id", "n1"}, {"stage", ""}, {"text", ""}}, 60);
  append(studio, "note.added", {{"id", "n2"}, {"stage", "draft"}, {"text", "Line one\nLine two"}}, 120);
  append(studio, "note.removed", {{"id", "n1"}}, 180);
  append(studio, "exercise.rules", {{"text", ""}}, 240);
  // The summary is a list here, so its two strings become two lines, the second one indented.
  append(studio, "coordinator.applied", {{"summary", {"Add a step", "Drop the deck"}}, {"id", "p1"}}, 300);
  append(studio, "review.received", {{"name", "draft"}, {"reviewer", "reviewer"}, {"report", {{"findings", json::Value::array()}}}}, 360);
  // The second finding has a number as its id and no other members; it must still appear, with
  // blanks.
  append(studio, "review.received",
         json::Value::parse(R"({"name": "draft", "reviewer": "risk", "report": {"findings": [
           {"id": "f1", "claim": "Totals missing", "evidence": "line 3"}, {"id": 7}]}})"),
         420);
  append(studio, "review.decided", {{"finding", "f1"}, {"name", "draft"}, {"decision", "reject"}, {"reason", "Out of scope"}}, 480);
  // An empty reason leaves out the brackets. 480 and 490 seconds both fall in minute 00:08.
  append(studio, "review.decided", {{"finding", "f2"}, {"name", "draft"}, {"decision", "accept"}, {"reason", ""}}, 490);
  const std::string text = log(studio);

  EXPECT_NE(text.find("**Rules for this exercise** (set 1970-01-01 00:01 UTC):\n\n> Cite every number.\n\n"),
            std::string::npos);
  EXPECT_EQ(log_section(text, "## Part 1.", "## Part 2."),
            "## Part 1. What the checkers said and what changed after\n\n"
            "### Second opinion on draft on 1970-01-01 00:06 UTC, by reviewer\n\nNo problems found.\n\n"
            "### Second opinion on draft on 1970-01-01 00:07 UTC, by risk\n\n"
            "- [f1] Totals missing (evidence: line 3)\n- []  (evidence: )\n\n"
            "Decision on finding f1 of draft on 1970-01-01 00:08 UTC: **reject** (Out of scope).\n\n"
            "Decision on finding f2 of draft on 1970-01-01 00:08 UTC: **accept**.\n\n");
  // The lines that look empty hold two spaces, since the indent follows each line feed within an
  // entry, including the one before an empty line.
  EXPECT_EQ(log_section(text, "## Part 2.", "\n### What each run"),
            "## Part 2. What I decided or changed, and what it did to the work\n\n"
            "- 1970-01-01 00:01 UTC. Gave an instruction to every step (note n1):\n  \n  > (the text was not recorded; "
            "this note was made before notes were journaled)\n"
            "- 1970-01-01 00:02 UTC. Gave an instruction to Draft (draft) (note n2):\n  \n  > Line one\n  > Line two\n"
            "- 1970-01-01 00:03 UTC. Removed note n1.\n"
            "- 1970-01-01 00:04 UTC. Cleared the rules for this exercise.\n"
            "- 1970-01-01 00:05 UTC. Applied a change the coordinator proposed: Add a step\n  Drop the deck\n");
}

TEST_F(ChangelogTest, DecisionLinesAloneKeepTheEmptyNoteAndUnplannedStepsHaveBareLabels) {
  run({"t1", "check", 100, "Looks fine.", {}, "", {}, "gpt-6-luna"});
  // Opened without a plan: there is no team list, no role by which to recognise a check, and no
  // title for a label.
  flow::Studio studio = open();
  // Has no `reason` member at all, which must read the same as an empty one.
  append(studio, "review.decided", {{"finding", "f1"}, {"name", "check"}, {"decision", "accept"}}, 5);
  const std::string text = log(studio);
  EXPECT_EQ(text.find("**Team.**"), std::string::npos);
  EXPECT_EQ(text.find("### check on"), std::string::npos) << "checks are listed only against a plan";
  // The decision comes first and the sentence about missing checks after it, since a decision does
  // not count as an opinion.
  EXPECT_NE(text.find("**accept**.\n\nNo checking step has run yet, and no second opinion has been asked for.\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("**check**\n\n- Version 1:"), std::string::npos) << text;
}

TEST_F(ChangelogTest, RunOrderAndUnreadableResults) {
  // Recorded out of order on purpose. Time decides first, so t12b at 50 leads; at 100 the task
  // numbers are 0 for tx, then 9, then 10. Byte order of the names would put t10 first.
  run({"t10", "draft", 100, "ten"});
  run({"t9", "draft", 100, "nine"});
  run({"tx", "draft", 100, "no digits"});
  run({"t12b", "draft", 50, "odd task"});
  // An entry that names a file outside the artifacts folder: the run stands, its text is empty.
  testkit::write_file(temp() / "outside.md", "outside text");
  const std::string outside = std::string(64, 'a');
  // Listed by hand with the same hash as the trace below, as the join needs both step name and
  // hash to agree.
  list_artifact(json::Value{{"file", "../../outside.md"}, {"name", "finish"}, {"sha256", outside}});
  ASSERT_TRUE(trace::record(root(), trace::Trace{"t20", "finish", "R3", "m", "", 10, "", outside, {}, {}, "", {}, {}}));
  flow::Studio studio = open();
  auto project = workspace::Project::open(root());
  auto runs = runs_by_step(studio, project->artifacts().value());
  ASSERT_TRUE(runs.has_value()) << runs.error();
  std::vector<std::string> order;
  for (const auto& r : runs->at("draft")) order.push_back(r.trace.task + "=" + r.text);
  EXPECT_EQ(order, (std::vector<std::string>{"t12b=odd task", "tx=no digits", "t9=nine", "t10=ten"}));
  // Stops the test here when the run is missing, because the next lines read element 0.
  ASSERT_EQ(runs->at("finish").size(), 1u);
  EXPECT_EQ(runs->at("finish")[0].text, "");
  EXPECT_EQ(runs->at("finish")[0].file, "../../outside.md");

  // A trace file whose name is not a task name fails the whole log.
  testkit::write_file(root() / "trace" / "bad name.json", "{}");
  auto failed = build(studio, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "\"bad name\" is not a task name");
}

TEST_F(ChangelogTest, FilesGivenWithTheirRoles) {
  auto store = sources::SourceStore::open(root());
  ASSERT_TRUE(store);
  // Keeps no recorded role, so the log has to fall back on the suggested one.
  auto first = store->import_with("figures.txt", "Revenue rose by four percent.", {}, "");
  auto second = store->import_with("style.txt", "Write short sentences.", {}, "");
  ASSERT_TRUE(first && second);
  auto recorded = roles::Roles::open(root());
  ASSERT_TRUE(recorded);
  // Recorded for the second file alone, which puts both sources of a role into one list.
  ASSERT_TRUE(recorded->set(second->id, roles::Role::Template));
  flow::Studio studio = with_plan();
  const std::string text = log(studio);
  // Asks `suggest` for the first role instead of naming it, so the test holds whatever the
  // suggestion is. The heading right after the list shows that nothing else was added.
  EXPECT_NE(text.find(fmt::format("**Files given.**\n\n- figures.txt ({})\n- style.txt (template)\n\n## Part 1.",
                                  roles::name(roles::suggest(*first)))),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace noxel_core::changelog
