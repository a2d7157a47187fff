/*
 * Checks how a project's open decisions become one sorted list of items, and how a cache answers
 * for that list without replaying the journal. The fixtures build a project on disk that holds
 * decisions of each kind, and collect() over a freshly opened project serves as the reference. A
 * Cache is then asked for the same project after changes to its inputs, across restarts through a
 * saved summaries file, and under a watcher or clock the test controls. Whether the journal was
 * replayed is judged by how far journal::Journal::reads_made() moves. The last tests take the
 * summaries' store, its fingerprints and its text files by themselves, and projects with no plan
 * or a changed one.
 */
#include "review/decision_inbox.hpp"

#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code/code_review.hpp"
#include "outbound/writes.hpp"
#include "review/coordinator.hpp"
#include "review/inbox_summary.hpp"
#include "review/peer_test_support.hpp"
#include "store/journal.hpp"
#include "testkit/tempdir.hpp"
#include "util/fd.hpp"
#include "util/watch.hpp"

namespace noxel_core::decision_inbox {
namespace {

// A complete item as JSON. The refusal tests start from it and spoil one thing at a time, so an
// error can come from nothing but that change.
json::Value item_json() {
  return json::Value{{"project", "alpha"}, {"stage", "s1"},       {"id", "plan"},
                     {"tier", "consequential"}, {"kind", "plan"}, {"title", "T"},
                     {"anchor", "plan-approval"}, {"revision", "abc"}};
}

// The title carries quotes and an arrow on purpose: the quotes come out escaped while the arrow
// stays as it is. Comparing the whole text also pins the order of the keys.
TEST(DecisionInboxItem, ReadsWhatItWrites) {
  const Item item{"alpha", "s1", "plan", policy::Tier::Consequential, "plan", "T \"\u2192\"", "plan-approval", "abc"};
  const json::Value back = json::parse(compact(item)).value();
  EXPECT_EQ(read_item(back).value(), item);
  EXPECT_EQ(compact(item),
            "{\"project\":\"alpha\",\"stage\":\"s1\",\"id\":\"plan\",\"tier\":\"consequential\",\"kind\":\"plan\","
            "\"title\":\"T \\\"\u2192\\\"\",\"anchor\":\"plan-approval\",\"revision\":\"abc\"}");
}

TEST(DecisionInboxItem, RefusesMissingKeysOtherTiersAndWrongShapes) {
  struct Case {
    std::string what;
    json::Value value;
    std::string error;
  };
  std::vector<Case> cases;
  // Each key is dropped in turn from a fresh copy, which shows that no field has a default: even a
  // missing anchor or title refuses the item.
  for (const char* key : {"project", "stage", "id", "tier", "kind", "title", "anchor", "revision"}) {
    json::Value v = item_json();
    v.erase(key);
    cases.push_back({std::string("without ") + key, v, fmt::format("missing field `{}`", key)});
  }
  json::Value urgent = item_json();
  urgent["tier"] = "urgent";
  cases.push_back({"unknown tier", urgent,
                   "unknown variant `urgent`, expected one of `destructive`, `consequential`, `reversible`"});
  // A key present with null is not treated as a missing one: the error speaks of the type, not of
  // the field.
  json::Value null_title = item_json();
  null_title["title"] = nullptr;
  cases.push_back({"null title", null_title, "invalid type: null, expected a string"});
  cases.push_back({"a number", json::Value(5), "invalid type: integer `5`, expected struct Item"});
  for (const Case& c : cases) EXPECT_EQ(read_item(c.value).error(), c.error) << c.what;

  // Unknown keys are skipped.
  json::Value extra = item_json();
  // The extra key has to be harmless in an otherwise complete item, so a reader can take items
  // that carry more than it knows.
  extra["note"] = 1;
  EXPECT_TRUE(read_item(extra).has_value());
}

TEST(DecisionInboxItem, OneRefusedElementRefusesTheWholeList) {
  json::Value list = json::Value::array({item_json(), item_json()});
  ASSERT_EQ(read_items(list).value().size(), 2u);
  // The first element stays readable, so this would catch a reader that returned the good part of
  // the list.
  list[1]["tier"] = "other";
  EXPECT_FALSE(read_items(list).has_value());
}

// Traces the four keys in turn. "d" leads by its tier although its project is "z". Among the
// consequential items of project "a", stage "S" precedes "s" because the comparison is by byte.
// Then come the ids "1", "1", "10" and the accented letter, whose first byte is above the ASCII
// range. "first" and "second" agree in all four keys, so they show that the sort is stable. The
// reversible item comes last.
TEST(DecisionInboxItem, SortsByTierProjectStageAndIdKeepingTiesInOrder) {
  auto make = [](std::string project, std::string stage, std::string id, policy::Tier tier, std::string title) {
    return Item{std::move(project), std::move(stage), std::move(id), tier, "k", std::move(title), "", ""};
  };
  std::vector<Item> items = {
      make("b", "s", "1", policy::Tier::Reversible, "r"),
      make("a", "s", "1", policy::Tier::Consequential, "first"),
      make("a", "s", "1", policy::Tier::Consequential, "second"),
      make("a", "s", "10", policy::Tier::Consequential, "longer"),
      make("a", "S", "2", policy::Tier::Consequential, "upper"),
      make("z", "", "", policy::Tier::Destructive, "d"),
      make("a", "s", "\u00e9", policy::Tier::Consequential, "byte"),
  };
  sort(items);
  std::vector<std::string> titles;
  for (const Item& item : items) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"d", "upper", "first", "second", "longer", "byte", "r"}));
}

// A project that holds every kind of decision: s1's result reviewed with three findings (one
// accepted, one escalated), code drafts, external writes, coordinator proposals, a blocked and a
// stopped step, and, once the approval hash has moved, two action requests.
class InboxTest : public peer::testing::PeerRunTest {
 protected:
  // The steps build on each other. The findings must exist before one is accepted and one
  // escalated, which leaves F1 open, and hash_ must be read after the last file the approval
  // covers is written but before ask() stamps it into a request.
  void SetUp() override {
    reviewed({{"F1", "The rise is 5%", "4%"}, {"F2", "There is no date", "line 1"}, {"F3", "Tone", "all"}});
    ASSERT_TRUE(peer_.decide(studio_, "s1", "F3", review::Accept{}, kNow).has_value());
    // This event goes straight into the journal, so the test chooses its reason and time. In the
    // list the escalated F2 changes its kind from finding to escalation and rises from reversible
    // to consequential.
    ASSERT_TRUE(studio_.journal()
                    .append("decision.escalated",
                            {{"base", head()}, {"by", "Ada"}, {"finding", "F2"}, {"name", "s1"}, {"reason", "mine"}}, 5)
                    .has_value());

    // The task to fail comes from the dispatch, so the two go in this order. With the blocked
    // event after them, s2 yields two separate items, failed-s2 and blocked-s2.
    auto run = studio_.dispatch("s2", kAt);
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(studio_.fail(run->task, "the provider refused", {}, kAt).has_value());
    ASSERT_TRUE(studio_.journal().append("stage.blocked", {{"stage", "s2"}, {"reason", "the numbers are missing"}}, 6));

    // Two drafts that differ in task and status: the pending t7 must be listed, and the applied t8
    // must not.
    for (auto [task, status] : {std::pair{"t7", code_review::Status::Pending}, {"t8", code_review::Status::Applied}}) {
      code_review::Draft draft;
      draft.task = task;
      draft.stage = "s2";
      draft.status = status;
      ASSERT_TRUE(code_review::save(root(), draft).has_value());
    }

    // Both writes share one kind, so their status alone decides that w1 is listed and the
    // cancelled w2 is left out.
    const writes::Kind kind{writes::Kind::Github{"owner/name", "noxel/first", {{"a.md", "A"}}}};
    testkit::write_file(root() / "writes.json",
                        writes::saved_text({writes::Write{"w1", kind, {writes::Status::Proposed{}}},
                                            writes::Write{"w2", kind, {writes::Status::Cancelled{}}}}));

    // The list starts with the user's turn already in it, which shifts the numbering of the
    // proposals below by one.
    std::vector<coordinator::Turn> turns(1);
    turns[0].role = "user";
    turns[0].text = "Add a check step";
    for (const char* status : {"superseded", "pending", "blocked", "applied", "dismissed"}) {
      coordinator::Turn reply;
      reply.role = "assistant";
      reply.text = "Here is a change";
      reply.by = "lead (m)";
      reply.proposal.emplace();
      // The id comes from the number of turns before this one is added: superseded is p1, pending
      // p2, blocked p3, applied p4 and dismissed p5. Of these p2 and p3 are expected in the list.
      // Reordering the statuses would change the ids that other tests name.
      reply.proposal->id = fmt::format("p{}", turns.size());
      reply.proposal->status = status;
      turns.push_back(std::move(reply));
    }
    ASSERT_TRUE(coordinator::save(root(), turns).has_value());

    // Anything the approval covers moves the hash: the plan waits for approval again.
    testkit::write_file(root() / "selection.json", "[]");
    // Read once, here. Requests asked later in a test still carry this value, even if the test has
    // moved the approval hash since.
    hash_ = studio_.approval_hash().value();
    // The two requests cover both ways to a title. a2 names its tool and target, while a1 has an
    // empty action and so falls back to the words "action" and "target" and to an empty stage.
    ask("a2", {{"payload_hash", ""}, {"stage", "s1"}, {"target", "notes/old.md"}, {"tool", "delete"}}, "destructive");
    ask("a1", json::Value::object(), "consequential");
  }

  // A "policy.action" request still waiting under the current approval hash.
  void ask(const std::string& id, json::Value action, const std::string& tier) {
    // The scope ties the request to an approval hash, and the outcome "asked" is what leaves it
    // open. The tier is passed as plain text so that a test can also write one that cannot be
    // read.
    json::Value payload{{"action", std::move(action)}, {"id", id},         {"outcome", "asked"},
                        {"role", "writer"},            {"scope", hash_}, {"tier", tier}};
    ASSERT_TRUE(studio_.journal().append("policy.action", payload, 7).has_value());
  }

  // The approval hash after SetUp's last change to a covered file. It is the scope of the requests
  // and also the revision expected on the collected items.
  std::string hash_;
};

// Checks the full list at once, so an item too many fails as surely as one missing or out of
// place.
TEST_F(InboxTest, CollectsEveryKindInUrgencyOrder) {
  const flow::Studio studio = open();
  auto items = collect("Atlas", studio);
  ASSERT_TRUE(items.has_value()) << items.error();

  // Holds the fields that differ from row to row. The project and the revision are the same for
  // the whole list and are filled in at the comparison.
  struct Row {
    std::string kind, id, stage;
    policy::Tier tier;
    std::string title, anchor;
  };
  using enum policy::Tier;
  // The order follows tier, stage and id, not kind. Within the consequential rows a1 comes first
  // since its empty stage sorts before "s1". Then p2 and p3 precede "plan" because digits sort
  // before letters, followed by "s1:F2" and "w1". Stage s2 follows with "blocked-s2" before
  // "failed-s2". The accepted finding F3 has no row.
  const std::vector<Row> expected = {
      {"action", "a2", "s1", Destructive, "delete \u2192 notes/old.md", "decision-a2"},
      {"code", "t7", "s2", Destructive, "Review code diff (pending)", "code-t7"},
      {"action", "a1", "", Consequential, "action \u2192 target", "decision-a1"},
      {"proposal", "p2", "s1", Consequential, "Review the coordinator's proposed changes", "coordinator-panel"},
      {"proposal", "p3", "s1", Consequential, "Review the coordinator's proposed changes", "coordinator-panel"},
      {"plan", "plan", "s1", Consequential, "Review and approve the current plan and permissions", "plan-approval"},
      {"escalation", "s1:F2", "s1", Consequential, "There is no date", "finding-s1-F2"},
      {"write", "w1", "s1", Consequential, "Review an external write proposal", "write-w1"},
      {"escalation", "blocked-s2", "s2", Consequential, "the numbers are missing", "step-s2"},
      {"failure", "failed-s2", "s2", Consequential, "A step stopped: the provider refused", "step-s2"},
      {"finding", "s1:F1", "s1", Reversible, "The rise is 5%", "finding-s1-F1"},
  };
  // Must stop the test on a mismatch, since at(i) below would throw if the list were shorter than
  // expected.
  ASSERT_EQ(items->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Row& row = expected[i];
    EXPECT_EQ(items->at(i), (Item{"Atlas", row.stage, row.id, row.tier, row.kind, row.title, row.anchor, hash_}))
        << "item " << i;
  }
  EXPECT_EQ(compact(items->at(0)), "{\"project\":\"Atlas\",\"stage\":\"s1\",\"id\":\"a2\",\"tier\":\"destructive\","
                                   "\"kind\":\"action\",\"title\":\"delete \u2192 notes/old.md\",\"anchor\":\"decision-a2\","
                                   "\"revision\":\"" + hash_ + "\"}");
}

// One unreadable input has to fail the collection rather than shorten the list, because a shorter
// list would look as if there were less to decide.
TEST_F(InboxTest, AFailingInputFailsTheWholeCollection) {
  // The damage is a function so that it happens in its own round, not when the table is built. An
  // empty error means that failing is enough and the wording is left open.
  struct Case {
    std::string what;
    std::function<void()> breaks;
    std::string error;
  };
  // Kept as a string because the expected error begins with this very path.
  const std::string chat = (root() / "chats" / "_coordinator.json").string();
  const std::vector<Case> cases = {
      {"tier", [&] { ask("a3", json::Value::object(), "urgent"); },
       "unknown variant `urgent`, expected one of `destructive`, `consequential`, `reversible`"},
      {"chat", [&] { testkit::write_file(chat, "{}"); }, chat + ": invalid type: map, expected a sequence"},
      {"draft", [&] { testkit::write_file(root() / "code-review" / "drafts" / "t9.json", "{"); }, ""},
      {"writes", [&] { testkit::write_file(root() / "writes.json", "[1]"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Besides setting the starting point, this shows that the mending at the end of the previous
    // round worked. Without it a leftover fault could make the next case pass for the wrong
    // reason.
    ASSERT_TRUE(collect("Atlas", open()).has_value());
    c.breaks();
    auto broken = collect("Atlas", open());
    ASSERT_FALSE(broken.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(broken.error(), c.error);
    }
    // Mend it again for the next case.
    if (c.what == "tier") {
      // The unreadable request stays in the journal. A rejection naming its id settles it, after
      // which its tier no longer stands in the way of a collection.
      ASSERT_TRUE(studio_.journal().append("policy.rejected", {{"id", "a3"}}, 8).has_value());
    }
    // An empty list is enough to make the chat readable again. The proposals are gone from here
    // on, which the remaining cases do not depend on.
    if (c.what == "chat") testkit::write_file(chat, "[]");
    if (c.what == "draft") std::filesystem::remove(root() / "code-review" / "drafts" / "t9.json");
  }
}

// One cache lives through a chain of changes, and after each one its answer is compared with that
// of a project opened from scratch. A ledger that missed an event or a file would show at the step
// that caused it.
TEST_F(InboxTest, TheCacheGivesWhatAFreshLedgerGivesAsTheProjectChanges) {
  Cache cache;
  // The changes add up, so their order is part of the test: the source can be rewritten because
  // the entry before it made the file, and the last approval covers the text as rewritten.
  std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"a finding decided", [&] { ASSERT_TRUE(peer_.decide(studio_, "s1", "F1", review::Accept{}, kNow).has_value()); }},
      {"a finding escalated", [&] {
         ASSERT_TRUE(studio_.journal()
                         .append("decision.escalated",
                                 {{"base", head()}, {"by", "Ada"}, {"finding", "F1"}, {"name", "s1"}, {"reason", "mine"}}, 8)
                         .has_value());
       }},
      {"the result changed", [&] {
         // Its reviews no longer hold: their findings leave the inbox.
         ASSERT_TRUE(studio_.journal()
                         .append("artifact.changed", {{"base", head()}, {"by", "writer"}, {"material", true},
                                                      {"name", "s1"}, {"sha256", std::string(64, 'b')}}, 9)
                         .has_value());
       }},
      {"a draft saved", [&] {
         code_review::Draft draft;
         draft.task = "t9";
         draft.stage = "s1";
         draft.status = code_review::Status::Stale;
         ASSERT_TRUE(code_review::save(root(), draft).has_value());
       }},
      {"an action request", [&] { ask("a4", json::Value::object(), "reversible"); }},
      {"the plan approved again", [&] { ASSERT_TRUE(studio_.approve("Ada", 30).has_value()); }},
      {"a step blocked", [&] {
         ASSERT_TRUE(studio_.journal().append("stage.blocked", {{"stage", "s1"}, {"reason", "wait"}}, 31).has_value());
       }},
      {"a source added", [&] {
         std::filesystem::create_directories(root() / "sources");
         // Five bytes, like the "south" that replaces it in the next change, so the file's size
         // alone cannot give that rewrite away.
         testkit::write_file(root() / "sources" / "notes.md", "north");
       }},
      {"the source rewritten", [&] { testkit::write_file(root() / "sources" / "notes.md", "south"); }},
      {"approved again with the source", [&] { ASSERT_TRUE(studio_.approve("Ada", 32).has_value()); }},
  };
  std::size_t sizes_seen = 0;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    auto cached = cache.collect("Atlas", root());
    ASSERT_TRUE(cached.has_value()) << cached.error();
    EXPECT_EQ(*cached, collect("Atlas", open()).value());
    // Two empty lists are equal too. The sum guards against a run in which the comparisons all
    // passed with nothing in them.
    sizes_seen += cached->size();
  }
  EXPECT_GT(sizes_seen, 0u);

  // A forgotten project is opened afresh.
  cache.forget(root());
  // After forget() the cache holds no ledger for the folder, so this answer cannot lean on what
  // the earlier rounds left in memory.
  EXPECT_EQ(cache.collect("Atlas", root()).value(), collect("Atlas", open()).value());
}

// ---- summaries kept between starts

// A clock an hour ahead: whatever the test wrote has settled by then.
std::int64_t an_hour_later() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Wall-clock time in nanoseconds, the scale on which the file times are kept, since the two are
  // compared. The added 3'600'000'000'000 ns are 3600 seconds. The seconds are widened to 64 bits
  // before they are multiplied.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + 3'600'000'000'000;
}

// Adds restarts to the project above. Each call of start() plays one run of the program, so what
// passes from one call to the next goes through files, not through memory.
class InboxSummaryTest : public InboxTest {
 protected:
  std::filesystem::path summaries() const { return app() / "inbox-summaries.json"; }

  // One run of the program: a new cache over the summaries' file, the page's inbox, then the
  // poller's, and the file saved. Gives the page's inbox and whether the journal was read for it.
  std::pair<Result<std::vector<Item>>, bool> start(const std::string& name = "Atlas",
                                                   Cache::Clock clock = an_hour_later) {
    // The file has to be named before the first collection, since that is the call that may be
    // answered from it.
    Cache cache(std::move(clock));
    cache.keep_summaries(summaries());
    const std::uint64_t reads = journal::Journal::reads_made();
    auto items = cache.collect(name, root());
    // The count is compared before the second collection, so the flag speaks of the first answer
    // alone.
    const bool replayed = journal::Journal::reads_made() != reads;
    // A project with no summary to check is summarised on its second collection, not its first.
    // Without this call the file would gain no summary, and the next start would have to replay
    // the journal as well.
    auto polled = cache.collect(name, root());
    // Compares success, not contents, because start() is also used with a broken input, where both
    // collections must fail alike.
    EXPECT_EQ(polled.has_value(), items.has_value());
    EXPECT_TRUE(cache.save_summaries().has_value());
    return {std::move(items), replayed};
  }

  std::vector<Item> fresh(const std::string& name = "Atlas") {
    auto items = collect(name, open());
    EXPECT_TRUE(items.has_value()) << items.error();
    // On a failure this gives an empty list after the expectation has recorded the error, so the
    // caller's comparison still runs instead of reading a value that is not there.
    return items.value_or(std::vector<Item>());
  }
};

// The first start finds no file and must read the journal. The second must not, and has to give
// the same items.
TEST_F(InboxSummaryTest, AnUnchangedProjectIsAnsweredFromItsSummaryWithoutItsJournal) {
  auto [first, replayed] = start();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(replayed);
  std::set<std::string> kinds;
  for (const Item& item : *first) kinds.insert(item.kind);
  // Makes sure that the comparison below covers a varied list. The fixture yields eight kinds, so
  // six leaves some room.
  EXPECT_GE(kinds.size(), 6u);
  struct stat st {};
  ASSERT_EQ(::stat(summaries().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the owner alone
  // read and write: the file repeats the titles of the project's decisions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [again, read_journal] = start();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(read_journal);
  EXPECT_EQ(*again, fresh());
  // The project's name is the one asked with, whatever it was when the summary was made.
  auto [renamed, read_again] = start("Borealis");
  EXPECT_FALSE(read_again);
  // The summary was made under the name "Atlas", so the name in the items must be put in when
  // answering and not be taken from the file.
  EXPECT_EQ(renamed.value(), fresh("Borealis"));
}

// Each round makes a summary, shows that it is used, changes one input while no cache is running,
// and expects the next start to replay. A change that slipped through would bring the old list
// back.
TEST_F(InboxSummaryTest, AnyInputChangedWhileAwayIsReplayed) {
  // Written before the first summary is made, because the in-place edit below needs a file that
  // the summary already covers.
  const std::filesystem::path source = root() / "sources" / "notes.md";
  std::filesystem::create_directories(source.parent_path());
  testkit::write_file(source, "north");
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  // The cases run in order on the same project: the file removed further down is the one added two
  // cases before it.
  const std::vector<Case> cases = {
      {"a journal event appended", [&] {
         ASSERT_TRUE(studio_.journal().append("stage.blocked", {{"stage", "s1"}, {"reason", "wait"}}, 31).has_value());
       }},
      {"a source edited in place, same size and modification time", [&] {
         // Hides the edit as well as a program can. "north" and "south" are both five bytes,
         // writing through the open descriptor keeps the inode, and the old times are put back.
         // What is left is the inode's change time, which futimens cannot set and which the edit
         // moves forward.
         struct stat before {};
         ASSERT_EQ(::stat(source.c_str(), &before), 0);
         auto file = fd::open_nofollow(source, O_WRONLY);
         ASSERT_TRUE(file.has_value());
         ASSERT_TRUE(fd::rewrite(file->get(), "south").has_value());
         // futimens takes the access time first and the modification time second.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(file->get(), times), 0);
       }},
      {"a source added", [&] { testkit::write_file(root() / "sources" / "more.md", "east"); }},
      {"a source in a new folder", [&] {
         std::filesystem::create_directories(root() / "sources" / "deep");
         testkit::write_file(root() / "sources" / "deep" / "x.md", "west");
       }},
      {"a source removed", [&] { std::filesystem::remove(root() / "sources" / "more.md"); }},
      {"a draft added", [&] {
         code_review::Draft draft;
         draft.task = "t9";
         draft.stage = "s1";
         draft.status = code_review::Status::Stale;
         ASSERT_TRUE(code_review::save(root(), draft).has_value());
       }},
      {"the writes store changed", [&] {
         // The new file differs from the old one in what it writes and in w2's status, which goes
         // from cancelled to proposed, so one more item is due in the list.
         const writes::Kind kind{writes::Kind::Github{"owner/name", "noxel/second", {{"b.md", "B"}}}};
         testkit::write_file(root() / "writes.json",
                             writes::saved_text({writes::Write{"w1", kind, {writes::Status::Proposed{}}},
                                                 writes::Write{"w2", kind, {writes::Status::Proposed{}}}}));
       }},
      {"the coordinator chat changed", [&] {
         ASSERT_TRUE(coordinator::set_status(root(), "p2", "dismissed").has_value());
       }},
      {"a settings file the approval covers", [&] { testkit::write_file(root() / "exercise.json", "{}"); }},
      {"the app's route settings", [&] { testkit::write_file(app() / "api-routes.json", "{}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes in the change of the previous round and writes a summary that covers it, so each case
    // starts from a file that is up to date.
    ASSERT_TRUE(start().first.has_value());
    ASSERT_FALSE(start().second) << "kept and trusted before the change";
    const std::vector<Item> before = fresh();
    c.change();
    const std::vector<Item> after = fresh();
    // Guards the case itself. If the change did not alter the list, the comparison below could not
    // tell a new answer from an old one.
    EXPECT_NE(after, before);
    auto [items, replayed] = start();
    EXPECT_TRUE(replayed);
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(*items, after);
  }

  // An input broken while away gives the failure, and leaves no summary behind.
  ASSERT_FALSE(start().second);
  testkit::write_file(root() / "chats" / "_coordinator.json", "{}");
  EXPECT_FALSE(start().first.has_value());
  // Repeated because the first failing start has also saved its summaries: that save must not have
  // left anything that could answer now.
  EXPECT_FALSE(start().first.has_value());
  testkit::write_file(root() / "chats" / "_coordinator.json", "[]");
  EXPECT_TRUE(start().second);
}

// Follows one early moment, `waiting`, through several sweeps. Looks begun after that moment may
// answer for it, even if the project has changed since. A later moment or no moment at all needs
// new looks.
TEST_F(InboxSummaryTest, ACallWaitingWhileThePageLookedTakesThoseLooks) {
  ASSERT_TRUE(start().first.has_value());
  ASSERT_FALSE(start().second);
  Cache cache(an_hour_later);
  cache.keep_summaries(summaries());
  const std::vector<std::filesystem::path> folders = {root()};
  // One sweep as a caller runs it: look at the folders first, collect next, and drop the looks
  // when done. The argument says since when the caller has been waiting, and nullopt means that
  // nobody is.
  auto sweep = [&](std::optional<Cache::Asked> asked) {
    cache.look_ahead(folders, asked);
    auto items = cache.collect("Atlas", root());
    cache.drop_looks();
    EXPECT_TRUE(items.has_value()) << items.error();
    return items.value_or(std::vector<Item>());
  };
  // Has to be taken before the first sweep. Taken after it, the moment would be newer than that
  // sweep's looks, and the older list could no longer be its answer.
  const Cache::Asked waiting = std::chrono::steady_clock::now();
  const std::vector<Item> before = sweep(std::chrono::steady_clock::now());
  ASSERT_EQ(before, fresh());

  code_review::Draft draft;
  draft.task = "t9";
  draft.stage = "s1";
  draft.status = code_review::Status::Stale;
  ASSERT_TRUE(code_review::save(root(), draft).has_value());
  const std::vector<Item> after = fresh();
  // The two lists must differ, since the rest of the test tells old looks from new ones by which
  // list comes back.
  ASSERT_NE(after, before);
  // Asked before those looks began: their state is one the call was waiting at.
  const std::uint64_t reads = journal::Journal::reads_made();
  // The draft is already on disk, yet the older list is right here: it was true at a time when
  // this caller was already waiting.
  EXPECT_EQ(sweep(waiting), before);
  EXPECT_EQ(journal::Journal::reads_made(), reads);
  // Asked after them, or a background sweep: looked at again.
  EXPECT_EQ(sweep(std::nullopt), after);
  EXPECT_EQ(sweep(waiting), after) << "what the cache learnt since is not taken back";
  EXPECT_EQ(sweep(std::chrono::steady_clock::now()), after);
}

// Here the cache keeps running while the inputs change, so it must notice them by itself. The
// clock is close to the real one throughout, so the test does not help it along by moving time.
TEST_F(InboxSummaryTest, ARunningCacheHearsAChangeToAnyInput) {
  // The nested folder exists before the cache does, so the first case tests a watch set up at the
  // start and not one added later.
  std::filesystem::create_directories(root() / "sources" / "deep");
  testkit::write_file(root() / "sources" / "deep" / "notes.md", "north");
  ASSERT_TRUE(start().first.has_value());
  ASSERT_FALSE(start().second);
  Cache cache(an_hour_later);
  cache.keep_summaries(summaries());
  // The first call looks and sets its watches up, the second looks under them.
  for (int call = 0; call < 3; ++call) ASSERT_EQ(cache.collect("Atlas", root()).value(), fresh());
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a source two folders down edited in place, same size and modification time", [&] {
         const std::filesystem::path source = root() / "sources" / "deep" / "notes.md";
         struct stat before {};
         ASSERT_EQ(::stat(source.c_str(), &before), 0);
         auto file = fd::open_nofollow(source, O_WRONLY);
         ASSERT_TRUE(file.has_value());
         ASSERT_TRUE(fd::rewrite(file->get(), "south").has_value());
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(file->get(), times), 0);
       }},
      {"a source in a folder made since", [&] {
         // Two folders and a file appear in one go. The file may be there before a watch on its
         // folder is, so finding it cannot rest on an event from that folder. The next case then
         // edits the file in the folder that is new to the watches.
         std::filesystem::create_directories(root() / "sources" / "new" / "newer");
         testkit::write_file(root() / "sources" / "new" / "newer" / "x.md", "west");
       }},
      {"a source in that folder edited", [&] { testkit::write_file(root() / "sources" / "new" / "newer" / "x.md", "east by south"); }},
      {"a journal event appended", [&] {
         ASSERT_TRUE(studio_.journal().append("stage.blocked", {{"stage", "s1"}, {"reason", "wait"}}, 31).has_value());
       }},
      {"a draft added", [&] {
         code_review::Draft draft;
         draft.task = "t9";
         draft.stage = "s1";
         draft.status = code_review::Status::Stale;
         ASSERT_TRUE(code_review::save(root(), draft).has_value());
       }},
      {"the coordinator chat changed", [&] { ASSERT_TRUE(coordinator::set_status(root(), "p2", "dismissed").has_value()); }},
      {"the app's route settings", [&] { testkit::write_file(app() / "api-routes.json", "{}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without its ledger the project is answered from its summary, as long as nothing was heard.
    cache.forget(root());
    // Taken before the count below, so that opening the project for comparison is not counted as a
    // read by the cache. From the second round on, this list contains the previous round's change,
    // so the summary must have been renewed when that change was collected.
    const std::vector<Item> now = fresh();
    const std::uint64_t reads = journal::Journal::reads_made();
    for (int call = 0; call < 2; ++call) ASSERT_EQ(cache.collect("Atlas", root()).value(), now);
    ASSERT_EQ(journal::Journal::reads_made(), reads) << "answered from the summary";
    // The ledger is dropped once more so that the change meets a project known by its summary
    // alone, where an unnoticed change would give the old list.
    cache.forget(root());
    const std::vector<Item> before = fresh();
    c.change();
    const std::vector<Item> after = fresh();
    ASSERT_NE(after, before);
    EXPECT_EQ(cache.collect("Atlas", root()).value(), after);
  }
}

// A watcher whose changes the test tells; folders named in `refused` cannot be watched.
struct ToldWatcher final : watch::Watcher {
  // Shared between the test and the watcher, because the cache takes ownership of the watcher and
  // the test could not reach it afterwards.
  struct State {
    std::map<std::filesystem::path, int> ids;
    std::set<std::filesystem::path> refused;
    std::vector<watch::Change> told;
    // Uses at(), so telling a change in a folder that was never added throws. Each call therefore
    // also checks that the cache watches that folder.
    void tell(const std::filesystem::path& folder, std::string name) { told.push_back({ids.at(folder), std::move(name)}); }
  };
  explicit ToldWatcher(std::shared_ptr<State> told_to) : state(std::move(told_to)) {}
  Result<int> add(const std::filesystem::path& path) override {
    // Folders are compared and stored in normal form, so "a/./b" and "a/b" get the same id.
    const std::filesystem::path folder = path.lexically_normal();
    if (state->refused.contains(folder)) {
      // This is the error inotify gives when the limit on watches is reached, so the cache sees a
      // refusal of a kind that really occurs.
      errno = ENOSPC;
      return fail(std::string("refused"));
    }
    // Ids count up from 1. Adding a folder again gives its first id back, since emplace leaves an
    // existing entry alone. Because remove() erases nothing, the map never shrinks and no id is
    // given to two folders.
    return state->ids.emplace(folder, static_cast<int>(state->ids.size()) + 1).first->second;
  }
  void remove(int) override {}
  // Hands over the changes told so far and leaves an empty list, so each one is delivered once.
  std::vector<watch::Change> changes() override { return std::exchange(state->told, {}); }
  std::shared_ptr<State> state;
};

// Tests the opposite of hearing a change: with a watcher that stays silent, an old answer is the
// expected one, and it proves that no needless look was made.
TEST_F(InboxSummaryTest, InputsAreLookedAtAgainOnlyWhenAChangeIsHeardOrWhereTheyCannotBeWatched) {
  std::filesystem::create_directories(root() / "sources");
  ASSERT_TRUE(start().first.has_value());
  ASSERT_FALSE(start().second);
  int round = 0;
  // A settings file the approval covers, changed without a watcher's knowing (each time to another
  // size, so that the change shows however close together the writes come).
  auto change_quietly = [&] {
    // The file grows by one byte per call: round 1 writes {"n":"x"}, 9 bytes, and round 2 writes
    // {"n":"xx"}, 10 bytes.
    testkit::write_file(root() / "exercise.json", fmt::format("{{\"n\":\"{}\"}}", std::string(++round, 'x')));
  };

  // Every folder watched: only a change heard to an input, or changes lost, bring a look.
  {
    auto state = std::make_shared<ToldWatcher::State>();
    Cache cache(an_hour_later, std::make_unique<ToldWatcher>(state));
    cache.keep_summaries(summaries());
    for (int call = 0; call < 3; ++call) ASSERT_EQ(cache.collect("Atlas", root()).value(), fresh());
    const std::vector<Item> before = fresh();
    change_quietly();
    const std::vector<Item> after = fresh();
    ASSERT_NE(after, before);
    // The file on disk has changed but the watcher has said nothing, so the older list shows that
    // the cache relied on the silence.
    EXPECT_EQ(cache.collect("Atlas", root()).value(), before) << "not looked at again";
    // Both changes are in watched folders but concern files that are no input of the inbox. Being
    // heard from a folder is not enough, the name has to matter too.
    state->tell(root(), "journal.db-shm");
    state->tell(root() / "chats", "other.json");
    EXPECT_EQ(cache.collect("Atlas", root()).value(), before) << "no input changed";
    state->tell(root(), "exercise.json");
    EXPECT_EQ(cache.collect("Atlas", root()).value(), after);

    // Drops the ledger, so that the second half repeats the check on a project answered without
    // one.
    cache.forget(root());
    ASSERT_EQ(cache.collect("Atlas", root()).value(), after);
    change_quietly();
    const std::vector<Item> later = fresh();
    EXPECT_EQ(cache.collect("Atlas", root()).value(), after);
    // The last member marks changes as lost, and -1 belongs to no folder because ids start at 1.
    // Since nobody can say what was missed, the cache has to look again.
    state->told.push_back(watch::Change{-1, {}, true});
    EXPECT_EQ(cache.collect("Atlas", root()).value(), later) << "changes lost count as heard";
  }

  // A folder that cannot be watched, or no watcher at all: looked at again at the slower pace.
  struct Case {
    std::string what;
    // False passes a null watcher to the cache. Both rows must behave alike, because one folder
    // that cannot be watched is enough to make silence meaningless.
    bool watcher;
  } cases[] = {{"the sources folder refused", true}, {"no watcher", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start().first.has_value());
    ASSERT_FALSE(start().second) << "a summary of the inputs as they are";
    auto state = std::make_shared<ToldWatcher::State>();
    state->refused.insert(root() / "sources");
    // Captured by reference in the cache's clock, so time stands still until the test moves it.
    std::int64_t at = an_hour_later();
    Cache cache([&] { return at; }, c.watcher ? std::make_unique<ToldWatcher>(state) : nullptr);
    cache.keep_summaries(summaries());
    for (int call = 0; call < 2; ++call) ASSERT_EQ(cache.collect("Atlas", root()).value(), fresh());
    const std::vector<Item> before = fresh();
    change_quietly();
    // The calls above were all made at the same `at`, so the last look is now one nanosecond
    // younger than the limit and still counts. One more nanosecond reaches kUnwatchedNs exactly,
    // and that is already enough for a new look.
    at += input_watch::Inputs::kUnwatchedNs - 1;
    EXPECT_EQ(cache.collect("Atlas", root()).value(), before);
    at += 1;
    EXPECT_EQ(cache.collect("Atlas", root()).value(), fresh());
  }
}

// Follows a ledger from being opened to being let go. The clock moves only where the test says so,
// which lets it check the exact nanosecond at which the ledger goes.
TEST_F(InboxSummaryTest, ABackgroundSweepLetsTheLedgerOfAProjectLeftAloneGo) {
  std::int64_t at = an_hour_later();
  Cache cache([&] { return at; });
  // The second argument builds the views stored along with a summary. This one ignores the ledger
  // and gives a fixed value and a fixed text.
  cache.keep_summaries(summaries(), [](const Cache::Kept&, std::int64_t) -> Result<inbox_summary::Views> {
    inbox_summary::Views views;
    views.values["line"] = "Atlas";
    views.texts["rows"] = "[]";
    return views;
  });
  auto collected = [&] {
    auto items = cache.collect("Atlas", root());
    EXPECT_TRUE(items.has_value()) << items.error();
    return items.value_or(std::vector<Item>());
  };
  // Opened, then summarised with its views; kept while that summary is new.
  ASSERT_EQ(collected(), fresh());
  at += 1'000'000'000;
  ASSERT_EQ(collected(), fresh());
  // The time counts from the second collection, which made the summary, not from the opening a
  // second earlier. At kRelookNs - 1 the ledger is still kept, and at kRelookNs it goes.
  at += Cache::kRelookNs - 1;
  ASSERT_EQ(collected(), fresh());
  EXPECT_FALSE(cache.take_let_go());
  at += 1;
  ASSERT_EQ(collected(), fresh());
  EXPECT_TRUE(cache.take_let_go());
  EXPECT_FALSE(cache.take_let_go()) << "told once";
  const std::vector<Item> now = fresh();
  // The list for comparison is made before the count is read, so a difference could come from
  // nothing but the cache's own collection.
  const std::uint64_t reads = journal::Journal::reads_made();
  EXPECT_EQ(collected(), now);
  EXPECT_EQ(journal::Journal::reads_made(), reads) << "answered from the summary";

  // A change brings the ledger back, and it stays until the project is left alone again.
  ASSERT_TRUE(coordinator::set_status(root(), "p2", "dismissed").has_value());
  at += 1'000'000'000;
  EXPECT_EQ(collected(), fresh());
  EXPECT_NE(journal::Journal::reads_made(), reads);
  EXPECT_FALSE(cache.take_let_go()) << "its summary is new";
  // Counts from the collection a second after the change, which renewed the summary. The full
  // kRelookNs has passed since, so the ledger may go again.
  at += Cache::kRelookNs;
  EXPECT_EQ(collected(), fresh());
  EXPECT_TRUE(cache.take_let_go());
}

// Looks at when a running cache writes a summary that a later start can use: at once if the ledger
// was already open, otherwise on the second collection, and again after a change once the inputs
// have been looked at anew.
TEST_F(InboxSummaryTest, AKeptLedgerBringsItsSummaryUpToDate) {
  std::int64_t at = an_hour_later();
  Cache running([&] { return at; });
  running.keep_summaries(summaries());
  // Opened first by another sweep, as the tray's usage line does.
  ASSERT_TRUE(running.kept(root()).has_value());
  ASSERT_TRUE(running.collect("Atlas", root()).has_value());
  ASSERT_TRUE(running.save_summaries().has_value());
  // A single collection was enough, since kept() had opened the ledger before it. The cache named
  // `once` below has no such help and needs two.
  EXPECT_FALSE(start().second);
  // A project collected once, with no summary to check, is summarised on its next collection.
  std::filesystem::remove(summaries());
  {
    Cache once(an_hour_later);
    once.keep_summaries(summaries());
    ASSERT_TRUE(once.collect("Atlas", root()).has_value());
    ASSERT_TRUE(once.save_summaries().has_value());
    // With no summary made there was nothing to save, so saving succeeds without creating the
    // file.
    EXPECT_FALSE(std::filesystem::exists(summaries()));
    ASSERT_TRUE(once.collect("Atlas", root()).has_value());
    ASSERT_TRUE(once.save_summaries().has_value());
    EXPECT_TRUE(std::filesystem::exists(summaries()));
  }

  ASSERT_TRUE(coordinator::set_status(root(), "p3", "dismissed").has_value());
  // Moves the clock by far less than the time between looks, so the change has to show in the
  // answer before the summary is due again.
  at += 1'000'000'000;
  EXPECT_EQ(running.collect("Atlas", root()).value(), fresh());
  // The inputs are looked at again after a while: the summary the running program writes then
  // answers the next start.
  at += Cache::kRelookNs;
  EXPECT_EQ(running.collect("Atlas", root()).value(), fresh());
  ASSERT_TRUE(running.save_summaries().has_value());
  auto [items, replayed] = start();
  // This start has its own cache and knows nothing of `running`, so an unread journal means that
  // the saved summary covers the dismissal of p3.
  EXPECT_FALSE(replayed);
  EXPECT_EQ(items.value(), fresh());
}

// reading() hands out the loading of the file as a job, so it can be done apart from the cache.
// The test follows that job when it is run, when it is dropped, and when the file it was meant for
// is no longer the one in use.
TEST_F(InboxSummaryTest, SummariesReadAwayFromTheKeeperAreTheOnesAnsweredFrom) {
  ASSERT_TRUE(start().first.has_value());
  const std::string saved = testkit::read_file(summaries());
  // The count is checked before fresh() is called, because fresh() opens the project itself and
  // must not be mistaken for the cache.
  auto answers_without_journal = [&](Cache& cache) {
    const std::uint64_t reads = journal::Journal::reads_made();
    auto items = cache.collect("Atlas", root());
    EXPECT_EQ(journal::Journal::reads_made(), reads);
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(*items, fresh());
  };

  // One caller reads; another is told to wait for that reading. The cache takes what was read,
  // though the file is gone by the time it needs it.
  Cache cache(an_hour_later);
  cache.keep_summaries(summaries());
  auto reading = cache.reading();
  ASSERT_TRUE(reading && reading->read);
  auto second = cache.reading();
  ASSERT_TRUE(second.has_value());
  // Without a job the second caller has just `done` to wait for, so the file is not read twice.
  EXPECT_FALSE(second->read.has_value());
  (*reading->read)();
  // Waiting for zero seconds asks for the state without blocking. A test that really waited would
  // hang if the job forgot to report.
  EXPECT_EQ(second->done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // With the file gone, an answer that needs no journal must come from what the job read.
  std::filesystem::remove(summaries());
  answers_without_journal(cache);
  EXPECT_FALSE(cache.reading().has_value()) << "read already";

  // A reading dropped unrun leaves the file to the cache; so does naming another file.
  testkit::write_file(summaries(), saved);
  Cache dropped(an_hour_later);
  dropped.keep_summaries(summaries());
  // The returned reading is a temporary, so its job is destroyed unrun at the end of this
  // statement.
  ASSERT_TRUE(dropped.reading()->read.has_value());
  answers_without_journal(dropped);

  Cache renamed(an_hour_later);
  renamed.keep_summaries(app() / "elsewhere.json");
  auto elsewhere = renamed.reading();
  ASSERT_TRUE(elsewhere && elsewhere->read);
  renamed.keep_summaries(summaries());
  auto here = renamed.reading();
  ASSERT_TRUE(here && here->read) << "a reading of another file is not this one";
  (*elsewhere->read)();
  // The job for the right file is dropped unrun after the one for elsewhere.json has finished.
  // That file does not exist, so if its result were taken by mistake, the journal would have to be
  // read.
  here.reset();
  answers_without_journal(renamed);
}

// A file that cannot be used must cost one replay and nothing more: the items are right at once,
// and the next start is answered from the file again.
TEST_F(InboxSummaryTest, ADamagedOrForeignFileIsIgnoredAndReplaced) {
  ASSERT_TRUE(start().first.has_value());
  const std::string good = testkit::read_file(summaries());
  const std::string version = fmt::format("\"version\":{}", inbox_summary::Store::kVersion);
  const std::string summary = R"({"made_ns":1,"inputs":[],"items":[],"views":{}})";
  // Each entry fails in its own way: empty, cut off, of another version, or of the wrong shape. A
  // readable `inputs` is a text followed by a number, such as ["abc",1], so the entries try a
  // nested list, a number in place of the text, and a text without its number.
  const std::vector<std::string> bad = {
      "",
      "{" + version + ",\"projects\":",
      good.substr(0, good.size() / 2),
      std::string(good).replace(good.find(version), version.size(),
                                fmt::format("\"version\":{}", inbox_summary::Store::kVersion + 1)),
      "{" + version + R"(,"projects":{"demo":{"made_ns":1,"inputs":[[1]],"items":[],"views":{}}}})",
      "{" + version + R"(,"projects":{"demo":{"made_ns":1,"inputs":[1,1],"items":[],"views":{}}}})",
      "{" + version + R"(,"projects":{"demo":{"made_ns":1,"inputs":["abc"],"items":[],"views":{}}}})",
      // The previous version's file, every input listed.
      fmt::format(R"({{"version":{},"projects":{{"demo":{{"made_ns":1,"inputs":[["project.json",33152,68,1,1,1,1]],"items":[],"views":{{}}}}}}}})",
                  inbox_summary::Store::kVersion - 1),
      // A summary of the first version, without its other views.
      "{" + version + R"(,"projects":{"demo":{"made_ns":1,"inputs":[],"items":[]}}})",
      "{" + version + R"(,"projects":{"demo":{"made_ns":1,"inputs":[],"items":[],"views":[]}}})",
      "[1,2,3]",
  };
  ASSERT_NE(good.find(version), std::string::npos);
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 60));
    testkit::write_file(summaries(), text);
    auto [items, replayed] = start();
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_TRUE(replayed);
    EXPECT_EQ(*items, fresh());
    // The start above also saved, so a second start shows that the bad text was overwritten and
    // not merely skipped.
    EXPECT_FALSE(start().second) << "the file was replaced by a good one";
  }
}

// The fingerprint stands in for the whole list of looks when a summary is checked, so a part that
// did not count would be a change that goes unnoticed.
TEST(InboxFingerprint, EveryPartOfEveryLookCountsAndAbsentInputsHaveNoTime) {
  using inbox_summary::Look;
  // The stamp's numbers are device, inode, size, modified and changed time. They differ enough
  // that a mix-up of two fields would show. A mode of 0 stands for an input that does not exist.
  const std::vector<Look> base = {Look{"project.json", S_IFREG | 0600, {1, 2, 3, 40, 50}},
                                  Look{"sources", S_IFDIR | 0700, {1, 4, 4096, 60, 70}},
                                  Look{"writes.json", 0, {}}};
  const inbox_summary::Fingerprint fingerprint = inbox_summary::fingerprint_of(base);
  // The largest of 40, 50, 60 and 70, which is the changed time of the folder. Both kinds of time
  // count, for folders as well as files.
  EXPECT_EQ(fingerprint.latest_ns, 70);
  EXPECT_EQ(fingerprint.digest.size(), 64u);
  EXPECT_EQ(inbox_summary::fingerprint_of(std::vector<Look>(base)), fingerprint);
  const std::vector<std::pair<std::string, std::function<void(std::vector<Look>&)>>> changes = {
      {"path", [](auto& l) { l[0].path = "project.jso"; }},
      {"path and name run together", [](auto& l) { l[1].path = "sourcesX"; }},
      {"mode", [](auto& l) { l[0].mode = S_IFREG | 0644; }},
      {"device", [](auto& l) { l[0].stamp.device = 9; }},
      {"inode", [](auto& l) { l[0].stamp.inode = 9; }},
      {"size", [](auto& l) { l[0].stamp.size = 4; }},
      {"modified", [](auto& l) { l[0].stamp.modified_ns = 41; }},
      {"changed", [](auto& l) { l[0].stamp.changed_ns = 51; }},
      {"order", [](auto& l) { std::swap(l[0], l[1]); }},
      {"an input appears", [](auto& l) { l[2] = Look{"writes.json", S_IFREG | 0600, {1, 5, 0, 1, 1}}; }},
      {"an input more", [](auto& l) { l.push_back(Look{"artifacts.json", 0, {}}); }},
  };
  for (const auto& [what, change] : changes) {
    // A new copy for each row, so that one change is tested at a time and two cannot cancel out.
    std::vector<Look> changed = base;
    change(changed);
    EXPECT_NE(inbox_summary::fingerprint_of(changed).digest, fingerprint.digest) << what;
  }
  // An input that is not there brings no time, however its stamp reads.
  std::vector<Look> absent = base;
  // 1'000 is far above 70, so the result would jump if the mode of 0 were not checked first.
  absent[2].stamp.modified_ns = 1'000;
  EXPECT_EQ(inbox_summary::fingerprint_of(absent).latest_ns, 70);
  // The lowest possible value says that no input has a time at all, which a 0 would not tell apart
  // from a real one.
  EXPECT_EQ(inbox_summary::fingerprint_of(std::vector<Look>{}).latest_ns, std::numeric_limits<std::int64_t>::min());
}

// Follows a summary's larger texts, which are stored in files of their own next to the summaries:
// written on save, read back on demand, checked against what was written, and removed with their
// project.
TEST(InboxSummaryTexts, LiveInFilesBesideTheSummariesAndGoWithThem) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "summaries.json";
  const std::filesystem::path texts = dir / "summaries.json.d";
  auto summary_with = [](std::string text) {
    inbox_summary::Summary summary;
    summary.made_ns = 10 * inbox_summary::kSettleNs;
    summary.texts["usage_rows"] = std::move(text);
    return summary;
  };
  {
    auto store = inbox_summary::Store::load(file);
    store.record("Atlas", summary_with(R"([{"a":1}])"));
    ASSERT_TRUE(store.save().has_value());
    EXPECT_TRUE(store.find("Atlas")->texts.empty()) << "written texts are not held";
    // The text is no longer in memory, so this value has been read back from its file.
    EXPECT_EQ(store.kept_text("Atlas", "usage_rows"), R"([{"a":1}])");
  }
  // The file's name is made of the project, the name of the text and ".json". Its content is the
  // text itself with nothing around it.
  EXPECT_EQ(testkit::read_file(texts / "Atlas.usage_rows.json"), R"([{"a":1}])");
  EXPECT_EQ(inbox_summary::Store::load(file).kept_text("Atlas", "usage_rows"), R"([{"a":1}])");
  EXPECT_EQ(inbox_summary::Store::load(file).kept_text("Atlas", "other"), std::nullopt);

  // A file that is not what the summary left: another size, not a JSON list or object, or another
  // file put in its place.
  for (const std::string damaged : {R"([{"a":1})", R"([{"a":12}])", R"(x{"a":1}])", "", R"([{"b":1}])"}) {
    SCOPED_TRACE(damaged);
    testkit::write_file(dir / "other.json", damaged);
    // Renaming puts a different file with its own inode under the name, where writing in place
    // would have kept the old one.
    std::filesystem::rename(dir / "other.json", texts / "Atlas.usage_rows.json");
    EXPECT_EQ(inbox_summary::Store::load(file).kept_text("Atlas", "usage_rows"), std::nullopt);
  }

  // A project forgotten takes its texts along.
  {
    auto store = inbox_summary::Store::load(file);
    store.record("Bern", summary_with("[]"));
    // The text file goes by the time the save is done, even though what lies there now is the last
    // damaged variant and not what the store wrote.
    store.forget("Atlas");
    ASSERT_TRUE(store.save().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(texts / "Atlas.usage_rows.json"));
  EXPECT_TRUE(std::filesystem::exists(texts / "Bern.usage_rows.json"));

  // Texts that cannot be written are not kept; the rest of the summary is.
  std::filesystem::remove_all(texts);
  // A plain file where the folder should be makes writing fail for any user, while a folder
  // without write permission would not stop root.
  testkit::write_file(texts, "not a folder");
  {
    auto store = inbox_summary::Store::load(file);
    store.record("Cork", summary_with("[1]"));
    ASSERT_TRUE(store.save().has_value());
  }
  const auto again = inbox_summary::Store::load(file);
  ASSERT_NE(again.find("Cork"), nullptr);
  // No stamp is recorded for a text that was not written, so the loaded summary does not promise
  // one that kept_text() could not give.
  EXPECT_TRUE(again.find("Cork")->text_stamps.empty());
  EXPECT_EQ(again.kept_text("Cork", "usage_rows"), std::nullopt);
}

// The bound counts values, not bytes, so a file of very many tiny numbers is refused although each
// number takes two characters.
TEST(InboxSummaryStore, AFileOfMoreValuesThanItsBoundIsNotRead) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "summaries.json";
  // One summary whose views carry `pad` small numbers besides.
  auto write_with = [&](std::size_t pad) {
    std::string numbers;
    numbers.reserve(2 * pad);
    for (std::size_t i = 0; i < pad; ++i) numbers += i == 0 ? "0" : ",0";
    testkit::write_file(file, fmt::format(R"({{"version":{},"projects":{{"demo":{{"made_ns":1,"inputs":["abc",1],)"
                                          R"("items":[],"views":{{"pad":[{}]}}}}}}}})",
                                          inbox_summary::Store::kVersion, numbers));
  };
  write_with(1000);
  const auto within = inbox_summary::Store::load(file);
  ASSERT_NE(within.find("demo"), nullptr);
  // A file that was read in full needs no saving, so an unchanged store does not rewrite it.
  EXPECT_FALSE(within.changed());
  // The padding alone uses up the whole bound, and the version, the project's fields and the lists
  // around it take the file beyond it.
  write_with(inbox_summary::Store::kMostValues);
  const auto beyond = inbox_summary::Store::load(file);
  EXPECT_EQ(beyond.find("demo"), nullptr);
  EXPECT_TRUE(beyond.changed()) << "the next save replaces the file";
}

// Covers a save split in three: take_save() makes a copy, write_taken() writes it without touching
// the store, and taken_back() tells the store how that went. The store may change in between, and
// such a change must outlive the save.
TEST(InboxSummaryTexts, ASaveInStepsKeepsWhatChangedMeanwhile) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "summaries.json";
  auto summary_with = [](std::string text, std::int64_t made) {
    inbox_summary::Summary summary;
    summary.made_ns = made;
    summary.texts["usage_rows"] = std::move(text);
    return summary;
  };
  auto store = inbox_summary::Store::load(file);
  store.record("Atlas", summary_with("[1]", 10 * inbox_summary::kSettleNs));
  store.record("Bern", summary_with("[2]", 10 * inbox_summary::kSettleNs));
  auto taken = store.take_save();
  ASSERT_TRUE(taken.has_value());
  // The store counts as saved once the copy is taken, so a later change can be told from those the
  // copy already holds.
  EXPECT_FALSE(store.changed());
  EXPECT_EQ(store.kept_text("Atlas", "usage_rows"), "[1]") << "held until it is on disk";
  // Atlas is summarised again while the copy is written.
  store.record("Atlas", summary_with("[33]", 11 * inbox_summary::kSettleNs));
  ASSERT_TRUE(taken->write_taken().has_value());
  store.taken_back(*taken, true);
  // The copy put the older "[1]" on disk. The store must keep the newer text in memory and not
  // drop it as written.
  EXPECT_EQ(store.kept_text("Atlas", "usage_rows"), "[33]");
  // Bern did not change meanwhile, so its text is let go from memory and the next line reads it
  // from the file.
  EXPECT_TRUE(store.find("Bern")->texts.empty());
  EXPECT_EQ(store.kept_text("Bern", "usage_rows"), "[2]");
  ASSERT_TRUE(store.changed());
  ASSERT_TRUE(store.save().has_value());
  const auto again = inbox_summary::Store::load(file);
  EXPECT_EQ(again.kept_text("Atlas", "usage_rows"), "[33]");
  EXPECT_EQ(again.kept_text("Bern", "usage_rows"), "[2]");

  // A write that failed leaves the store to be saved again.
  store.record("Cork", summary_with("[4]", 10 * inbox_summary::kSettleNs));
  auto failed = store.take_save();
  ASSERT_TRUE(failed.has_value());
  // False reports a failed write. The copy was never written here, so the store must take its
  // changes as unsaved again.
  store.taken_back(*failed, false);
  EXPECT_TRUE(store.changed());
}

TEST_F(InboxSummaryTest, ASummaryMadeBeforeItsInputsSettledIsNotTrusted) {
  // Made one second after the last write of an input: a write within the same tick of the file
  // system's clock may not have shown.
  const std::vector<inbox_summary::Look> inputs = inbox_summary::looks(root()).value();
  std::int64_t last = 0;
  // The latest of both times over all the inputs. The next line checks that look() arrives at the
  // same value by its own way.
  for (const inbox_summary::Look& input : inputs) last = std::max({last, input.stamp.modified_ns, input.stamp.changed_ns});
  EXPECT_EQ(inbox_summary::look(root()).value().latest_ns, last);
  // A fixed clock one second after the last write, which is too soon for the summaries made under
  // it to count as settled.
  const Cache::Clock soon = [last] { return last + 1'000'000'000; };
  auto [first, replayed] = start("Atlas", soon);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(replayed);
  // A summary was saved by the start above but does not count, so this one replays too. The clock
  // is still one second after the write, so it cannot leave a better one.
  EXPECT_TRUE(start("Atlas", soon).second);
  // Once they have settled, the next collection's summary is trusted.
  EXPECT_TRUE(start().second);
  EXPECT_FALSE(start().second);

  using inbox_summary::Look;
  // One hundred seconds in nanoseconds, a round number from which the rows below subtract.
  constexpr std::int64_t kMade = 100'000'000'000;
  struct Row {
    std::int64_t modified, changed;
    bool settled;
  };
  // The boundary belongs to the settled side: inputs last touched exactly kSettleNs before the
  // summary are fine, and one nanosecond later they are not. The second and third rows try that
  // with one time each, as either may be the later. In the last row the input is newer than the
  // summary.
  for (const Row& row : {Row{kMade - inbox_summary::kSettleNs, kMade - inbox_summary::kSettleNs, true},
                         Row{kMade - inbox_summary::kSettleNs + 1, 0, false},
                         Row{0, kMade - inbox_summary::kSettleNs + 1, false}, Row{0, kMade + 1, false}}) {
    inbox_summary::Summary summary;
    summary.made_ns = kMade;
    // The absent input carries the time of the summary itself. If it counted, even the first row
    // would come out as not settled.
    const std::vector<Look> looks = {Look{"gone", 0, {0, 0, 0, kMade, kMade}},
                                     Look{"x", S_IFREG | 0600, {1, 1, 1, row.modified, row.changed}}};
    summary.fingerprint = inbox_summary::fingerprint_of(looks);
    EXPECT_EQ(inbox_summary::settled(summary), row.settled) << row.modified << " " << row.changed;
  }
  // A time read from the file so early that the bound does not fit settles nothing.
  inbox_summary::Summary early;
  // Subtracting kSettleNs from the lowest value would overflow, which is undefined for signed
  // integers, so this case needs its own answer.
  early.made_ns = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(inbox_summary::settled(early));
}

// Starts from the plain stage fixture instead of InboxTest, since these cases need a project that
// has no plan yet or just a plan.
class InboxPlanTest : public engine::testing::StageTest {};

TEST_F(InboxPlanTest, WithoutAPlanNothingIsListedAndAnUnchangedApprovalListsNoPlan) {
  code_review::Draft draft;
  draft.task = "t7";
  draft.stage = "s2";
  draft.status = code_review::Status::Pending;
  ASSERT_TRUE(code_review::save(root(), draft).has_value());
  // The draft is already on disk and pending, so the empty list comes from the missing plan. Once
  // a plan is set, the same draft is listed.
  EXPECT_EQ(collect("Atlas", open()).value(), std::vector<Item>());

  flow::Studio studio = with_plan(engine::testing::two_steps());
  auto kinds_of = [](const Result<std::vector<Item>>& items) {
    std::vector<std::string> out;
    for (const Item& item : items.value()) out.push_back(item.kind);
    return out;
  };
  std::vector<std::string> kinds = kinds_of(collect("Atlas", studio));
  EXPECT_EQ(kinds, (std::vector<std::string>{"code"}));

  plan::Plan changed = engine::testing::two_steps();
  changed.brief = "Write the yearly update.";
  // The second argument leaves the changed plan unapproved, so the plan item joins the list. It
  // comes after "code" because drafts are destructive and the plan is consequential.
  flow::Studio waiting = with_plan(changed, false);
  EXPECT_EQ(kinds_of(collect("Atlas", waiting)), (std::vector<std::string>{"code", "plan"}));
}

// The failure stays in the journal after its step has gone, so the collection has to check against
// the current plan which failures still matter.
TEST_F(InboxPlanTest, AStoppedStepThatLeftThePlanIsNotListed) {
  flow::Studio studio = with_plan(engine::testing::two_steps());
  auto run = studio.dispatch("s2", kAt);
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(studio.fail(run->task, "gone", {}, kAt).has_value());
  plan::Plan shorter = engine::testing::two_steps();
  shorter.stages.pop_back();
  ASSERT_TRUE(studio.set_plan(shorter, 20).has_value());
  // Approving the shorter plan matters for the result: without it the plan itself would be waiting
  // and the list would not be empty.
  ASSERT_TRUE(studio.approve("Ada", 21).has_value());
  EXPECT_EQ(collect("Atlas", studio).value(), std::vector<Item>());
}

}  // namespace
}  // namespace noxel_core::decision_inbox
