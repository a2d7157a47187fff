/*
 * Exercises the usage ledger from both ends: entries built in memory are summed, formatted and
 * grouped into step rows, while JSON payloads are turned into entries or refused. The helpers
 * below build those inputs. Totals is fed entry by entry and its kept text compared with rows
 * serialized afresh. The last test sends entries through a journal in a temporary directory and
 * rebuilds a ledger from the events it gives back.
 */
#include "store/meters.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::meters {
namespace {

// The status follows the value, so a missing value gives an unknown entry. A plan-window entry
// needs its own detail, since that is the window's name and "api" would be shown as one.
Entry entry(std::string step, Meter meter, std::optional<double> value, std::string detail = "api") {
  return Entry{std::move(step), meter, value, value ? Status::Reported : Status::Unknown, std::move(detail)};
}

Ledger ledger_of(std::vector<Entry> entries) {
  Ledger l;
  l.entries = std::move(entries);
  return l;
}

// The payload must be valid JSON because the parse result is taken unchecked; the refusals tested
// below concern fields, not syntax.
journal::Event usage(std::int64_t id, const char* payload) {
  return journal::Event{id, "usage", json::parse(payload).value(), 0};
}

TEST(UsageText, NumbersAndDollars) {
  // The two texts part where precision matters: 0.1 + 0.2 needs 17 digits to read back as the same
  // double, but rounds to "$0.3" at six decimals. 0.000001 sits on the boundary and is still
  // written out, and 1e20 is beyond any 64-bit integer.
  struct Case {
    double value;
    const char* number;
    const char* dollars;
  } cases[] = {
      {1200, "1200", "$1200"},      {1200.5, "1200.5", "$1200.5"},   {12.5, "12.5", "$12.5"},
      {0, "0", "$0.00"},            {0.0000004, "0.0000004", "<$0.000001"},
      {0.0042, "0.0042", "$0.0042"}, {1.5, "1.5", "$1.5"},           {3, "3", "$3"},
      {0.000001, "0.000001", "$0.000001"}, {0.1 + 0.2, "0.30000000000000004", "$0.3"},
      {1e20, "100000000000000000000", "$100000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_text(c.value), c.number) << c.number;
    EXPECT_EQ(dollar_text(c.value), c.dollars) << c.number;
  }
}

TEST(UsageLedger, DisplayRules) {
  EXPECT_EQ(ledger_of({}).display(Meter::Tokens), "unknown");
  EXPECT_EQ(ledger_of({}).display(Meter::ApiDollars), "unknown");
  EXPECT_EQ(ledger_of({}).display(Meter::PlanWindow), "unknown");
  EXPECT_TRUE(ledger_of({}).step_rows().empty());

  // The sum is 1000 + 200.5; the entry without a value leaves it alone and is counted in the
  // suffix.
  Ledger tokens = ledger_of({entry("t1", Meter::Tokens, 1000), entry("t2", Meter::Tokens, 200.5),
                             entry("t2", Meter::Tokens, std::nullopt)});
  EXPECT_EQ(tokens.display(Meter::Tokens), "1200.5 (1 entry unknown)");
  tokens.entries.push_back(entry("t3", Meter::Tokens, std::nullopt));
  EXPECT_EQ(tokens.display(Meter::Tokens), "1200.5 (2 entries unknown)");
  auto agg = tokens.aggregate(Meter::Tokens);
  EXPECT_EQ(agg.sum, 1200.5);
  EXPECT_EQ(agg.with_value, 2u);
  EXPECT_EQ(agg.without_value, 2u);

  // With no value at all there is no sum to show, so the text is "unknown" without a count.
  EXPECT_EQ(ledger_of({entry("t1", Meter::Tokens, std::nullopt)}).display(Meter::Tokens), "unknown");
  EXPECT_EQ(ledger_of({entry("t1", Meter::ApiDollars, 0.004), entry("t1", Meter::ApiDollars, 0.0002)})
                .display(Meter::ApiDollars),
            "$0.0042");
  EXPECT_EQ(ledger_of({entry("t1", Meter::ApiDollars, 0.0000004), entry("t2", Meter::ApiDollars, std::nullopt)})
                .display(Meter::ApiDollars),
            "<$0.000001 (1 entry unknown)");

  // Percentages are not added up: the later 5 replaces codex's 2. Names come out in byte order, so
  // claude leads although codex was entered first.
  Ledger windows = ledger_of({entry("t1", Meter::PlanWindow, 2, "codex"), entry("t1", Meter::PlanWindow, 27, "claude"),
                              entry("t2", Meter::PlanWindow, 5, "codex")});
  EXPECT_EQ(windows.display(Meter::PlanWindow), "claude 27%, codex 5%");
  windows.entries.push_back(entry("t3", Meter::PlanWindow, std::nullopt, "codex"));  // the last one wins
  // A missing value replaces the earlier 5 instead of being skipped, and no count of unknown
  // entries follows.
  EXPECT_EQ(windows.display(Meter::PlanWindow), "claude 27%, codex unknown");
  EXPECT_EQ(ledger_of({entry("t1", Meter::PlanWindow, 12.5, "claude")}).display(Meter::PlanWindow), "claude 12.5%");
}

TEST(UsageLedger, StepRows) {
  Ledger l = ledger_of({
      entry("t2", Meter::Tokens, 10),
      entry("t1", Meter::ApiDollars, 0.5),  // dollars only: still a row
      entry("t2", Meter::PlanWindow, 40, "codex"),
      entry("t2", Meter::Tokens, std::nullopt),
      entry("t2", Meter::Tokens, 5.5),
      entry("t3", Meter::Tokens, std::nullopt),
      entry("t2", Meter::PlanWindow, 3, "claude"),
  });
  // Rows keep the order of first appearance, so t2 precedes t1. Its tokens are 10 + 5.5; the
  // missing value between them adds nothing and, unlike in the ledger's display, leaves no suffix.
  EXPECT_EQ(l.step_rows(), (std::vector<StepRow>{{"t2", "15.5", "claude 3%, codex 40%"},
                                                  {"t1", "unknown", "unknown"},
                                                  {"t3", "unknown", "unknown"}}));
}

TEST(UsageLedger, KeptStepRowsTextIsTheRowsWrittenAfresh) {
  // Entries that change earlier rows; after each one the kept text is the rows' objects written
  // at once.
  const std::vector<Entry> entries = {
      entry("t2", Meter::Tokens, 10),          entry("t1", Meter::ApiDollars, 0.5),
      entry("t2", Meter::PlanWindow, 40, "codex"), entry("t3", Meter::Tokens, std::nullopt),
      entry("t2", Meter::Tokens, 5.5),         entry("t1", Meter::Tokens, 3),
      entry("t3", Meter::PlanWindow, 3, "claude"), entry("t4", Meter::Tokens, 1e20),
  };
  Totals totals;
  EXPECT_EQ(totals.step_rows_text(), "[]");
  for (std::size_t n = 0; n < entries.size(); ++n) {
    totals.add(entries[n]);
    json::Value array = json::Value::array();
    for (const StepRow& row : totals.step_rows())
      array.push_back(json::Value{{"plan_window", row.plan_window}, {"step", row.step}, {"tokens", row.tokens}});
    // Asking after each entry is what tests the kept text; one call at the end would write all
    // rows at once. The fifth entry, for example, changes t2 in the first row when the rows of t1
    // and t3 are already written after it.
    EXPECT_EQ(totals.step_rows_text(), json::compact(array)) << "after entry " << n + 1;
  }
}

TEST(UsageLedger, ReadsUsageEventsAndRefusesMalformedOnes) {
  // Event 2 would be malformed as usage, so success shows that other kinds are skipped. The last
  // payload has the text "n/a" under an unknown status and is still accepted, which the count of 4
  // confirms.
  std::vector<journal::Event> events = {
      usage(1, R"({"detail":"api","meter":"tokens","status":"reported","step":"t1","value":7})"),
      journal::Event{2, "plan.set", json::Value::object(), 0},
      usage(3, R"({"detail":"api","meter":"tokens","status":"estimated","step":"t1","value":7.0})"),
      usage(4, R"({"detail":"x","meter":"api_dollars","status":"unknown","step":"t2","value":null})"),
      usage(5, R"({"detail":"x","meter":"plan_window","status":"unknown","step":"t2","value":"n/a"})"),
  };
  auto l = Ledger::from_events(events);
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->entries.size(), 4u);
  EXPECT_EQ(l->entries[0], (Entry{"t1", Meter::Tokens, 7.0, Status::Reported, "api"}));
  EXPECT_EQ(l->entries[1], (Entry{"t1", Meter::Tokens, 7.0, Status::Estimated, "api"}));
  EXPECT_EQ(l->entries[2], (Entry{"t2", Meter::ApiDollars, std::nullopt, Status::Unknown, "x"}));
  // The integer 7 and the double 7.0 add up alike, and an estimated value counts as much as a
  // reported one.
  EXPECT_EQ(l->display(Meter::Tokens), "14");

  // Each payload breaks one rule: a value under "unknown", a value absent or null under
  // "reported", an unlisted meter or status, a step that is not text, no detail, and no object at
  // all.
  const char* malformed[] = {
      R"({"detail":"d","meter":"tokens","status":"unknown","step":"s","value":5})",
      R"({"detail":"d","meter":"tokens","status":"reported","step":"s"})",
      R"({"detail":"d","meter":"tokens","status":"reported","step":"s","value":null})",
      R"({"detail":"d","meter":"dollars","status":"reported","step":"s","value":1})",
      R"({"detail":"d","meter":"tokens","status":"guessed","step":"s","value":1})",
      R"({"detail":"d","meter":"tokens","status":"reported","step":5,"value":1})",
      R"({"meter":"tokens","status":"reported","step":"s","value":1})",
      R"([])",
  };
  for (const char* payload : malformed) {
    // The valid event comes first, so the error must carry the id of the bad one, and one bad
    // event fails the call despite the good one.
    std::vector<journal::Event> bad = {usage(1, R"({"detail":"","meter":"tokens","status":"reported","step":"s","value":1})"),
                                       usage(42, payload)};
    auto r = Ledger::from_events(bad);
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error(), "malformed usage event 42") << payload;
  }
}

TEST(UsageRecord, WritesTheUsageEventAndReadsItBack) {
  testkit::TempDir tmp;
  auto j = journal::Journal::open(tmp / "journal.db");
  ASSERT_TRUE(j) << j.error();
  std::vector<Entry> entries = {
      {"t1", Meter::Tokens, 1000.0, Status::Reported, "input+output"},
      {"t1", Meter::ApiDollars, 0.0042, Status::Reconciled, "openai"},
      {"t2", Meter::PlanWindow, std::nullopt, Status::Unknown, "codex"},
  };
  for (const auto& e : entries) ASSERT_TRUE(record(*j, e, 1700000000));
  // Inconsistent entries are stored as unknown so the journal always replays.
  ASSERT_TRUE(record(*j, {"t3", Meter::Tokens, 5.0, Status::Unknown, ""}, 1));
  // JSON has no number for infinity, so this entry can be stored only without its value.
  ASSERT_TRUE(record(*j, {"t3", Meter::Tokens, std::numeric_limits<double>::infinity(), Status::Reported, ""}, 1));

  auto events = j->events_since(0).value();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, "usage");
  EXPECT_EQ(events[0].at, 1700000000);
  // The value is stored as a double, hence "1000.0" here, while the display text drops the point.
  EXPECT_EQ(json::compact(events[0].payload),
            R"({"detail":"input+output","meter":"tokens","status":"reported","step":"t1","value":1000.0})");
  EXPECT_EQ(json::compact(events[2].payload),
            R"({"detail":"codex","meter":"plan_window","status":"unknown","step":"t2","value":null})");

  auto l = Ledger::from_events(events);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(std::vector<Entry>(l->entries.begin(), l->entries.begin() + 3), entries);
  // The 5.0 passed with an unknown status is gone after the round trip, so it cannot reach the
  // token total.
  EXPECT_EQ(l->entries[3], (Entry{"t3", Meter::Tokens, std::nullopt, Status::Unknown, ""}));
  EXPECT_EQ(l->entries[4], (Entry{"t3", Meter::Tokens, std::nullopt, Status::Unknown, ""}));
  EXPECT_EQ(l->display(Meter::Tokens), "1000 (2 entries unknown)");
}

}  // namespace
}  // namespace noxel_core::meters
