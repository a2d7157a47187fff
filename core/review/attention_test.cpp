/*
 * Tests the notice tracker and the wording of notices without a clock or a window. Times are plain
 * numbers handed to the tracker, so the limits of the spacing can be hit exactly. The tracker
 * tests alternate observe, which proposes a notice, with attempted, which records what became of
 * it. The remaining tests compare whole sentences, so a change of wording has to be made here too.
 */
#include "review/attention.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::attention {
namespace {

using decision_inbox::Item;
using policy::Tier;

// Only the id, tier and revision vary, so two items built with the same three values have the same
// key.
Item inbox_item(std::string id, Tier tier = Tier::Reversible, std::string revision = "r1") {
  return Item{"alpha", "s1", std::move(id), tier, "finding", "A claim", "anchor", std::move(revision)};
}

TEST(AttentionKey, IsTheSha256OfTheCompactForm) {
  const Item item = inbox_item("a");
  EXPECT_EQ(decision_inbox::compact(item),
            R"({"project":"alpha","stage":"s1","id":"a","tier":"reversible","kind":"finding","title":"A claim",)"
            R"("anchor":"anchor","revision":"r1"})");
  // The SHA-256 of exactly that text.
  const std::string k = key(item);
  // Fixes the compact form and the hash together: a renamed or reordered field would change this
  // value.
  EXPECT_EQ(k, "6939171fde813b2b4b8fb1194de1738d648c1f251ba8a550584ff3163d87d1d6");
  Item moved = item;
  // Changes the revision alone, which has to be enough to make the item new.
  moved.revision = "r2";
  EXPECT_NE(key(moved), k);
}

// Without a call to attempted the tracker remembers nothing, so the second call gives the same two
// items again.
TEST(AttentionTracker, OffersTheSameNoticeUntilAnAttemptIsRecorded) {
  Tracker tracker;
  const std::vector<Item> items = {inbox_item("a"), inbox_item("b")};
  EXPECT_EQ(tracker.observe(items, false, 5), (Notice{2, Tier::Reversible}));
  EXPECT_EQ(tracker.observe(items, false, 6), (Notice{2, Tier::Reversible}));
  EXPECT_TRUE(tracker.seen().empty());
}

TEST(AttentionTracker, SpacesNoticesThirtySecondsApartAndAnnouncesOnlyNewItems) {
  Tracker tracker;
  std::vector<Item> items = {inbox_item("a")};
  ASSERT_TRUE(tracker.observe(items, false, 90));
  // The spacing counts from this attempt at 100, not from the notice given at 90.
  tracker.attempted(items, 100, true);
  items.push_back(inbox_item("b", Tier::Destructive));
  // 129 - 100 is 29 seconds, one short of the spacing; at 130 it is exactly 30 and the notice
  // comes. It counts only b, because a was delivered.
  EXPECT_EQ(tracker.observe(items, false, 129), std::nullopt);
  EXPECT_EQ(tracker.observe(items, false, 130), (Notice{1, Tier::Destructive}));
  // A clock that went back counts as no time passed.
  EXPECT_EQ(tracker.observe(items, false, 50), std::nullopt);
}

TEST(AttentionTracker, AnUndeliveredNoticeIsOfferedAgainAfterTheSpacing) {
  Tracker tracker;
  const std::vector<Item> items = {inbox_item("a"), inbox_item("b")};
  ASSERT_TRUE(tracker.observe(items, false, 100));
  // A failed delivery starts the spacing but marks nothing as announced, so both items are offered
  // again at 130.
  tracker.attempted(items, 100, false);
  EXPECT_EQ(tracker.last_attempt(), 100u);
  EXPECT_EQ(tracker.observe(items, false, 129), std::nullopt);
  EXPECT_EQ(tracker.observe(items, false, 130), (Notice{2, Tier::Reversible}));
}

TEST(AttentionTracker, QuietMarksEverythingSeenWithoutAnAttempt) {
  Tracker tracker;
  std::vector<Item> items = {inbox_item("a"), inbox_item("b")};
  // While quiet, the items become known without an attempt being recorded. No spacing starts, so
  // the new item c can be announced at 12.
  EXPECT_EQ(tracker.observe(items, true, 10), std::nullopt);
  EXPECT_EQ(tracker.seen().size(), 2u);
  EXPECT_EQ(tracker.last_attempt(), std::nullopt);
  EXPECT_EQ(tracker.observe(items, false, 11), std::nullopt);
  items.push_back(inbox_item("c", Tier::Consequential));
  EXPECT_EQ(tracker.observe(items, false, 12), (Notice{1, Tier::Consequential}));
}

TEST(AttentionTracker, ForgetsItemsThatLeaveAndAnnouncesThemWhenTheyReturnOrChange) {
  Tracker tracker;
  const std::vector<Item> both = {inbox_item("a"), inbox_item("b")};
  // An attempt may be recorded without a notice having been observed first; here it is a short way
  // to mark both items as announced.
  tracker.attempted(both, 0, true);
  EXPECT_EQ(tracker.seen().size(), 2u);
  // An empty inbox clears the memory, even though no notice is given.
  EXPECT_EQ(tracker.observe({}, false, 40), std::nullopt);
  EXPECT_TRUE(tracker.seen().empty());
  tracker.attempted(both, 40, true);
  const std::vector<Item> only_a = {inbox_item("a")};
  // 30 seconds after the attempt at 40 the spacing is over, so nothing is given only because a is
  // already known. The same call forgets b, which therefore counts as new at 71.
  EXPECT_EQ(tracker.observe(only_a, false, 70), std::nullopt);
  EXPECT_EQ(tracker.observe(both, false, 71), (Notice{1, Tier::Reversible}));
  // A new approval hash makes every item new.
  const std::vector<Item> rehashed = {inbox_item("a", Tier::Reversible, "r2"), inbox_item("b", Tier::Reversible, "r2")};
  // The spacing still counts from 40, as no attempt has been recorded since. Both keys changed
  // with the revision, so the old ones are dropped and both items are new.
  EXPECT_EQ(tracker.observe(rehashed, false, 72), (Notice{2, Tier::Reversible}));
}

TEST(AttentionNotice, Body) {
  struct Case {
    Notice notice;
    std::string body;
  };
  // Only a count of exactly 1 takes the singular; 0 reads as a plural.
  const Case cases[] = {
      {{1, Tier::Reversible}, "1 new item needs your input. Open the Decision inbox to review."},
      {{2, Tier::Destructive}, "2 new items need your input. Includes a destructive decision. Open the Decision inbox to review."},
      {{1, Tier::Consequential},
       "1 new item needs your input. Includes a consequential decision or stopped step. Open the Decision inbox to review."},
      {{0, Tier::Reversible}, "0 new items need your input. Open the Decision inbox to review."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.notice.body(), c.body);
}

TEST(AttentionNotice, TheMostUrgentTierOfTheNewItemsNamesTheNotice) {
  Tracker tracker;
  // The destructive item stands in the middle, so taking the tier of the first or the last item
  // would fail.
  const std::vector<Item> items = {inbox_item("a"), inbox_item("b", Tier::Destructive), inbox_item("c")};
  auto notice = tracker.observe(items, false, 0);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->count, 3u);
  EXPECT_EQ(notice->body(), "3 new items need your input. Includes a destructive decision. Open the Decision inbox to review.");
}

TEST(AttentionRunText, Table) {
  struct Case {
    Outcome outcome;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> project;
    std::string title;
    std::string body;
  };
  // A name of 75 characters is cut to 60 with nothing added to mark the cut, and one of exactly 60
  // stays whole.
  const std::string long_name(75, 'n');
  const std::string cut_name(60, 'n');
  const std::string exact(60, 'e');
  // The stopped run with a failure kind shows that the kind is ignored unless the run failed. A
  // different capital letter or a trailing space makes a kind unknown, which gives the general
  // text.
  const Case cases[] = {
      {Outcome::Finished, std::nullopt, std::nullopt, "Fernhive run finished",
       "Every step that could run has finished. Open Fernhive to read the results."},
      {Outcome::Finished, std::nullopt, "Atlas", "Fernhive run finished",
       "Every step that could run in Atlas has finished. Open Fernhive to read the results."},
      {Outcome::Stopped, "daily_cap", "Atlas", "Fernhive run stopped", "The run in Atlas was stopped. Nothing more is running."},
      {Outcome::Waiting, std::nullopt, std::nullopt, "Fernhive is waiting",
       "A step is waiting for a provider's rate limit and will try again shortly."},
      {Outcome::Failed, "daily_cap", std::nullopt, "A Fernhive step did not finish",
       "A step stopped: it reached a provider's rate limit. Open Fernhive to choose what to do."},
      {Outcome::Failed, "per_minute", "Atlas", "A Fernhive step did not finish",
       "A step in Atlas stopped: it reached a provider's rate limit. Open Fernhive to choose what to do."},
      {Outcome::Failed, "upstream_busy", std::nullopt, "A Fernhive step did not finish",
       "A step stopped: it reached a provider's rate limit. Open Fernhive to choose what to do."},
      {Outcome::Failed, "key_limit", std::nullopt, "A Fernhive step did not finish",
       "A step stopped: the API key reached its spending limit. Open Fernhive to choose what to do."},
      {Outcome::Failed, "out_of_credits", std::nullopt, "A Fernhive step did not finish",
       "A step stopped: the provider account is out of credit. Open Fernhive to choose what to do."},
      {Outcome::Failed, "other", std::nullopt, "A Fernhive step did not finish",
       "A step did not finish. Open Fernhive to see why."},
      {Outcome::Failed, "Daily_cap", std::nullopt, "A Fernhive step did not finish",
       "A step did not finish. Open Fernhive to see why."},
      {Outcome::Failed, "daily_cap ", std::nullopt, "A Fernhive step did not finish",
       "A step did not finish. Open Fernhive to see why."},
      {Outcome::Failed, std::nullopt, "Atlas", "A Fernhive step did not finish",
       "A step in Atlas did not finish. Open Fernhive to see why."},
      {Outcome::Stopped, std::nullopt, long_name, "Fernhive run stopped",
       "The run in " + cut_name + " was stopped. Nothing more is running."},
      {Outcome::Stopped, std::nullopt, exact, "Fernhive run stopped",
       "The run in " + exact + " was stopped. Nothing more is running."},
  };
  for (const Case& c : cases) {
    auto [title, body] = run_text(c.outcome, c.kind, c.project);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
  // Characters, not bytes: sixty-one two-byte letters keep sixty.
  std::string wide;
  // The letter takes two bytes in UTF-8, so 61 of them are 122 bytes and the 60 that are kept are
  // 120. A cut at 60 bytes would leave only 30 letters.
  for (int i = 0; i < 61; ++i) wide += "\u00e9";
  EXPECT_EQ(run_text(Outcome::Stopped, std::nullopt, wide).second,
            "The run in " + wide.substr(0, 120) + " was stopped. Nothing more is running.");
}

}  // namespace
}  // namespace noxel_core::attention
