#include "providers/usage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/flow.hpp"
#include "store/workspace.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::usage {
namespace {

journal::Event event(std::string kind, const char* payload, std::int64_t at = 0) {
  static std::int64_t id = 0;
  return journal::Event{++id, std::move(kind), json::parse(payload).value(), at};
}

// One API attempt as the engine records it: its dollars, its tokens (detail: the model) and a
// plan-window reading that usage rows ignore.
std::vector<journal::Event> attempt(const std::string& task, const char* dollars, const char* tokens,
                                    const char* status, std::int64_t at) {
  auto payload = [&](const char* meter, const char* value, const char* detail) {
    return json::Value{{"step", task}, {"meter", meter}, {"value", json::parse(value).value()},
                       {"status", status}, {"detail", detail}};
  };
  return {journal::Event{0, "usage", payload("api_dollars", dollars, "cost"), at},
          journal::Event{0, "usage", payload("tokens", tokens, "gpt-6.1-terra"), at},
          journal::Event{0, "usage", payload("plan_window", "50", "weekly"), at}};
}

TEST(UsageRows, FromJournal) {
  std::vector<journal::Event> events = {
      event("worker.dispatched", R"({"task":"t1","stage":"draft"})"),
      event("worker.dispatched", R"({"task":"t1","stage":"outline"})"),  // the later one wins
      event("worker.timing", R"({"task":"t1","route":"R5","model":"gpt-6.1-terra"})"),
      event("worker.dispatched", R"({"task":"t2","stage":"review"})"),
      event("worker.timing", R"({"task":"t2","route":"R12"})"),  // no model: not remembered
  };
  // t1: two rate-limited attempts without values, then the answered one.
  for (auto& e : attempt("t1", "null", "null", "unknown", 100)) events.push_back(e);
  for (auto& e : attempt("t1", "null", "null", "unknown", 160)) events.push_back(e);
  for (auto& e : attempt("t1", "0.0125", "1500", "reported", 220)) events.push_back(e);
  // t2: tokens only, on a step without a role in the map.
  events.push_back(event("usage", R"({"step":"t2","meter":"tokens","value":700.5,"status":"estimated","detail":"x/y"})", 300));
  // t3 was never dispatched; its tokens entry names the model.
  events.push_back(event("usage", R"({"step":"t3","meter":"tokens","value":10,"status":"reported","detail":"m-3"})", 400));
  events.push_back(event("usage", R"({"step":"t3","meter":"api_dollars","value":2,"status":7,"detail":"cost"})", 401));
  // Skipped: another meter, a step that is not text.
  events.push_back(event("usage", R"({"step":"t4","meter":"plan_window","value":5,"status":"reported","detail":"w"})", 500));
  events.push_back(event("usage", R"({"step":5,"meter":"tokens","value":5,"status":"reported","detail":"w"})", 500));

  const std::map<std::string, std::string> roles = {{"outline", "writer"}, {"draft", "editor"}};
  auto got = rows(events, roles);

  std::vector<Row> expected = {
      {100, "t1", "outline", "writer", "R5", "gpt-6.1-terra", 1500, 0.0125, "reported"},
      {300, "t2", "review", std::nullopt, std::nullopt, "x/y", 700.5, std::nullopt, "unknown"},
      {400, "t3", std::nullopt, std::nullopt, std::nullopt, "m-3", 10, 2, "unknown"},
  };
  EXPECT_EQ(got, expected);

  EXPECT_EQ(json::compact(to_value(got[1])),
            R"({"at":300,"dollars":null,"dollars_status":"unknown","model":"x/y","role":null,"route":null,)"
            R"("stage":"review","task":"t2","tokens":700.5})");
}

// A journal's worth of events in which later events change earlier rows: a dispatch and a timing
// that arrive after the task's usage, a second timing that replaces the first, usage of a task
// that is never dispatched, values that do not count and events of other kinds.
std::vector<journal::Event> changing_history() {
  std::vector<journal::Event> events;
  auto add = [&](std::string kind, std::string payload, std::int64_t at) {
    events.push_back(journal::Event{static_cast<std::int64_t>(events.size()) + 1, std::move(kind),
                                    json::parse(payload).value(), at});
  };
  add("usage", R"({"step":"t1","meter":"tokens","value":100,"status":"reported","detail":"m-early"})", 10);
  add("worker.dispatched", R"({"task":"t1","stage":"draft"})", 11);
  add("usage", R"({"step":"t1","meter":"api_dollars","value":0.5,"status":"reported","detail":"cost"})", 12);
  add("policy.action", R"({"id":"a1","outcome":"allowed"})", 13);
  add("worker.timing", R"({"task":"t1","route":"R3","model":"m-3"})", 14);
  add("usage", R"({"step":"t2","meter":"tokens","value":"many","status":"reported","detail":7})", 15);
  add("usage", R"({"step":"t2","meter":"tokens","value":5,"status":"reported","detail":"m-late"})", 16);
  add("worker.timing", R"({"task":"t1","route":"R5","model":"m-5"})", 17);
  add("worker.dispatched", R"({"task":"t2","stage":"check"})", 18);
  add("usage", R"({"step":"t1","meter":"api_dollars","value":0.25,"status":"estimated","detail":"cost"})", 19);
  add("usage", R"({"step":"t3","meter":"plan_window","value":5,"status":"reported","detail":"w"})", 20);
  add("usage", R"({"step":"t3","meter":"api_dollars","value":null,"status":"unknown","detail":"cost"})", 21);
  return events;
}

TEST(UsageTally, KeptRowsAreTheRowsOfEveryEventSoFar) {
  const auto events = changing_history();
  const std::map<std::string, std::string> roles = {{"draft", "writer"}, {"check", "reviewer"}};
  Tally tally;
  for (std::size_t n = 0; n < events.size(); ++n) {
    tally.fold(events[n]);
    EXPECT_EQ(tally.seen(), events[n].id);
    EXPECT_EQ(tally.rows(roles), rows(std::span(events).first(n + 1), roles)) << "after event " << n + 1;
  }
}

TEST(UsageTally, KeptRowsTextIsTheRowsWrittenAfresh) {
  // After every event, and after the roles change, the kept text is the array of the rows'
  // objects written at once.
  const auto events = changing_history();
  const std::map<std::string, std::string> roles = {{"draft", "writer"}, {"check", "reviewer"}};
  const std::map<std::string, std::string> renamed = {{"draft", "editor"}};
  auto afresh = [](const std::vector<Row>& all) {
    json::Value array = json::Value::array();
    for (const Row& row : all) array.push_back(to_value(row));
    return json::compact(array);
  };
  Tally tally;
  EXPECT_EQ(tally.rows_text(roles), "[]");
  for (std::size_t n = 0; n < events.size(); ++n) {
    tally.fold(events[n]);
    const auto& now = n + 3 < events.size() ? roles : renamed;
    EXPECT_EQ(tally.rows_text(now), afresh(rows(std::span(events).first(n + 1), now))) << "after event " << n + 1;
  }
}

// The day's sums as the tray made them from the rows of the whole journal.
Day day_of(const std::vector<Row>& all, std::int64_t start) {
  Day day;
  for (const Row& row : all) {
    if (static_cast<std::int64_t>(row.at) < start) continue;
    if (row.dollars)
      day.dollars += *row.dollars;
    else
      ++day.without_dollars;
    if (row.tokens) day.tokens += *row.tokens;
  }
  return day;
}

TEST(UsageTally, TheDaysSumsFollowTheDayForwardAndBack) {
  // Events arrive between the looks; each look asks from a start of day that moves on, stays, or
  // goes back (a clock set back), and must give what the rows of every event so far give.
  const auto events = changing_history();
  struct Look {
    std::size_t events;   // how many events have been folded by then
    std::int64_t start;
  } looks[] = {
      {3, 0},    // every row
      {3, 11},   // t1 began before the start: not counted
      {8, 10},   // the day goes back: t1 again, with what came since
      {8, 15},   // t2 began at the start exactly
      {10, 15},  // t1's later dollars do not bring it back
      {12, 16},  // nothing begins after 15 but t3 at 21
      {12, 22},  // a start after every row
      {12, 0},   // and back to the first day
  };
  Tally tally;
  std::size_t folded = 0;
  for (const Look& look : looks) {
    for (; folded < look.events; ++folded) tally.fold(events[folded]);
    Day day;
    tally.add_since(look.start, day);
    const Day expected = day_of(rows(std::span(events).first(folded), {}), look.start);
    SCOPED_TRACE(fmt::format("{} events, start {}", look.events, look.start));
    EXPECT_EQ(day.without_dollars, expected.without_dollars);
    EXPECT_EQ(day.dollars, expected.dollars);
    EXPECT_EQ(day.tokens, expected.tokens);
  }
}

TEST(UsageTally, CatchesUpWithTheEventsAfterTheLastItSaw) {
  testkit::TempDir dir;
  auto journal = journal::Journal::open(dir / "journal.db");
  ASSERT_TRUE(journal) << journal.error();
  const auto history = changing_history();
  Tally tally;
  for (std::size_t half : {history.size() / 2, history.size()}) {
    for (std::size_t i = static_cast<std::size_t>(tally.seen()); i < half; ++i)
      ASSERT_TRUE(journal->append(history[i].kind, history[i].payload, history[i].at));
    const std::uint64_t read_before = journal::Journal::events_read();
    const std::int64_t seen_before = tally.seen();
    ASSERT_TRUE(tally.catch_up(*journal));
    // Only the events it had not seen are read, whatever their kind.
    EXPECT_EQ(journal::Journal::events_read() - read_before, half - static_cast<std::size_t>(seen_before));
    EXPECT_EQ(tally.seen(), static_cast<std::int64_t>(half));
    EXPECT_EQ(tally.rows({}), rows(journal->events_since(0).value(), {}));
  }
  // Nothing new: nothing read but the empty answer.
  const std::uint64_t read_before = journal::Journal::events_read();
  ASSERT_TRUE(tally.catch_up(*journal));
  EXPECT_EQ(journal::Journal::events_read(), read_before);
}

TEST(UsageTally, FollowsTheLedgersReplayAtOpen) {
  // The history, and payloads the ledger's own reader leaves to the JSON reader (an escaped text,
  // a payload that is no object), taken by a tally that follows the ledger's replay: its rows,
  // text and place are those of a tally that read the journal itself, and it reads nothing again.
  testkit::TempDir dir;
  auto project = workspace::Project::create(dir.path(), "p", "brief", 1);
  ASSERT_TRUE(project) << project.error();
  {
    auto journal = journal::Journal::open(project->root() / "journal.db");
    ASSERT_TRUE(journal) << journal.error();
    for (const auto& e : changing_history()) ASSERT_TRUE(journal->append(e.kind, e.payload, e.at));
    const json::Value escaped{{"step", "t4"}, {"meter", "tokens"}, {"value", 3}, {"detail", "m\x01\"q\""}};
    ASSERT_TRUE(journal->append("usage", escaped, 30));
    ASSERT_TRUE(journal->append("worker.dispatched", json::parse(R"({"task":"t\u00e94","stage":"s"})").value(), 31));
    ASSERT_TRUE(journal->append("usage", json::parse("[1,2]").value(), 32));
    ASSERT_TRUE(journal->append("plan.approved", json::parse(R"({"hash":"h","by":"Ada"})").value(), 33));
  }
  const std::map<std::string, std::string> roles = {{"draft", "writer"}, {"s", "lead"}};
  Tally followed;
  auto studio = flow::Studio::open(*project, clock::now,
                                   [&](const journal::StoredEvent& e, const flow::detail::Fields& members) {
                                     followed.follow(e, members);
                                   });
  ASSERT_TRUE(studio) << studio.error();
  Tally read;
  ASSERT_TRUE(read.catch_up(studio->journal()));
  EXPECT_EQ(followed.seen(), studio->seen());
  EXPECT_EQ(followed.seen(), read.seen());
  EXPECT_EQ(followed.rows(roles), read.rows(roles));
  EXPECT_EQ(followed.rows_text(roles), read.rows_text(roles));
  EXPECT_EQ(followed.rows(roles).back().model, "m\x01\"q\"");

  const std::uint64_t read_before = journal::Journal::events_read();
  ASSERT_TRUE(followed.catch_up(studio->journal()));
  EXPECT_EQ(journal::Journal::events_read(), read_before);

  // Later events come by its own reading, as for any tally.
  ASSERT_TRUE(studio->journal().append("usage", json::parse(R"({"step":"t5","meter":"tokens","value":1})").value(), 40));
  ASSERT_TRUE(followed.catch_up(studio->journal()));
  ASSERT_TRUE(read.catch_up(studio->journal()));
  EXPECT_EQ(followed.rows_text(roles), read.rows_text(roles));
}

TEST(UsageCsv, FieldGuard) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"=SUM(A1:A9)", "\"'=SUM(A1:A9)\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@cmd", "\"'@cmd\""},
      {"\tcmd", "\"'\tcmd\""},
      {"\rcmd", "\"'\rcmd\""},
      {"'already", "\"'already\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"mid=dle", "mid=dle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(csv_field(c.in), c.out);
  }
}

TEST(UsageCsv, ByteExact) {
  std::vector<Row> table = {
      {1772874300, "t1", "outline", "writer", "R5", "gpt-6.1-terra", 1234, 0.0125, "reported"},
      {0, "t2", std::nullopt, std::nullopt, "R,\"12\"", "=evil", std::nullopt, std::nullopt, "unknown"},
      {253402300799, "t3", "s", "r", "R3", "m", 0.5, 3, "estimated"},
  };
  EXPECT_EQ(csv("My, project", table),
            "project,recorded_at_utc,task,step,role,route,model,tokens,dollars,dollars_status\n"
            "\"My, project\",2026-03-07 09:05,t1,outline,writer,R5,gpt-6.1-terra,1234,0.012500,reported\n"
            "\"My, project\",1970-01-01 00:00,t2,,,\"R,\"\"12\"\"\",\"'=evil\",unknown,,unknown\n"
            "\"My, project\",9999-12-31 23:59,t3,s,r,R3,m,0.5,3.000000,estimated\n");
  EXPECT_EQ(csv("p", {}), "project,recorded_at_utc,task,step,role,route,model,tokens,dollars,dollars_status\n");
}

TEST(UsageCsv, RecordedTimeAcrossTheCalendar) {
  struct Case {
    std::uint64_t at;
    std::string_view text;
  };
  const Case cases[] = {
      {951868740, "2000-02-29 23:59"},              // a leap century
      {1709210040, "2024-02-29 12:34"},
      {4107542340, "2100-02-28 23:59"},             // a century without a leap day
      {4107542400, "2100-03-01 00:00"},
      {1'000'000'000'000'000, "31690708-07-05 01:46"},  // years past what the calendar types hold
      {UINT64_MAX, "584554051223-11-09 07:00"},
  };
  for (const auto& c : cases) {
    std::vector<Row> table = {{c.at, "t1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, "unknown"}};
    std::string line = csv("p", table).substr(csv("p", {}).size());
    EXPECT_EQ(line, fmt::format("p,{},t1,,,,,unknown,,unknown\n", c.text)) << c.at;
  }
}

TEST(UsageToday, Line) {
  struct Case {
    std::uint64_t without;
    double dollars;
    double tokens;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "Today: $0 \u00b7 0 tokens"},
      {0, 0.004, 12, "Today: under $0.01 \u00b7 12 tokens"},
      {2, 0.004, 999, "Today: under $0.01 + 2 unknown \u00b7 999 tokens"},
      {1, 0, 1000, "Today: $0 + 1 unknown \u00b7 1,000 tokens"},
      {0, 0.01, 1234567.5, "Today: $0.01 \u00b7 1,234,568 tokens"},
      {0, 12.345, 2.5, "Today: $12.35 \u00b7 3 tokens"},
      {0, 1234.5, 123456789012.0, "Today: $1234.50 \u00b7 123,456,789,012 tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(today_line(c.without, c.dollars, c.tokens), c.line);
  }
}

}  // namespace
}  // namespace noxel_core::usage
