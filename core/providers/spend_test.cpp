/*
 * Checks spend books against real files in temporary folders, comparing the exact sentences and
 * the exact saved text. Most tests open a book directly, set its public fields to reach a state
 * near the cap, and then call the operation under test. The project book tests go through the
 * process-wide table, so each uses its own folder, and the last test checks how copies of a shared
 * book behave after a holder throws.
 */
#include "providers/spend.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::spend {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

TEST(SpendBook, MissingFileStartsEmptyWithTheUnitsDefaultCapAndWritesNothing) {
  TempDir dir;
  auto dollars = SpendBook::open(dir / "spend.json");
  ASSERT_TRUE(dollars) << dollars.error();
  EXPECT_EQ(dollars->status(), (Status{5'000'000, 0, 0, 5'000'000, 0}));
  auto tokens = SpendBook::open_unit(dir / "tokens.json", Unit::Tokens);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->status(), (Status{500'000, 0, 0, 500'000, 0}));
  // Opening saves only when there are holds to fold in, so looking at a book creates no file.
  EXPECT_FALSE(std::filesystem::exists(dir / "spend.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tokens.json"));
}

TEST(SpendBook, OpensSavedFilesWithOrWithoutACap) {
  // An absent cap and a null cap both give the default, and an unlisted field such as "note" is
  // accepted.
  struct Case {
    std::string text;
    std::uint64_t cap;
  } cases[] = {
      {R"({"cap_micro": 9000000, "spent_micro": 12, "unknown_charges": 1, "held": {}})", 9'000'000},
      {R"({"cap_micro": null, "spent_micro": 12, "unknown_charges": 1, "held": {}})", 5'000'000},
      {R"({"spent_micro": 12, "unknown_charges": 1, "held": {}, "note": "kept by hand"})", 5'000'000},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "spend.json", c.text);
    auto book = SpendBook::open(dir / "spend.json");
    ASSERT_TRUE(book) << c.text << ": " << book.error();
    EXPECT_EQ(book->status(), (Status{c.cap, 12, 0, c.cap - 12, 1})) << c.text;
    EXPECT_EQ(read_file(dir / "spend.json"), c.text) << "a book without leftover holds is not rewritten";
  }
}

TEST(SpendBook, LeftoverHoldsCountAsSpentAndUnconfirmedAndAreSavedAtOnce) {
  TempDir dir;
  write_file(dir / "spend.json",
             R"({"cap_micro": 1000000, "spent_micro": 1000, "unknown_charges": 3, "held": {"a-1": 300, "b-2": 200}})");
  auto book = SpendBook::open(dir / "spend.json");
  ASSERT_TRUE(book) << book.error();
  // Spent is 1,000 + 300 + 200 = 1,500, unknown charges are 3 + 2 = 5, and 1,000,000 - 1,500
  // leaves 998,500.
  EXPECT_EQ(book->status(), (Status{1'000'000, 1500, 0, 998'500, 5}));
  EXPECT_TRUE(book->held.empty());
  EXPECT_EQ(read_file(dir / "spend.json"),
            "{\n  \"cap_micro\": 1000000,\n  \"spent_micro\": 1500,\n  \"unknown_charges\": 5,\n  \"held\": {}\n}");
  // Opening again finds nothing left over.
  EXPECT_EQ(SpendBook::open(dir / "spend.json")->status(), book->status());
}

TEST(SpendBook, RefusesFilesThatDoNotHoldTheSavedForm) {
  // Covers broken JSON, a missing field, a wrong type, a repeated field, a negative hold and a
  // count one above the 32-bit maximum. A repeated field must be refused, since picking either
  // value could misstate the spending.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", "EOF while parsing a value at line 1 column 1"},
      {R"({"unknown_charges": 0, "held": {}})", "missing field `spent_micro`"},
      {R"({"spent_micro": "1", "unknown_charges": 0, "held": {}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"spent_micro": 1, "spent_micro": 2, "unknown_charges": 0, "held": {}})",
       "duplicate field `spent_micro` at line 1 column 32"},
      {R"({"spent_micro": 1, "unknown_charges": 0, "held": {"k": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"spent_micro": 1, "unknown_charges": 4294967296, "held": {}})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "spend.json";
    write_file(path, c.text);
    auto book = SpendBook::open(path);
    ASSERT_FALSE(book) << c.text;
    // The path comes first because the text ends up in messages where nothing else says which book
    // is meant.
    EXPECT_EQ(book.error(), path.string() + ": " + c.error) << c.text;
  }
}

TEST(SpendBook, ReservesUpToWhatIsAvailable) {
  TempDir dir;
  auto book = *SpendBook::open(dir / "spend.json");
  // Set directly to skip a settled request. With the default cap of 5,000,000 this leaves
  // 4,000,000, which the two holds of 1,500,000 and 2,500,000 use up exactly.
  book.spent = 1'000'000;
  ASSERT_TRUE(book.reserve("s1-1", 1'500'000));
  ASSERT_TRUE(book.reserve("s1-2", 2'500'000)) << "exactly the available amount";
  EXPECT_EQ(book.status().available, 0u);
  // One micro-dollar is enough to be refused, and the sentence shows it as $0.00 because of the
  // two decimals.
  auto refused = book.reserve("s1-3", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "stopped: the API spending cap of $5.00 is reached ($1.00 spent, $4.00 held, and this request could cost "
            "up to $0.00). Approve a higher cap in Usage to continue");
  EXPECT_EQ(book.held.size(), 2u);
}

TEST(SpendBook, RefusalSentences) {
  TempDir dir;
  auto tokens = *SpendBook::open_unit(dir / "tokens.json", Unit::Tokens);
  tokens.spent = 499'000;
  // 499,000 + 1,001 is one token over the cap. The refusal leaves no hold behind, so the same key
  // can be used for 1,000 right after.
  EXPECT_EQ(tokens.reserve("k-1", 1'001).error(),
            "stopped: the API token cap of 500,000 tokens is reached (499,000 tokens used, 0 tokens held, and this "
            "request could use up to 1,001 tokens). Approve a higher cap in Usage to continue");
  ASSERT_TRUE(tokens.reserve("k-1", 1'000));
  // An amount of 0 would fit even in a full book, so only the repeated key can be the cause of
  // this refusal.
  EXPECT_EQ(tokens.reserve("k-1", 0).error(), "k-1 already holds money");

  auto broken = SpendBook::unreadable(Unit::Dollars, "spend.json: expected value at line 1 column 1");
  const std::string stop =
      "stopped: the saved spending record could not be read (spend.json: expected value at line 1 column 1). "
      "Nothing is spent until it is fixed or moved aside, then Fernhive is reopened";
  // Holds of 0 fit a cap of 0, and 10 is higher than it, so these three calls would get through if
  // the unreadable reason were not checked first.
  EXPECT_EQ(broken.reserve("k-1", 0).error(), stop);
  EXPECT_EQ(broken.reserve_for_project("k-1", 0).error(), stop);
  EXPECT_EQ(broken.raise_cap(10).error(), stop);
  EXPECT_EQ(broken.status(), (Status{0, 0, 0, 0, 0}));
  EXPECT_TRUE(broken.save()) << "an unreadable book has no path and is never written";
}

TEST(SpendBook, ProjectLimitPausesBeforeTheCapSentence) {
  TempDir dir;
  auto book = *SpendBook::open(dir / "spend.json");
  // The cap is lowered by hand, because `raise_cap` accepts only a higher one.
  book.cap = 2'000'000;
  book.spent = 1'200'000;
  ASSERT_TRUE(book.reserve_for_project("w-1", 500'000));
  // Used is 1,200,000 + 500,000 = 1,700,000, which leaves 300,000. One micro-dollar more is
  // refused; the exact remainder is accepted below.
  auto refused = book.reserve_for_project("w-2", 300'001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "paused: this project has reached its spending limit of $2.00 ($1.70 spent, and this step could cost up "
            "to $0.30). Raise the limit in Usage & limits to go on");
  EXPECT_TRUE(book.reserve_for_project("w-2", 300'000));
}

TEST(SpendBook, RaisesTheCapOnlyUpwards) {
  TempDir dir;
  auto book = *SpendBook::open(dir / "spend.json");
  // The cap is already $5.00, so this checks that an equal cap counts as not higher.
  EXPECT_EQ(book.raise_cap(5'000'000).error(), "the new cap $5.00 is not higher than the current cap $5.00");
  ASSERT_TRUE(book.raise_cap(7'500'000));
  // Read back through a second book, which shows that the raise reached the file and not just
  // memory.
  EXPECT_EQ(SpendBook::open(dir / "spend.json")->cap, 7'500'000u);
  auto tokens = *SpendBook::open_unit(dir / "tokens.json", Unit::Tokens);
  EXPECT_EQ(tokens.raise_cap(1).error(), "the new cap 1 token is not higher than the current cap 500,000 tokens");
}

TEST(SpendBook, EveryChangeIsSavedAtOnce) {
  TempDir dir;
  // Neither folder exists yet; the first `reserve` has to create both through `save`.
  auto path = dir / "deep" / "folder" / "spend.json";
  auto book = *SpendBook::open(path);
  ASSERT_TRUE(book.reserve("a-1", 700));
  ASSERT_TRUE(book.reserve("a-2", 50));
  ASSERT_TRUE(book.reserve("a-3", 9));
  EXPECT_EQ(read_file(path),
            "{\n  \"cap_micro\": 5000000,\n  \"spent_micro\": 0,\n  \"unknown_charges\": 0,\n  \"held\": {\n"
            "    \"a-1\": 700,\n    \"a-2\": 50,\n    \"a-3\": 9\n  }\n}");
  EXPECT_TRUE(book.settle("a-1", 120));   // confirmed: the actual amount
  EXPECT_TRUE(book.settle("a-2", std::nullopt));  // unconfirmed: the held amount and one charge
  EXPECT_TRUE(book.release("a-3"));
  EXPECT_FALSE(book.release("a-3"));
  EXPECT_FALSE(book.settle("a-9", 1));
  auto again = SpendBook::open(path);
  ASSERT_TRUE(again);
  // The 120 confirmed and the 50 held for the unconfirmed charge make 170 spent, and the released
  // 9 is not counted. Any hold still in the file would show up here as extra spending and another
  // unknown charge.
  EXPECT_EQ(again->status(), (Status{5'000'000, 170, 0, 4'999'830, 1}));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(SpendBook, AFailedSaveTakesTheChangeBack) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a folder should be");
  auto book = *SpendBook::open(dir / "spend.json");
  // The path is switched after opening so that only saving fails: its parent is a regular file,
  // where no folder can be made.
  book.path = dir / "blocker" / "spend.json";
  auto refused = book.reserve("k-1", 10);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("blocker"), std::string::npos) << refused.error();
  // The hold and the higher cap must both be gone from memory, otherwise the book would differ
  // from what the caller was told.
  EXPECT_TRUE(book.held.empty());
  EXPECT_FALSE(book.raise_cap(9'000'000));
  EXPECT_EQ(book.cap, 5'000'000u);
}

TEST(SpendBook, ShowsAmounts) {
  // Dollar amounts are rounded, not cut off: 9,999 gives $0.01 and 1,234,567 gives $1.23. Only
  // exactly 1 takes the singular "token"; 0 takes the plural.
  struct Case {
    Unit unit;
    std::uint64_t amount;
    std::string text;
  } cases[] = {
      {Unit::Dollars, 5'000'000, "$5.00"},   {Unit::Dollars, 1'234'567, "$1.23"},
      {Unit::Dollars, 0, "$0.00"},           {Unit::Dollars, 9'999, "$0.01"},
      {Unit::Tokens, 1, "1 token"},          {Unit::Tokens, 0, "0 tokens"},
      {Unit::Tokens, 999, "999 tokens"},     {Unit::Tokens, 1'000, "1,000 tokens"},
      {Unit::Tokens, 500'000, "500,000 tokens"}, {Unit::Tokens, 1'234'567, "1,234,567 tokens"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.unit, c.amount), c.text);
}

TEST(ProjectBooks, OneBookPerFolderWhateverTheSpelling) {
  TempDir dir;
  auto project = dir / "p";
  std::filesystem::create_directories(project);
  std::filesystem::create_directory_symlink(project, dir / "link");
  auto first = project_book(project);
  ASSERT_TRUE(first.with([](SpendBook& b) { return b.reserve("x-1", 10); }));
  // A dot, a step up and back down, and a symbolic link all resolve to the same folder. Seeing the
  // hold of 10 proves that the book is shared, since a second opening of the file would have
  // turned it into spending.
  for (auto spelling : {project / ".", dir / "p" / ".." / "p", dir / "link"}) {
    auto same = project_book(spelling);
    EXPECT_EQ(same.with([](SpendBook& b) { return b.status().held; }), 10u) << spelling;
  }
  EXPECT_TRUE(std::filesystem::exists(project / "spend.json"));
}

TEST(ProjectBooks, AnUnreadableFileRefusesEveryHold) {
  TempDir dir;
  auto project = dir / "p";
  std::filesystem::create_directories(project);
  write_file(project / "spend.json", "not json");
  auto book = project_book(project);
  // A hold of 0 rules out the project limit as the cause, so the refusal can only come from the
  // unreadable file.
  auto refused = book.with([](SpendBook& b) { return b.reserve_for_project("x-1", 0); });
  ASSERT_FALSE(refused);
  // `project_book` builds the file path from the resolved folder, so the message carries that
  // form, which can differ from the temporary folder's own spelling.
  auto canonical = std::filesystem::weakly_canonical(project / "spend.json").string();
  EXPECT_EQ(refused.error(), "stopped: the saved spending record could not be read (" + canonical +
                                 ": expected ident at line 1 column 2). Nothing is spent until it is fixed or moved "
                                 "aside, then Fernhive is reopened");
  // The damaged file must stay as it was, so that someone can still mend it or move it aside.
  EXPECT_EQ(read_file(project / "spend.json"), "not json");
}

TEST(ProjectBooks, HoldKeysCountUpAcrossTheProcess) {
  auto a = hold_key("step");
  auto b = hold_key("step");
  ASSERT_EQ(a.rfind("step-", 0), 0u);
  // Compares the two numbers with each other rather than with fixed values, because the counter is
  // shared by everything in the process. `substr(5)` skips "step-".
  EXPECT_EQ(std::stoull(b.substr(5)), std::stoull(a.substr(5)) + 1);
}

TEST(SharedBooks, TheBookLocksCarryTheirNames) {
  // The names are checked as text because a broken lock reports nothing but its name.
  EXPECT_EQ(kAppBookLock, "spend lock");
  EXPECT_EQ(kAppTokensLock, "tokens lock");
  EXPECT_EQ(kProjectBookLock, "project book");
}

TEST(SharedBooks, CopiesShareOneBookAndAFailedHolderStopsThemAllWithTheLocksName) {
  // A book made by `unreadable` has no path, so this test needs no folder; its cap can still be
  // set directly, as only holds and raises are refused.
  SharedBook first(SpendBook::unreadable(Unit::Dollars, "kept"), kProjectBookLock);
  SharedBook copy = first;
  first.with([](SpendBook& b) { b.cap = 42; });
  EXPECT_EQ(copy.with([](SpendBook& b) { return b.cap; }), 42u);
  // The holder's own exception reaches its caller unchanged; it is the later uses that get the
  // lock's error.
  EXPECT_THROW(copy.with([](SpendBook&) -> int { throw std::logic_error("failed while holding"); }),
               std::logic_error);
  // The failure happened through `copy`, yet `first` must stop as well, because both stand for the
  // same lock. Even a function that does nothing is refused.
  for (const SharedBook* book : {&first, &copy}) {
    try {
      book->with([](SpendBook&) {});
      ADD_FAILURE() << "a broken book lock must stop every use";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "project book");
    }
  }
}

}  // namespace
}  // namespace noxel_core::spend
