// The run ledger: the token budget, starting and ending tasks, recovery and the reports.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flow_test_support.hpp"

namespace noxel_core::flow {
namespace {

namespace fs = std::filesystem;
using testing::LedgerTest;
using testing::two_step_plan;
using testkit::write_file;

using StudioBudget = LedgerTest;
using StudioTasks = LedgerTest;
using StudioReports = LedgerTest;

// Keeps value and status in step: a number becomes a reported entry, and nullopt becomes an
// unknown one, which the budget settles differently. A reported entry with a null value is
// malformed to the ledger, so such an event has to be appended as raw JSON.
meters::Entry tokens(std::string task, std::optional<double> value) {
  return meters::Entry{std::move(task), meters::Meter::Tokens, value,
                       value ? meters::Status::Reported : meters::Status::Unknown, "test"};
}

// Runs SQL on the project's journal through a connection of its own.
void sql(const fs::path& root, const std::string& statement) {
  sqlite3* db = nullptr;
  // A fatal assertion returns from this helper alone, not from the test that called it, so the
  // caller still runs on after a failed open.
  ASSERT_EQ(sqlite3_open((root / "journal.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // The message pointer stays null on success and must not be streamed as a C string, hence the
  // fallback to an empty one. SQLite allocates the message, so it goes back through sqlite3_free,
  // which accepts null.
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The per-task amount may equal the limit but not exceed it: 5000 of 5000 is accepted, while 6000
// and 0 are refused. A raise needs an existing budget and a strictly higher limit, so raising 5000
// to 5000 fails too.
TEST_F(StudioBudget, SettingAndRaising) {
  Studio s = approved();
  EXPECT_EQ(s.raise_token_budget(10).error(), "there is no token budget");
  const std::string per_task = "the per-task amount must be above zero and fit inside the budget";
  EXPECT_EQ(s.set_token_budget(5'000, 6'000).error(), per_task);
  EXPECT_EQ(s.set_token_budget(5'000, 0).error(), per_task);
  // Both refused calls must leave no budget behind, not even one with a corrected amount.
  EXPECT_EQ(s.budget_status(), std::nullopt);
  ASSERT_TRUE(s.set_token_budget(5'000, 5'000).has_value());
  // The figures are, in order, the limit, the tokens spent, the room left for new tasks, the
  // number of tasks settled with unknown usage, and whether the budget is paused.
  EXPECT_EQ(s.budget_status(), (BudgetStatus{5'000, 0, 5'000, 0, false}));
  EXPECT_EQ(s.raise_token_budget(5'000).error(), "the new limit must be above the current 5000");
  ASSERT_TRUE(s.raise_token_budget(8'000).has_value());
  EXPECT_EQ(s.budget_status()->limit, 8'000u);
  const auto all = events(s);
  // Setting journals both amounts, while a raise journals the limit alone. The last two events are
  // therefore the set and the one successful raise; the refused calls in between added none.
  EXPECT_EQ(all[all.size() - 2].payload, json::Value::parse(R"({"limit":5000,"per_task":5000})"));
  EXPECT_EQ(all.back().payload, json::Value::parse(R"({"limit":8000})"));
  EXPECT_EQ(all.back().at, 1'700'000'000);
}

// Follows one budget through its life. A dispatch holds the per-task amount; ending the task
// releases the hold and charges what was used, or the full amount if usage is unknown. Room is the
// limit minus what is spent and what is held, and a new task needs its whole reserve to fit.
TEST_F(StudioBudget, HoldsRefusalsAndSettlements) {
  Studio s = approved();
  ASSERT_TRUE(s.set_token_budget(2'000, 1'000).has_value());
  ASSERT_TRUE(s.approve("Ada", 2).has_value());
  auto t1 = s.dispatch("s1", 3);
  auto t2 = s.dispatch("s2", 3);
  ASSERT_TRUE(t1 && t2);
  // Two holds of 1000 fill the limit of 2000, so the room is 0 although nothing has been spent
  // yet. The refusal must not count as a dispatch.
  EXPECT_EQ(s.dispatch("s1", 3).error(),
            "the token budget has room for 0 and this task reserves 1000. Raise the budget or wait for a running task "
            "to finish");
  EXPECT_EQ(s.dispatched(), 2u);

  const meters::Entry reported = tokens(t1->task, 300);
  ASSERT_TRUE(s.finish_task(t1->task, "stage", std::span(&reported, 1), 4).has_value());
  // The hold of t1 is replaced by its 300 reported tokens while t2 still holds 1000: 2000 - 300 -
  // 1000 leaves 700.
  EXPECT_EQ(s.budget_status(), (BudgetStatus{2'000, 300, 700, 0, false}));
  const meters::Entry unknown = tokens(t2->task, std::nullopt);
  ASSERT_TRUE(s.fail(t2->task, "it broke", std::span(&unknown, 1), 4).has_value());
  // With unknown usage t2 is charged its whole reserve, so spent becomes 300 + 1000. The room
  // stays at 700 because the hold turned into a charge of the same size, and the count of unknown
  // tasks rises to 1.
  EXPECT_EQ(s.budget_status(), (BudgetStatus{2'000, 1'300, 700, 1, false}));

  EXPECT_EQ(s.dispatch("s1", 5).error(),
            "the token budget has room for 700 and this task reserves 1000. Raise the budget or wait for a running "
            "task to finish");
  // 2300 is the smallest limit that admits another task: 2300 - 1300 leaves exactly the 1000 to
  // reserve.
  ASSERT_TRUE(s.raise_token_budget(2'300).has_value());
  ASSERT_TRUE(s.approve("Ada", 5).has_value());  // a raise changes what the approval covers
  auto t3 = s.dispatch("s1", 5);
  ASSERT_TRUE(t3.has_value());
  // The two refused dispatches used up no number, so the third task to start is t3.
  EXPECT_EQ(t3->task, "t3");
  // The fractions show where rounding happens. The sum is 1100.3 and is charged as 1100; rounding
  // each entry first would give 601 + 500 = 1101, and cutting each would give 1099. The dollar
  // entry must not count as tokens.
  const std::vector<meters::Entry> big = {tokens(t3->task, 600.7), tokens(t3->task, 499.6),
                                          meters::Entry{t3->task, meters::Meter::ApiDollars, 0.5,
                                                        meters::Status::Reported, ""}};
  ASSERT_TRUE(s.finish_task(t3->task, "stage", big, 6).has_value());
  // Usage may exceed the reserve and the limit: 1300 + 1100 is 2400 of 2300. The room then stops
  // at 0 instead of going below it, and the budget is paused, which gives the next dispatch a
  // different message from plain lack of room.
  EXPECT_EQ(s.budget_status(), (BudgetStatus{2'300, 2'400, 0, 1, true}));
  EXPECT_EQ(s.dispatch("s1", 7).error(), "the token budget is paused: it is spent. Raise it to continue");

  ASSERT_TRUE(s.raise_token_budget(4'000).has_value());
  ASSERT_TRUE(s.approve("Ada", 8).has_value());
  auto t4 = s.dispatch("s1", 9);
  ASSERT_TRUE(t4.has_value());
  EXPECT_EQ(t4->task, "t4");
  // Abandoning gives the hold back and charges nothing, unlike a failure with unknown usage. The
  // room is 4000 - 2400 = 1600 again and the unknown count stays at 1.
  ASSERT_TRUE(s.abandon(t4->task, "preparation failed", 10).has_value());
  EXPECT_EQ(s.budget_status(), (BudgetStatus{4'000, 2'400, 1'600, 1, false}));
  EXPECT_EQ(events(s).back().payload, json::Value::parse(R"({"reason":"preparation failed","task":"t4"})"));

  // A task that ends with no token entry made no call that could use tokens (a request refused
  // before it was sent): nothing is charged, as the ledger opened afresh counts it.
  auto t5 = s.dispatch("s1", 11);
  ASSERT_TRUE(t5.has_value());
  ASSERT_TRUE(s.fail(t5->task, "refused: too long", {}, 12).has_value());
  EXPECT_EQ(s.budget_status(), (BudgetStatus{4'000, 2'400, 1'600, 1, false}));
  EXPECT_EQ(open().budget_status()->spent, 2'400u);
}

// The journal comes first: a new limit or per-task amount may take effect in memory only once its
// event is stored. Otherwise the running Studio would enforce a budget that is gone after a
// reopen.
TEST_F(StudioBudget, AFailedAppendLeavesTheBudgetAsItWas) {
  Studio s = approved();
  ASSERT_TRUE(s.set_token_budget(5'000, 1'000).has_value());
  // The trigger is stored in the database file, so it also fires for inserts made on the Studio's
  // own connection. It matches just the kinds that begin with "budget.", and its message comes
  // back unchanged as the error of the call.
  sql(root(), "CREATE TRIGGER no_budget BEFORE INSERT ON events WHEN NEW.kind LIKE 'budget.%' "
              "BEGIN SELECT RAISE(ABORT, 'budget events are refused'); END;");
  EXPECT_EQ(s.set_token_budget(9'000, 3'000).error(), "budget events are refused");
  EXPECT_EQ(s.raise_token_budget(7'000).error(), "budget events are refused");
  EXPECT_EQ(s.budget_status(), (BudgetStatus{5'000, 0, 5'000, 0, false}));
  EXPECT_EQ(s.per_task(), 1'000u);
}

// Setting a budget has to work out what was already spent from the journaled usage. That must
// happen before the budget event is appended, or the journal would hold a budget that cannot be
// computed.
TEST_F(StudioBudget, ABudgetThatCannotBeBuiltIsNotJournaled) {
  Studio s = approved();
  // A reported status with a null value contradicts itself. The event is the third in the journal,
  // after the plan and its approval, which is the number the error names.
  append(s, "usage", R"({"meter":"tokens","status":"reported","value":null,"step":"t1","detail":""})");
  EXPECT_EQ(s.set_token_budget(5'000, 1'000).error(), "malformed usage event 3");
  EXPECT_EQ(kinds(s).back(), "usage");
  EXPECT_EQ(s.budget_status(), std::nullopt);
}

// Tasks still running when the Studio goes away count as spent at their full reserve once the
// journal is reopened: two tasks of 1000 make 2000. With a limit of 2000 that pauses the budget;
// with 10000 it leaves 8000.
TEST_F(StudioBudget, RestartWithRunningTasks) {
  struct Case {
    std::uint64_t limit;
    BudgetStatus status;
  };
  for (const Case& c : {Case{2'000, {2'000, 2'000, 0, 0, true}}, Case{10'000, {10'000, 2'000, 8'000, 0, false}}}) {
    // Each round needs an empty project. Tasks left from the first round would shift the numbers,
    // and the second would not start at t1.
    fs::remove(root() / "journal.db");
    fs::remove_all(root() / "tasks");
    fs::remove_all(root() / "checkpoints");
    fs::create_directory(root() / "tasks");
    fs::create_directory(root() / "checkpoints");
    {
      // The inner scope destroys this Studio while t1 and t2 are still running, so the open after
      // it acts as a restart.
      Studio s = approved();
      ASSERT_TRUE(s.set_token_budget(c.limit, 1'000).has_value());
      ASSERT_TRUE(s.approve("Ada", 2).has_value());
      ASSERT_TRUE(s.dispatch("s1", 3).has_value());
      ASSERT_TRUE(s.dispatch("s2", 3).has_value());
    }
    Studio s = open();
    EXPECT_EQ(s.budget_status(), c.status) << c.limit;
    auto recovered = s.recover(20);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(*recovered, (std::vector<std::string>{"t1", "t2"}));
    // Recovery journals an unknown usage entry for each task, yet the reserve was already counted
    // on opening. Charging the entry again would bring spent to 4000.
    EXPECT_EQ(s.budget_status(), c.status) << "recovery charges nothing twice";
    const auto all = events(s);
    ASSERT_GE(all.size(), 4u);
    // Recovery appends two events per task, usage first and then the failure, so the four last
    // events are the pair for t1 followed by the pair for t2.
    const auto& usage = all[all.size() - 4];
    EXPECT_EQ(usage.kind, "usage");
    EXPECT_EQ(usage.payload,
              json::Value::parse(R"({"detail":"interrupted","meter":"tokens","status":"unknown","step":"t1","value":null})"));
    EXPECT_EQ(all[all.size() - 3].payload,
              json::Value::parse(R"({"reason":"interrupted: the app stopped before this task finished","task":"t1"})"));
    EXPECT_EQ(s.failed_stages().value(),
              (Pairs{{"s1", "interrupted: the app stopped before this task finished"},
                     {"s2", "interrupted: the app stopped before this task finished"}}));
    // Recovered tasks have ended in the journal, so a second call finds none to end.
    EXPECT_TRUE(s.recover(21).value().empty());
    // With the limit of 2000 the budget is paused and would refuse the dispatch, so the next
    // number can be checked just in the roomier case.
    if (!c.status.paused) {
      EXPECT_EQ(s.dispatch("s1", 22).value().task, "t3");
    }
  }
}

// A start creates the task's folder, writes its first checkpoint and journals the dispatch. Stage
// tasks and other kinds draw from one series of numbers: the ask after t1 is t2, and a reopened
// Studio goes on with t3.
TEST_F(StudioTasks, DispatchNumbersTasksAndJournalsThem) {
  {
    Studio s = approved();
    auto d = s.dispatch("s1", 3);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, (Dispatch{"t1", "s1", root() / "tasks" / "t1", 1}));
    EXPECT_TRUE(fs::is_directory(root() / "tasks/t1"));
    EXPECT_TRUE(fs::exists(root() / "checkpoints/t1-1.json"));
    const auto last = events(s).back();
    EXPECT_EQ(last.kind, "worker.dispatched");
    json::Value expected = json::Value::parse(R"({"checkpoint":1,"kind":"stage","stage":"s1","task":"t1"})");
    // The hash depends on the plan, so it is taken from the Studio and not written into the
    // expected JSON.
    expected["plan_hash"] = s.approval_hash().value();
    EXPECT_EQ(last.payload, expected);
    EXPECT_EQ(s.dispatch_task("ask", "ask:s1", 4).value().task, "t2");
  }
  Studio s = open();
  EXPECT_EQ(s.dispatch("s2", 5).value().task, "t3");
}

TEST_F(StudioTasks, DispatchRefusals) {
  Studio s = approved();
  // The stage name is a"b\c; the message shows it quoted, with the quote and the backslash
  // escaped. The expected text is a raw string, so its backslashes are literal.
  EXPECT_EQ(s.dispatch("a\"b\\c", 1).error(), R"(no stage "a\"b\\c" in the plan)");
  append(s, "stage.blocked", R"({"stage":"s2","reason":"the numbers are missing"})");
  append(s, "stage.blocked", R"({"stage":"s2","reason":"later"})");
  Studio reopened = open();
  // When a stage has been blocked twice, the earlier reason is the one reported.
  EXPECT_EQ(reopened.dispatch("s2", 1).error(), "stage s2 is blocked: the numbers are missing");
}

// There are two levels of gate: each kind of task here needs a plan, but dispatch_planning_task
// goes ahead without the approval that dispatch_task insists on.
TEST_F(StudioTasks, PlanningTasksNeedAPlanButNoApproval) {
  Studio s = open();
  EXPECT_EQ(s.dispatch_planning_task("coordinator", "coordinator", 1).error(), "there is no plan");
  // The label comes first and the kind second here, the reverse of dispatch_planning_task and
  // dispatch_task. Both are strings, so the compiler does not catch a swap.
  EXPECT_EQ(s.start_task("review:s1", "review", 1).error(), "there is no plan");
  ASSERT_TRUE(s.set_plan(two_step_plan(), 1).has_value());
  EXPECT_EQ(s.dispatch_task("ask", "ask:s1", 1).error(), "the plan is not approved");
  auto d = s.dispatch_planning_task("coordinator", "coordinator", 2);
  ASSERT_TRUE(d.has_value());
  // The hash is recorded even though nobody has approved the plan, so it ties the task to the plan
  // as it stood at the dispatch.
  EXPECT_EQ(events(s).back().payload["plan_hash"], s.approval_hash().value());
  EXPECT_EQ(events(s).back().payload["kind"], "coordinator");
}

// A start that fails at any of the steps tried here must undo the earlier ones: the folder, the
// checkpoint and the hold on the budget. The last dispatch proves it by getting t1 and checkpoint
// 1 as if nothing had been tried.
TEST_F(StudioTasks, AFailedStartRemovesItsFolderAndReleasesItsHold) {
  Studio s = approved();
  ASSERT_TRUE(s.set_token_budget(5'000, 1'000).has_value());
  ASSERT_TRUE(s.approve("Ada", 2).has_value());

  // The checkpoint cannot be written.
  fs::remove(root() / "checkpoints");
  write_file(root() / "checkpoints", "");
  auto no_checkpoint = s.dispatch("s1", 3);
  ASSERT_FALSE(no_checkpoint.has_value());
  EXPECT_FALSE(fs::exists(root() / "tasks/t1"));
  EXPECT_EQ(s.budget_status()->available, 5'000u);
  fs::remove(root() / "checkpoints");
  fs::create_directory(root() / "checkpoints");

  // The dispatch cannot be journaled.
  sql(root(), "CREATE TRIGGER no_dispatch BEFORE INSERT ON events WHEN NEW.kind = 'worker.dispatched' "
              "BEGIN SELECT RAISE(ABORT, 'dispatch refused'); END;");
  // This failure comes later than the first one: the folder and the checkpoint exist by the time
  // the event is refused, so both have to be removed again.
  EXPECT_EQ(s.dispatch("s1", 4).error(), "dispatch refused");
  EXPECT_FALSE(fs::exists(root() / "tasks/t1"));
  EXPECT_FALSE(fs::exists(root() / "checkpoints/t1-1.json"));
  EXPECT_EQ(s.budget_status()->available, 5'000u);
  EXPECT_EQ(s.dispatched(), 0u);
  sql(root(), "DROP TRIGGER no_dispatch;");

  auto d = s.dispatch("s1", 5);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->task, "t1");
  EXPECT_EQ(d->checkpoint, 1u);
  EXPECT_EQ(s.budget_status()->available, 4'000u);
}

// Sets up what a start leaves if it stops before journaling: a folder and checkpoints for t1 that
// no event mentions. The new start must clear them, or old files would pass for work of the new
// task.
TEST_F(StudioTasks, ALeftoverOfAnInterruptedStartIsRemoved) {
  Studio s = approved();
  fs::create_directories(root() / "tasks/t1/sub");
  write_file(root() / "tasks/t1/sub/old.md", "old");
  write_file(root() / "checkpoints/t1-1.json", "{}");
  write_file(root() / "checkpoints/t1-2.json", "{}");
  // These names sit close to t1 but belong to other ids. "t1-r1-1.json" begins with "t1-" and
  // "t10-1.json" begins with "t1", so a cleanup that went by prefix alone would delete them.
  fs::create_directories(root() / "tasks/t1-r1");
  write_file(root() / "checkpoints/t1-r1-1.json", "{}");
  write_file(root() / "checkpoints/t10-1.json", "{}");

  auto d = s.dispatch("s1", 3);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->checkpoint, 1u);
  EXPECT_FALSE(fs::exists(root() / "tasks/t1/sub"));
  EXPECT_FALSE(fs::exists(root() / "checkpoints/t1-2.json"));
  EXPECT_EQ(testkit::read_file(root() / "checkpoints/t1-1.json"), "{}");  // the new, empty folder's checkpoint
  EXPECT_TRUE(fs::exists(root() / "tasks/t1-r1"));
  EXPECT_TRUE(fs::exists(root() / "checkpoints/t1-r1-1.json"));
  EXPECT_TRUE(fs::exists(root() / "checkpoints/t10-1.json"));
}

// The next number is taken from both the journal and the folders, and gaps are not filled: after
// t1 and t3 comes t4. An id counts if it appears as a usage step too, so t5 there leads to t6.
TEST_F(StudioTasks, TheNextTaskIsOnePastTheHighestKnownAndNoKnownIdIsReused) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> events;  // besides the plan and its approval
    std::vector<std::string> folders;                         // in tasks/
    std::string next;
  };
  // In the last case just t1 is a task number. A leading zero, a suffix or another first letter
  // disqualifies a name, so t01, t9-r1, t99x and x9 are passed over and the next task is t2.
  const std::vector<Case> cases = {
      {"a gap in the journal",
       {{"worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})"},
        {"worker.dispatched", R"({"task":"t3","stage":"s1","kind":"stage"})"}},
       {"t1", "t3"},
       "t4"},
      {"a journal whose first task is t2", {{"worker.dispatched", R"({"task":"t2","stage":"s1","kind":"stage"})"}}, {"t2"}, "t3"},
      {"a task the journal names only by its usage",
       {{"worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})"},
        {"usage", R"({"step":"t5","meter":"tokens","status":"unknown","value":null,"detail":""})"}},
       {"t1"},
       "t6"},
      {"a folder past the journal", {{"worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})"}}, {"t1", "t7"}, "t8"},
      {"names that are no task numbers",
       {{"worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})"},
        {"worker.dispatched", R"({"task":"t01","stage":"s1","kind":"stage"})"},
        {"worker.timing", R"({"task":"t9-r1","route":"R3","model":"m","secs":1})"},
        {"worker.dispatched", R"({"task":"x9","stage":"s1","kind":"stage"})"}},
       {"t1", "t01", "t9-r1", "t99x"},
       "t2"},
  };
  for (const auto& c : cases) {
    // The checkpoints folder is kept between rounds. The first case leaves checkpoints for t4 and
    // t5, yet the second expects t3, so checkpoint files have no say in the numbering.
    fs::remove(root() / "journal.db");
    fs::remove_all(root() / "tasks");
    fs::create_directory(root() / "tasks");
    std::string next_after;
    {
      Studio s = approved();
      for (const auto& [kind, payload] : c.events) append(s, kind, payload);
      for (const auto& folder : c.folders) fs::create_directory(root() / "tasks" / folder);
      auto d = s.dispatch("s1", 3);
      ASSERT_TRUE(d.has_value()) << c.what << ": " << d.error();
      EXPECT_EQ(d->task, c.next) << c.what;
      EXPECT_TRUE(fs::is_directory(root() / "tasks" / c.next)) << c.what;
      // Drops the leading "t", adds one and puts it back, so "t4" gives "t5": the id a reopened
      // Studio must hand out after this dispatch.
      next_after = "t" + std::to_string(std::stoull(c.next.substr(1)) + 1);
    }
    Studio reopened = open();
    auto d = reopened.dispatch("s2", 4);
    ASSERT_TRUE(d.has_value()) << c.what << ": " << d.error();
    EXPECT_EQ(d->task, next_after) << c.what;
  }
  // Past the largest number there is none left to take: no known id comes round again.
  Studio s = open();
  // This is the largest unsigned 64-bit number. Adding one would wrap round to 0 and start the
  // series again, so the dispatch has to be refused.
  append(s, "worker.dispatched", R"({"task":"t18446744073709551615","stage":"s1","kind":"stage"})");
  EXPECT_EQ(s.dispatch("s1", 5).error(), "no task number is left");
}

TEST_F(StudioTasks, CompletePromotesAndEndsTheTask) {
  Studio s = approved();
  ASSERT_TRUE(s.set_token_budget(5'000, 1'000).has_value());
  ASSERT_TRUE(s.approve("Ada", 2).has_value());
  auto d = s.dispatch("s1", 3);
  ASSERT_TRUE(d.has_value());
  // The artifact is looked up in the task's folder. If it is missing the task stays open with
  // nothing journaled, which is why the same task can be completed below once the file exists.
  EXPECT_EQ(s.complete(d->task, "artifact.md", "s1", {}, 4).error(),
            "artifact.md: No such file or directory (os error 2)");
  EXPECT_EQ(kinds(s).back(), "worker.dispatched");

  write_file(d->folder / "artifact.md", "# Draft\n");
  const meters::Entry used = tokens(d->task, 250);
  auto stored = s.complete(d->task, "artifact.md", "s1", std::span(&used, 1), 4);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->parent_path(), root() / "artifacts");
  EXPECT_EQ(kinds(s).back(), "worker.finished");
  json::Value expected = json::Value::parse(R"({"task":"t1"})");
  // The stored file gets its name from the Studio, so the expected event takes the name from the
  // returned path.
  expected["artifact"] = stored->filename().string();
  EXPECT_EQ(events(s).back().payload, expected);
  EXPECT_EQ(s.budget_status()->spent, 250u);
}

// Neither call needs a dispatched task: the timings name t1 and t2, which were not started here,
// and the usage has an empty task name.
TEST_F(StudioTasks, TimingsAndUsageWithoutATask) {
  Studio s = approved();
  ASSERT_TRUE(s.record_timing("t1", "R3", "claude-sonnet-5-5", 12.5, 3).has_value());
  // JSON has no NaN, so the seconds are journaled as null and read back as 0.
  ASSERT_TRUE(s.record_timing("t2", "R5", "gpt-6-luna", std::nan(""), 3).has_value());
  EXPECT_EQ(events(s).back().payload,
            json::Value::parse(R"({"model":"gpt-6-luna","route":"R5","secs":null,"task":"t2"})"));
  const std::vector<meters::Entry> plan_usage = {tokens("", 900), tokens("", std::nullopt)};
  ASSERT_TRUE(s.record_usage(plan_usage, 4).has_value());
  EXPECT_EQ(s.timings().value(), (std::vector<Timing>{{"t1", "R3", "claude-sonnet-5-5", 12.5},
                                                      {"t2", "R5", "gpt-6-luna", 0}}));
  // The entry without a value is kept as well, so unknown usage stays visible in the ledger.
  EXPECT_EQ(s.ledger().value().entries.size(), 2u);
}

// The view must foresee exactly what recovery will journal, without writing it. Stages are listed
// by their latest failure: s1 failed first, but its running t5 is interrupted at recovery, so s1
// moves behind s3 and s2.
TEST_F(StudioReports, FailedStagesAfterRecoveryReadAsTheRecoveredLedger) {
  Studio s = open();
  for (const char* e : {
           R"(["worker.dispatched", {"task":"t1","stage":"s1","kind":"stage"}])",
           R"(["worker.failed", {"task":"t1","reason":"first"}])",
           R"(["worker.dispatched", {"task":"t2","stage":"s2","kind":"stage"}])",
           R"(["worker.dispatched", {"task":"t3","stage":"s3","kind":"stage"}])",
           R"(["worker.failed", {"task":"t3","reason":"x"}])",
           R"(["worker.dispatched", {"task":"t4","stage":"s3","kind":"ask"}])",
           R"(["worker.dispatched", {"task":"t5","stage":"s1","kind":"stage"}])",
       }) {
    const auto v = json::Value::parse(e);
    append(s, v[0], v[1].dump());
  }
  const std::string interrupted = "interrupted: the app stopped before this task finished";
  // The open t4 on s3 is an ask, not a stage task, so its interruption leaves the reason of s3 at
  // "x".
  const Pairs expected{{"s3", "x"}, {"s2", interrupted}, {"s1", interrupted}};
  EXPECT_EQ(s.failed_stages().value(), (Pairs{{"s1", "first"}, {"s3", "x"}})) << "nothing recovered yet";
  EXPECT_EQ(s.failed_stages_after_recovery().value(), expected);
  EXPECT_EQ(s.failed_stages().value(), (Pairs{{"s1", "first"}, {"s3", "x"}})) << "the view journals nothing";
  ASSERT_TRUE(s.recover(20).has_value());
  EXPECT_EQ(s.failed_stages().value(), expected);
  EXPECT_EQ(s.failed_stages_after_recovery().value(), expected);
}

// The reports read the journal alone; no plan is set here. A later failure replaces the stage's
// reason and moves it to the end, a finished stage task clears it as t6 does for s4, and a task
// merely running clears nothing.
TEST_F(StudioReports, FailedStagesAndStandIns) {
  Studio s = open();
  for (const char* e : {
           R"(["worker.dispatched", {"task":"t1","stage":"s1","kind":"stage"}])",
           R"(["worker.failed", {"task":"t1","reason":"first"}])",
           R"(["worker.dispatched", {"task":"t2","stage":"s2","kind":"stage"}])",
           R"(["worker.failed", {"task":"t2"}])",
           R"(["worker.dispatched", {"task":"t3","stage":"s1","kind":"stage"}])",
           R"(["worker.failed", {"task":"t3","reason":"second"}])",
           R"(["worker.dispatched", {"task":"t4","stage":"s3","kind":"ask"}])",
           R"(["worker.failed", {"task":"t4","reason":"not a step task"}])",
           R"(["worker.dispatched", {"task":"t5","stage":"s4","kind":"stage"}])",
           R"(["worker.failed", {"task":"t5","reason":"x"}])",
           R"(["worker.dispatched", {"task":"t6","stage":"s4","kind":"stage"}])",
           R"(["worker.finished", {"task":"t6"}])",
           R"(["fallback.used", {"stage":"s1","to_route":"R5"}])",
           R"(["worker.dispatched", {"task":"t7","stage":"s1","kind":"stage"}])",
           R"(["fallback.used", {"stage":"s2","to_route":"R3"}])",
           R"(["worker.dispatched", {"task":"t8","stage":"s2","kind":"stage"}])",
           R"(["worker.dispatched", {"task":"t9","stage":"s2","kind":"stage"}])",
       }) {
    const auto v = json::Value::parse(e);
    append(s, v[0], v[1].dump());
  }
  // t2 failed without a reason and gets the default text. The failure of s1 by t3 came after it,
  // so s1 follows s2.
  EXPECT_EQ(s.failed_stages().value(), (Pairs{{"s2", "it did not finish"}, {"s1", "second"}}));
  auto stand_ins = s.stand_ins_used();
  ASSERT_TRUE(stand_ins.has_value());
  ASSERT_EQ(stand_ins->size(), 1u);
  EXPECT_EQ((*stand_ins)[0].first, "s1");
  EXPECT_EQ((*stand_ins)[0].second["to_route"], "R5");

  append(s, "worker.dispatched", R"({"task":"t10","stage":"s1","kind":"stage"})");
  // The reason has 310 characters, and the report cuts it to 300.
  append(s, "worker.failed", "{\"task\":\"t10\",\"reason\":\"" + std::string(310, 'r') + "\"}");
  EXPECT_EQ(s.failed_stages().value().back(), (std::pair<std::string, std::string>{"s1", std::string(300, 'r')}));
  EXPECT_TRUE(s.stand_ins_used().value().empty());
}

// Usage names just a task; the timing event links that task to a route and a model. Without such a
// link, as for the empty step and t9, it falls under "unattributed" by route, and tokens fall
// under "planning" by model.
TEST_F(StudioReports, CostsAndTokensByRouteAndModel) {
  Studio s = open();
  for (const char* e : {
           R"(["worker.timing", {"task":"t1","route":"R3","model":"claude-sonnet-5-5","secs":3}])",
           R"(["worker.timing", {"task":"t2","route":"R5","model":"gpt-6-luna","secs":3}])",
           R"(["worker.timing", {"task":"t3","route":"R5","model":"gpt-6-terra","secs":3}])",
           R"(["usage", {"step":"t1","meter":"tokens","value":100,"status":"reported","detail":""}])",
           R"(["usage", {"step":"t1","meter":"api_dollars","value":0.5,"status":"reported","detail":""}])",
           R"(["usage", {"step":"t2","meter":"tokens","value":null,"status":"unknown","detail":""}])",
           R"(["usage", {"step":"t3","meter":"tokens","value":400,"status":"estimated","detail":""}])",
           R"(["usage", {"step":"t2","meter":"plan_window","value":20,"status":"reported","detail":"x"}])",
           R"(["usage", {"step":"","meter":"tokens","value":50,"status":"reported","detail":""}])",
           R"(["usage", {"step":"t9","meter":"api_dollars","value":0.25,"status":"reported","detail":""}])",
       }) {
    const auto v = json::Value::parse(e);
    append(s, v[0], v[1].dump());
  }
  const auto costs = s.cost_by_route().value();
  // Each row holds tokens, dollars and the count of unknown token entries. Estimated tokens add up
  // like reported ones, plan_window is left out, and R5 has no dollar entry, so its cost is
  // nullopt and not 0.
  EXPECT_EQ(costs, (std::map<std::string, RouteCost>{{"R3", {100.0, 0.5, 0}},
                                                      {"R5", {400.0, std::nullopt, 1}},
                                                      {"unattributed", {50.0, 0.25, 0}}}));
  // Rows run from most tokens to fewest, and a model with no known amount comes last.
  EXPECT_EQ(s.tokens_by_model().value(), (std::vector<ModelTokens>{{"R5", "gpt-6-terra", 400.0, 0},
                                                                   {"R3", "claude-sonnet-5-5", 100.0, 0},
                                                                   {"", "planning", 50.0, 0},
                                                                   {"R5", "gpt-6-luna", std::nullopt, 1}}));
}

TEST_F(StudioReports, RoutesAndModelsNamedLikeTheFallbacksShareTheirRows) {
  // A route that is called "unattributed", and a task that ran on the empty route with a model
  // called "planning", are added up with the usage that has no route or no model.
  Studio s = open();
  for (const char* e : {
           R"(["usage", {"step":"","meter":"tokens","value":50,"status":"reported","detail":""}])",
           R"(["worker.timing", {"task":"t4","route":"unattributed","model":"m","secs":1}])",
           R"(["worker.timing", {"task":"t5","route":"","model":"planning","secs":1}])",
           R"(["usage", {"step":"t4","meter":"tokens","value":7,"status":"reported","detail":""}])",
           R"(["usage", {"step":"t5","meter":"tokens","value":3,"status":"reported","detail":""}])",
           R"(["usage", {"step":"t4","meter":"api_dollars","value":0.5,"status":"reported","detail":""}])",
       }) {
    const auto v = json::Value::parse(e);
    append(s, v[0], v[1].dump());
  }
  // An empty route named by a timing is a row of its own with the 3 tokens of t5, while 50 without
  // a timing and 7 from t4 share "unattributed".
  EXPECT_EQ(s.cost_by_route().value(), (std::map<std::string, RouteCost>{{"", {3.0, std::nullopt, 0}},
                                                                        {"unattributed", {57.0, 0.5, 0}}}));
  // Here the empty route with model "planning" is the fallback row itself, so the 3 tokens of t5
  // join the 50 to make 53.
  EXPECT_EQ(s.tokens_by_model().value(),
            (std::vector<ModelTokens>{{"", "planning", 53.0, 0}, {"unattributed", "m", 7.0, 0}}));
}

}  // namespace
}  // namespace noxel_core::flow
