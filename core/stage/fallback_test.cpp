/*
 * Checks how failure sentences are read into kinds and how each kind is worded, named and sorted
 * into recoverable or not. The first test runs a table of sentences through `from_note`, the
 * second looks at how much text a stop rule keeps, and the third goes through the kinds
 * themselves. Many sentences in the first table fit two rules at once, so moving a rule in
 * `from_note` makes some of them fail.
 */
#include "stage/fallback.hpp"

#include <gtest/gtest.h>

#include "providers/api_limits.hpp"

namespace noxel_core::fallback {

// GoogleTest finds this through the namespace of `Failure`, so it has to stay outside the unnamed
// namespace below. With it, a failed comparison prints the name, such as Timeout, instead of raw
// bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name(); }

namespace {

TEST(FailureFromNote, ReadsEachRuleInOrder) {
  using api_limits::Kind;
  // Taken from the function that words these sentences, so the test follows its wording instead of
  // holding a copy.
  const std::string busy = api_limits::sentence(Kind::UpstreamBusy, true, false);
  const std::string per_minute = api_limits::sentence(Kind::PerMinute, false, false);
  // This part is 64 characters long. With the longer ending added in the table, the cut at 80
  // keeps 16 characters of that ending and stops after "nothing wi".
  const std::string exceeded = "stopped: this model is excluded from this project and cannot run";
  struct Case {
    std::string note;
    std::optional<Failure> failure;
  };
  // The numbers in the table follow the order of the rules in `from_note`. To pin that order, a
  // sentence can carry words of a later rule too: "Outside the project: cancel the write" also
  // fits the rule for cancelling, yet must give OutsideWrite. Near misses such as "exit-code 1"
  // must give no kind. A plain enumerator is enough as the expected value, because `Failure`
  // converts from its kind.
  const Case cases[] = {
      // 1: rate-limit sentences first, unless the sentence begins "paused".
      {busy + " Tried 3 times.", Failure::RateLimited},
      {per_minute + " The step timed out.", Failure::RateLimited},
      {api_limits::sentence(Kind::Other, false, false), Failure::RateLimited},
      {"paused: " + api_limits::sentence(Kind::DailyCap, true, true), Failure::Cancelled},
      {api_limits::sentence(Kind::OutOfCredits, true, false) + " The step timed out.", std::nullopt},
      {api_limits::sentence(Kind::KeyLimit, false, false), std::nullopt},
      {"paused " + busy, Failure::Cancelled},
      {"paused: " + per_minute.substr(0, 20), Failure::Cancelled},
      // 2: billing route.
      {"billing route stop: the key was refused; the step timed out", Failure::BillingRouteMismatch},
      {"The BILLING ROUTE changed", Failure::BillingRouteMismatch},
      {"This model is not on the ChatGPT route", Failure::BillingRouteMismatch},
      {"the key is Not OpenAI's", Failure::BillingRouteMismatch},
      // 3: policy.
      {"policy violation: outside write denied", Failure::PolicyViolation},
      {"Route violation", Failure::PolicyViolation},
      // 4: both words, anywhere.
      {"a write outside the task folder", Failure::OutsideWrite},
      {"Outside the project: cancel the write", Failure::OutsideWrite},
      {"could not write the result", std::nullopt},
      // 5: a person's stop.
      {"paused: a stop was requested before the step started", Failure::Cancelled},
      {"The request was cancelled; stopped: budget", Failure::Cancelled},
      // 6: stop rules keep their sentence, case unchanged.
      {"stopped: the token budget is spent and the step timed out", Failure::stop_rule(
                                                                        "stopped: the token budget is spent and the step timed out")},
      {"Usage blocks dispatch", Failure::stop_rule("Usage blocks dispatch")},
      {"plan usage window is full", Failure::stop_rule("plan usage window is full")},
      {"over the Token Budget", Failure::stop_rule("over the Token Budget")},
      {exceeded + ", and nothing will be sent again until you restart the app",
       Failure::stop_rule((exceeded + ", and nothing will be sent again until you restart the app").substr(0, 80))},
      // 7 before 9.
      {"the call timed out after a 529", Failure::Timeout},
      // 8.
      {"Hit the provider's Rate Limit", Failure::RateLimited},
      // 9.
      {"the model is unavailable", Failure::Unavailable},
      {"Overloaded", Failure::Unavailable},
      {"HTTP 503", Failure::Unavailable},
      {"status 529 from the provider", Failure::Unavailable},
      // 10.
      {"cannot start: no key for this route", Failure::ProcessFailed},
      {"the worker did not finish", Failure::ProcessFailed},
      {"EXIT 1", Failure::ProcessFailed},
      {"exit-code 1", std::nullopt},
      // 11.
      {"something else went wrong", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the sentence to any failure message, since all rows share one assertion.
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Failure::from_note(c.note), c.failure);
  }
}

TEST(FailureFromNote, StopRulesKeepEightyCharacters) {
  // Characters, not bytes: the cut never splits a letter.
  std::string note = "stopped: " + std::string(100, 'x');
  auto f = Failure::from_note(note);
  ASSERT_TRUE(f);
  // The prefix takes 9 characters, so 71 of the 100 letters remain.
  EXPECT_EQ(f->text(), note.substr(0, 80));
  std::string wide = "stopped: ";
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // é
  f = Failure::from_note(wide);
  ASSERT_TRUE(f);
  // The 9 prefix characters take one byte each and the 71 accented letters two, which makes 151
  // bytes for 80 characters. A cut at 80 bytes would fail here.
  EXPECT_EQ(f->text().size(), 9u + 71u * 2u);
  // Lower-casing is full Unicode: the capital dotted I becomes two characters.
  EXPECT_EQ(Failure::from_note("\xC4\xB0 TIMED OUT"), Failure(Failure::Timeout));
}

// Lists all nine kinds in declaration order, because `recoverable` compares positions in the enum:
// the first four rows are true and the other five false. A kind inserted among the first four
// would shift that border. The stop rule row also holds quotes and a line feed, which must appear
// escaped in the name.
TEST(Failure, WordsNamesAndSides) {
  struct Case {
    Failure failure;
    std::string_view words;
    std::string name;
    bool recoverable;
  };
  const Case cases[] = {
      {Failure::Timeout, "timed out", "Timeout", true},
      {Failure::ProcessFailed, "stopped unexpectedly", "ProcessFailed", true},
      {Failure::Unavailable, "was unavailable", "Unavailable", true},
      {Failure::RateLimited, "hit its rate limit", "RateLimited", true},
      {Failure::BillingRouteMismatch, "stopped", "BillingRouteMismatch", false},
      {Failure::stop_rule("stopped: \"budget\"\n"), "stopped", R"(StopRule("stopped: \"budget\"\n"))", false},
      {Failure::OutsideWrite, "stopped", "OutsideWrite", false},
      {Failure::PolicyViolation, "stopped", "PolicyViolation", false},
      {Failure::Cancelled, "stopped", "Cancelled", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.words(), c.words) << c.name;
    EXPECT_EQ(c.failure.name(), c.name);
    EXPECT_EQ(c.failure.recoverable(), c.recoverable) << c.name;
  }
}

}  // namespace
}  // namespace noxel_core::fallback
