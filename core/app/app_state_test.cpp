/*
 * Checks the view App::state returns by creating a small project, shaping it and comparing the
 * JSON members that come back. A project is shaped in three ways: storing a plan through the
 * studio, appending events straight to its journal, or overwriting one of its store files on disk.
 * Members with a row per task arrive as written text, so the tests pass them through
 * json::read_back before indexing them. Several tests take more than one view of the same project,
 * because what is kept between views must follow new events, a changed plan, presentation mode and
 * a switch of project.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "sources/sources.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine_test_support.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::write_text;
using testkit::read_file;

class AppStateView : public AppTest {
 protected:
  fs::path root() { return app().studio->project().root(); }
  // Appends to the journal directly, so a test decides exactly which events the ledger sees. The
  // ASSERT inside ends this helper alone: after a failed append the calling test goes on, with the
  // failure recorded.
  void event(const std::string& kind, const std::string& payload) {
    auto appended = app().studio->journal().append(kind, json::Value::parse(payload), 10);
    ASSERT_TRUE(appended) << appended.error();
  }
  // Uses EXPECT because gtest's ASSERT cannot return from a function that gives a value. A failed
  // view is recorded and comes back as null, so a caller that goes on to use the members in bulk
  // should check for null first.
  json::Value state() {
    auto got = app().state("live");
    EXPECT_TRUE(got) << got.error();
    return got ? *got : json::Value(nullptr);
  }
};

TEST_F(AppStateView, ANewProjectWithoutAPlan) {
  // Must run before create: it covers the check for an open project that state_raw makes ahead of
  // everything else.
  EXPECT_EQ(app().state("live").error(), "no project is open");
  create("demo");
  auto got = app().state("any text at all");
  ASSERT_TRUE(got) << got.error();
  const json::Value& s = *got;
  // The object gives its keys in sorted order, not in the order state_raw sets them. A new member
  // therefore belongs at its alphabetical place in the list below, and the count after it rises by
  // one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "app",         "approved_by",  "artifacts",  "brief",     "budget",     "can_humanise",    "code_files",
      "code_review", "cost_by_route", "engine",    "failure_kinds", "failures", "gate",           "humaniser",
      "links",       "look",         "meters",     "name",      "notes",      "open",            "outbox",
      "plan",        "policy",       "problems",   "project_limit", "review",  "role_info",       "rules",
      "sources",     "stand_ins",    "steps",      "timings",   "tokens_by_model", "too_long",     "usage_rows",
      "web_research", "will_skip",   "writes"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(keys.size(), 38u);
  EXPECT_EQ(s["engine"], "any text at all");
  EXPECT_EQ(s["open"], true);
  EXPECT_EQ(s["name"], "demo");
  EXPECT_EQ(s["brief"], "A brief.");
  EXPECT_TRUE(s["plan"].is_null());
  EXPECT_EQ(s["role_info"], json::Value::object());
  EXPECT_EQ(s["problems"], json::Value::array());
  EXPECT_EQ(s["will_skip"], json::Value::array());
  for (const char* flag : {"web_research", "humaniser", "can_humanise"}) EXPECT_EQ(s[flag], false) << flag;
  EXPECT_TRUE(s["approved_by"].is_null());
  EXPECT_TRUE(s["budget"].is_null());
  EXPECT_TRUE(s["rules"].is_null());
  EXPECT_TRUE(s["look"].is_null());
  EXPECT_TRUE(s["code_review"]["head"].is_null());
  EXPECT_EQ(s["gate"], "not_approved");
  // "why" stays null although "opens" is false: app_view gives the reason only when the project
  // has a page, and a new project has none.
  EXPECT_EQ(s["app"].dump(), R"({"opens":false,"page":false,"why":null})");
}

TEST_F(AppStateView, APlanGivesItsMembers) {
  create("demo");
  plan::Plan p = engine::testing::two_steps();
  // A team member whose role find_role does not know. The plan is still stored, and state_raw
  // passes over the member when it fills role_info instead of failing the view.
  p.team.push_back({"no-such-role", "R3", "claude-sonnet-5-5", "low"});
  ASSERT_TRUE(app().studio->set_plan(p, 5));
  ASSERT_TRUE(app().approve("Ada", kNow));
  const json::Value s = state();
  EXPECT_EQ(s["plan"]["stages"].size(), 2u);
  EXPECT_EQ(s["approved_by"], "Ada");
  EXPECT_EQ(s["gate"], "allowed");
  EXPECT_TRUE(s["role_info"].contains("writer"));
  EXPECT_TRUE(s["role_info"].contains("reviewer"));
  EXPECT_FALSE(s["role_info"].contains("no-such-role"));
}

TEST_F(AppStateView, StepsWhoseEveryWaitLeftThePlanWillBeSkipped) {
  create("demo");
  plan::Plan p = engine::testing::two_steps();
  // Three cases for steps_left_without_input. s1 waits for nothing and is passed over; both_gone
  // misses 2 of its 2 waits and is listed; one_gone misses only x3, 1 of 2, so it still has the
  // input of s1 and is not listed.
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write.", {}, std::nullopt},
              plan::Stage{"both_gone", "Both gone", "writer", "Write.", {"x1", "x2"}, std::nullopt},
              plan::Stage{"one_gone", "One gone", "writer", "Write.", {"s1", "x3"}, std::nullopt}};
  auto stored = app().studio->set_plan(p, 5);
  ASSERT_TRUE(stored) << fmt::format("{}", fmt::join(stored.error(), " | "));
  const json::Value s = state();
  EXPECT_EQ(s["will_skip"].dump(), R"([{"id":"both_gone","missing":["x1","x2"],"title":"Both gone"}])");
}

TEST_F(AppStateView, RateLimitFailuresAlsoHaveAKind) {
  create("demo");
  // Text stands in front of the known sentence to show that kind_of still finds the kind inside a
  // longer reason.
  const std::string limited = "paused: " + api_limits::sentence(api_limits::Kind::PerMinute, false, false);
  // The failure event names only its task, so this dispatch is what ties t1 to s1. Without it the
  // reason could not be filed under the stage.
  event("worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})");
  event("worker.failed", json::Value{{"task", "t1"}, {"reason", limited}}.dump());
  event("worker.dispatched", R"({"task":"t2","stage":"s2","kind":"stage"})");
  event("worker.failed", R"({"task":"t2","reason":"the writer gave no answer"})");
  const json::Value s = state();
  EXPECT_EQ(s["failures"], (json::Value{{"s1", limited}, {"s2", "the writer gave no answer"}}));
  // s2 appears in failures but not here, since its reason is no limit sentence and kind_of gives
  // nothing for it.
  EXPECT_EQ(s["failure_kinds"], (json::Value{{"s1", "per_minute"}}));
}

// A file put in place of a store to make its supplier fail; `undo` puts back what was there.
struct StoreBreak {
  // Serves only to name the pair in a failed check's message.
  std::string name;
  std::string relative;
};

// Takes all 15 pairs of the 6 breaks. For each pair it gets the sentence with the later store
// broken, with both broken, and with the earlier one broken; the sentence for both must be that of
// the earlier store. Moving one of these suppliers in state_raw means moving its row in the table
// too.
TEST_F(AppStateView, TheFirstSupplierInTableOrderDecidesTheFailure) {
  // In the order the members are computed.
  const std::vector<StoreBreak> breaks = {
      {"brief", "project.json"},
      {"sources", "sources/src-1/snapshot.json"},
      {"artifacts", "artifacts.json"},
      {"notes", "notes.json"},
      {"rules", "exercise.json"},
      {"look", "look.json"},
  };
  create("demo");
  struct Kept {
    // Tells a store that was missing from one that was empty: undo removes the first and writes
    // the second back.
    bool existed;
    std::string text;
  };
  // Keeps the old text before overwriting it. The argument must be an element of breaks itself,
  // not a copy, because its address gives its index and so the number of spaces: brief gets 1,
  // look gets 6.
  auto apply = [&](const StoreBreak& b) {
    const fs::path path = root() / b.relative;
    Kept kept{fs::exists(path), fs::exists(path) ? read_file(path) : ""};
    // Spaces in front make each store's parse failure name its own column.
    write_text(path, std::string(static_cast<std::size_t>(&b - breaks.data()) + 1, ' ') + "{not json");
    return kept;
  };
  auto undo = [&](const StoreBreak& b, const Kept& kept) {
    const fs::path path = root() / b.relative;
    if (kept.existed)
      write_text(path, kept.text);
    else
      fs::remove(path);
  };
  // A view that succeeds gives a fixed text instead of an error, so the checks below can compare
  // plain strings whatever happened.
  auto sentence = [&] {
    auto got = app().state("live");
    return got ? std::string("(no failure)") : got.error();
  };
  // Stops one short of the end because the last break has no later one to pair with.
  for (std::size_t first = 0; first + 1 < breaks.size(); ++first) {
    for (std::size_t second = first + 1; second < breaks.size(); ++second) {
      const Kept second_kept = apply(breaks[second]);
      const std::string alone_second = sentence();
      const Kept first_kept = apply(breaks[first]);
      const std::string both = sentence();
      // The later store is put back while the earlier is still broken, which gives the earlier
      // one's own sentence without breaking it again.
      undo(breaks[second], second_kept);
      const std::string alone_first = sentence();
      undo(breaks[first], first_kept);
      const std::string pair = breaks[first].name + " before " + breaks[second].name;
      EXPECT_NE(alone_first, "(no failure)") << pair;
      EXPECT_NE(alone_second, "(no failure)") << pair;
      // If two stores failed with the same sentence, the check below would pass whichever supplier
      // ran first, so the sentences must differ for the pair to prove an order.
      EXPECT_NE(alone_first, alone_second) << pair;
      EXPECT_EQ(both, alone_first) << pair;
    }
  }
  // With every break undone the view must succeed again, which shows that no pair left damage
  // behind for the next.
  EXPECT_TRUE(app().state("live")) << sentence();
}

TEST_F(AppStateView, WhatTheViewCanDoWithoutOnlyChangesItsMember) {
  create("demo");
  write_text(root() / "outbox.json", "{not json");
  write_text(root() / "writes.json", "{not json");
  const json::Value s = state();
  // The two fall back differently: an unreadable outbox becomes null, while unreadable writes
  // become an empty list.
  EXPECT_TRUE(s["outbox"].is_null());
  EXPECT_EQ(s["writes"], json::Value::array());
  EXPECT_TRUE(s["plan"].is_null());
  EXPECT_TRUE(s["rules"].is_null());
  EXPECT_TRUE(s["look"].is_null());
  EXPECT_TRUE(s["budget"].is_null());
  EXPECT_TRUE(s["code_review"]["head"].is_null());
}

TEST_F(AppStateView, PresentationModeScrubsEveryDepth) {
  create("demo");
  const std::string home = "/home/ada";
  auto store = sources::SourceStore::open(root());
  ASSERT_TRUE(store) << store.error();
  auto kept = store->import_with("notes.txt", "Some notes for the brief.", {}, home + "/Documents/notes.txt");
  ASSERT_TRUE(kept);
  // Puts members that presentation mode drops at three depths: "token" at the top, "headers" one
  // object down, and another "token" in an object inside an array.
  event("fallback.used",
        R"({"stage":"s1","to_route":"R5","token":"abc","deeper":{"headers":{"x":"y"},"kept":[{"token":"z"}]}})");
  // A model named by its file: the rows per task carry it as written text.
  event("usage", R"({"step":"t1","meter":"tokens","value":5,"status":"reported","detail":"/home/ada/models/local"})");
  event("worker.timing", R"({"task":"t1","route":"local","model":"/home/ada/models/local","secs":1})");
  const json::Value plain = state();
  ASSERT_EQ(plain["sources"].size(), 1u);
  EXPECT_EQ(plain["sources"][0]["origin"], home + "/Documents/notes.txt");
  EXPECT_TRUE(plain["stand_ins"]["s1"].contains("token"));

  // Switched on after the plain view was taken, so both views show the same project and differ
  // only by the scrubbing.
  app().set_presentation(true, home);
  const json::Value shown = state();
  EXPECT_EQ(shown["sources"][0]["origin"], "~/Documents/notes.txt");
  // Dropped members go with their whole value, but what held them stays: the array keeps its
  // element, now an empty object.
  EXPECT_EQ(shown["stand_ins"]["s1"].dump(), R"({"deeper":{"kept":[{}]},"stage":"s1","to_route":"R5"})");
  EXPECT_EQ(json::read_back(plain["usage_rows"])[0]["model"], home + "/models/local");
  EXPECT_EQ(json::read_back(shown["usage_rows"])[0]["model"], "~/models/local");
  EXPECT_EQ(json::read_back(shown["timings"])["t1"]["model"], "~/models/local");
  // Searches the whole written view, so a member not checked by name above, or one carried as
  // written text, cannot still hold the home path.
  EXPECT_EQ(json::compact(shown).find(home), std::string::npos);
  // state_raw skips the scrubbing even with presentation on. Being equal to the earlier plain view
  // also shows that the scrubbed view did not alter the row texts kept between calls.
  auto raw = app().state_raw("live");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, plain);
}

// The view with its rows per task (usage_rows, steps, timings) made afresh from the whole journal
// as values, the way every view once made them.
json::Value with_rows_made_afresh(const flow::Studio& ledger, json::Value view) {
  json::Value usage = json::Value::array();
  // Held in a named vector because value() refers into the temporary result; before C++23, looping
  // over it directly would read rows already destroyed. The timings below are held for the same
  // reason.
  const std::vector<usage::Row> rows = App::usage_rows(ledger).value();
  for (const auto& row : rows) usage.push_back(usage::to_value(row));
  view["usage_rows"] = std::move(usage);
  json::Value steps = json::Value::array();
  for (const auto& row : ledger.usage_totals().value()->step_rows())
    steps.push_back(json::Value{{"plan_window", row.plan_window}, {"step", row.step}, {"tokens", row.tokens}});
  view["steps"] = std::move(steps);
  json::Value timings = json::Value::object();
  const std::vector<flow::Timing> records = ledger.timings().value();
  for (const auto& timing : records)
    timings[timing.task] = json::Value{{"model", timing.model}, {"route", timing.route}, {"seconds", timing.secs}};
  view["timings"] = std::move(timings);
  return view;
}

TEST_F(AppStateView, TheRowsPerTaskAreWrittenAsTheyWereMadeAfresh) {
  create("rows");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  // Compares both the compact and the indented writing, since text kept in compact form must still
  // come out right when the view is written indented. The read_back check then shows that readers
  // get equal values.
  auto same_as_afresh = [&](std::string_view when) {
    const json::Value view = state();
    if (view.is_null()) return;
    const json::Value afresh = with_rows_made_afresh(*app().studio, view);
    EXPECT_EQ(json::compact(view), json::compact(afresh)) << when;
    EXPECT_EQ(json::pretty(view), json::pretty(afresh)) << when;
    for (const char* member : {"usage_rows", "steps", "timings"})
      EXPECT_EQ(json::read_back(view[member]), afresh[member]) << when << ": " << member;
  };
  same_as_afresh("before any task");
  // Priced and unpriced usage, plan-window readings (one without a number), a timing replaced by
  // a later one, and texts that need escaping.
  event("worker.dispatched", R"({"task":"t1","stage":"s1","kind":"stage"})");
  event("usage", R"({"step":"t1","meter":"tokens","value":1200,"status":"reported","detail":"m \"quoted\""})");
  event("usage", R"({"step":"t1","meter":"api_dollars","value":0.0125,"status":"reported","detail":"cost"})");
  event("usage", R"({"step":"t1","meter":"plan_window","value":40,"status":"reported","detail":"weekly"})");
  event("worker.timing", R"({"task":"t1","route":"R3","model":"m-3","secs":1.5})");
  event("worker.dispatched", R"({"task":"t2","stage":"s2","kind":"stage"})");
  event("usage", R"({"step":"t2","meter":"tokens","value":null,"status":"unknown","detail":"m-2"})");
  event("usage", R"({"step":"t2","meter":"api_dollars","value":null,"status":"unknown","detail":"cost"})");
  event("usage", R"({"step":"t3","meter":"plan_window","value":"n/a","status":"unknown","detail":"w"})");
  event("usage", R"({"step":"t3","meter":"tokens","value":null,"status":"unknown","detail":"m-3"})");
  // t10 has a timing but no usage or dispatch, so it appears in timings and is not among the 4
  // usage rows counted at the end.
  event("worker.timing", R"({"task":"t10","route":"R5","model":"m\u0001","secs":2})");
  same_as_afresh("after the first tasks");
  // Later events that change earlier rows: more usage of the first task; then, each alone, its
  // second timing and a dispatch of a task already counted.
  event("usage", R"({"step":"t1","meter":"tokens","value":0.5,"status":"estimated","detail":"m"})");
  // The first event for t4, with no dispatch before it: a row is added in the same step that
  // changes the one for t1.
  event("usage", R"({"step":"t4","meter":"tokens","value":7,"status":"reported","detail":"m"})");
  same_as_afresh("after more usage of an earlier task");
  event("worker.timing", R"({"task":"t1","route":"R5","model":"m-5","secs":3})");
  same_as_afresh("after a second timing of an earlier task");
  event("worker.dispatched", R"({"task":"t3","stage":"s2","kind":"stage"})");
  same_as_afresh("after a dispatch of a task already counted");
  // A plan whose steps have other titles and owners names other roles in the rows already written.
  plan::Plan changed = engine::testing::two_steps();
  changed.stages[0].title = "First draft";
  std::swap(changed.stages[0].owner_role, changed.stages[1].owner_role);
  ASSERT_TRUE(app().studio->set_plan(changed, 6));
  same_as_afresh("after the plan changed");
  const json::Value rows = json::read_back(state()["usage_rows"]);
  ASSERT_EQ(rows.size(), 4u);
  // t1 was dispatched for s1, whose owner has just been swapped with that of the second step. The
  // role comes from the plan, so a row kept from before the change would still name the old owner.
  EXPECT_EQ(rows[0]["role"], "reviewer");
}

TEST_F(AppStateView, LaterViewsReadOnlyTheEventsSinceAndShowWhatAFreshOneShows) {
  create("long");
  ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  // Writes 4 events per task, with a token value that differs by task: task 41 gets 141. The
  // doubled braces are fmt's way of writing one literal brace.
  auto spend = [&](int task) {
    const std::string id = fmt::format("t{}", task);
    event("worker.dispatched", fmt::format(R"({{"task":"{}","stage":"s1","kind":"stage"}})", id));
    event("usage", fmt::format(R"({{"step":"{}","meter":"tokens","value":{},"status":"reported","detail":"m"}})", id,
                               100 + task));
    event("usage", fmt::format(R"({{"step":"{}","meter":"api_dollars","value":0.5,"status":"reported","detail":"c"}})",
                               id));
    event("worker.finished", fmt::format(R"({{"task":"{}"}})", id));
  };
  for (int task = 1; task <= 40; ++task) spend(task);
  // This view has to come before the count starts: it brings the ledger and the kept rows up to
  // date with the first 160 events, leaving the next view only what spend(41) adds.
  const json::Value first = state();
  ASSERT_EQ(json::read_back(first["usage_rows"]).size(), 40u);

  spend(41);
  // The counter is shared by all journals and keeps growing, so the test takes the difference of
  // two readings.
  const std::uint64_t read_before = journal::Journal::events_read();
  const json::Value later = state();
  const std::uint64_t read = journal::Journal::events_read() - read_before;
  // The ledger and the kept usage rows each read the four new events; nothing from the first.
  EXPECT_LE(read, 8u);

  // What a view from a freshly opened project shows.
  App fresh;
  // Shares the folder and clock of the fixture's app but none of what it has kept, so its rows
  // must come from the journal on disk.
  fresh.root = app().root;
  fresh.clock = app().clock;
  ASSERT_TRUE(fresh.open_project("long"));
  // The open's one pass over the journal made the usage rows too: its first view reads no event.
  const std::uint64_t opened_read = journal::Journal::events_read();
  const json::Value whole = fresh.state("live").value();
  EXPECT_EQ(journal::Journal::events_read(), opened_read);
  for (const char* member : {"usage_rows", "steps", "meters", "cost_by_route", "tokens_by_model", "timings"})
    EXPECT_EQ(json::compact(later[member]), json::compact(whole[member])) << member;
  EXPECT_EQ(json::read_back(later["usage_rows"]).size(), 41u);
}

TEST_F(AppStateView, TheKeptUsageRowsFollowTheOpenProject) {
  // The task is named after its project, so rows carried over from the other project would show up
  // as a wrong name or a second row.
  for (const std::string name : {"first", "second"}) {
    create(name);
    event("usage", fmt::format(R"({{"step":"{}-task","meter":"tokens","value":1,"status":"reported","detail":"m"}})",
                               name));
    const json::Value rows = json::read_back(state()["usage_rows"]);
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(rows[0]["task"], name + "-task");
  }
  // Going back to a project opened earlier must bring its own row back, not leave the second
  // project's row in place.
  ASSERT_TRUE(app().open_project("first"));
  EXPECT_EQ(json::read_back(state()["usage_rows"])[0]["task"], "first-task");
}

}  // namespace
}  // namespace noxel_core::app
