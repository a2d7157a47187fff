/*
 * Checks the rate-limit code in the order its data flows: headers into hints, a refusal into a
 * kind, a kind into a sentence, and a note back into its kind. The first two tests run tables of
 * cases, while the sentence test spells out exact texts. The last test builds its notes with
 * sentence itself, so it checks that the two functions agree and leaves the wording to the test
 * before it.
 */
#include "stage/api_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "util/json.hpp"

namespace noxel_core::api_limits {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The table looks only at retry_after. The other two fields go through the same number reader and
// are checked once at the end.
TEST(ApiLimitsHints, ReadsTheThreeHeaders) {
  struct Case {
    Headers headers;
    std::optional<std::uint64_t> retry_after;
  };
  // The two long numbers sit on either side of the 64-bit limit: the first is UINT64_MAX, the
  // second is one more and must be absent. The last two rows repeat a header to show that the
  // later one decides, even when it cannot be read.
  const Case cases[] = {
      {{{"Retry-After", "  30 "}}, 30},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "+5"}}, 5},
      {{{"retry-after", "-5"}}, std::nullopt},
      {{{"retry-after", "5.0"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "+"}}, std::nullopt},
      {{{"retry-after", "++5"}}, std::nullopt},
      {{{"retry-after", "0x10"}}, std::nullopt},
      {{{"retry-after", "18446744073709551615"}}, UINT64_MAX},
      {{{"retry-after", "18446744073709551616"}}, std::nullopt},
      {{{"retry-after", "10"}, {"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "soon"}, {"RETRY-AFTER", "7"}}, 7},
  };
  for (const Case& c : cases) {
    // Names a failing case by its last header value. back() needs at least one header, so a row
    // must not have an empty list.
    SCOPED_TRACE(c.headers.back().second);
    EXPECT_EQ(Hints::from_headers(c.headers).retry_after, c.retry_after);
  }
  // content-type carries a readable number to show that an unrelated header fills no field, and
  // retry_after stays absent because it was not sent.
  Headers all{{"X-RateLimit-Limit", "20"}, {"x-ratelimit-reset", "1700000000000"}, {"content-type", "9"}};
  Hints h = Hints::from_headers(all);
  EXPECT_EQ(h, (Hints{std::nullopt, 20, 1700000000000}));
}

TEST(ApiLimitsClassify, ReadsTheKindOfARefusal) {
  const std::uint64_t now = 1'700'000'000'000;
  auto message = [](std::string m) { return json::Value{{"error", {{"message", m}}}}; };
  // Only the request allowance is set, so a result from this helper cannot come from a reset time.
  auto limit = [](std::uint64_t l) { return Hints{std::nullopt, l, std::nullopt}; };
  // The allowance of 60 matches none of the values classify knows (20, 50 and 1,000), so the
  // decision falls through to the reset time.
  auto reset = [&](std::uint64_t r) { return Hints{std::nullopt, 60, r}; };
  struct Case {
    const char* what;
    std::uint16_t status;
    Hints hints;
    json::Value body;
    std::optional<Kind> kind;
  };
  // Several rows set two clues against each other to fix their order: a provider name beats "per
  // day", "Daily" beats a limit of 20, and status 402 ignores a "per min" message. The rows at
  // 120,999 and 121,000 milliseconds pin both sides of the reset bound.
  const Case cases[] = {
      {"router names the provider", 429, {},
       json::Value{{"error", {{"message", "per day"}, {"metadata", {{"provider_name", "X"}}}}}},
       Kind::UpstreamBusy},
      {"provider code", 429, {}, json::Value{{"error", {{"metadata", {{"provider_code", ""}}}}}},
       Kind::UpstreamBusy},
      {"provider name not a text", 429, {}, json::Value{{"error", {{"metadata", {{"provider_name", 3}}}}}},
       Kind::Other},
      {"free per day", 429, {}, message("Rate limit exceeded: free-models-PER-DAY"), Kind::DailyCap},
      {"daily", 429, limit(20), message("Daily quota reached"), Kind::DailyCap},
      {"free per min", 429, {}, message("Rate limit exceeded: free-models-per-min."), Kind::PerMinute},
      {"limit 1000", 429, limit(1000), message("slow down"), Kind::DailyCap},
      {"limit 50", 429, limit(50), json::Value(), Kind::DailyCap},
      {"limit 20", 429, limit(20), json::Value(), Kind::PerMinute},
      {"reset a minute ahead", 429, reset(now + 60'000), json::Value(), Kind::PerMinute},
      {"reset at the edge", 429, reset(now + 120'999), json::Value(), Kind::PerMinute},
      {"reset far ahead", 429, reset(now + 121'000), json::Value(), Kind::DailyCap},
      {"reset in the past", 429, reset(now - 5), json::Value(), Kind::PerMinute},
      {"nothing known", 429, {}, json::Value(), Kind::Other},
      {"message not a text", 429, {}, json::Value{{"error", {{"message", 1}}}}, Kind::Other},
      {"body an array", 429, {}, json::Value::array({1}), Kind::Other},
      {"key limit", 403, {}, message("Key limit exceeded (total limit)"), Kind::KeyLimit},
      {"forbidden", 403, {}, message("Forbidden"), std::nullopt},
      {"forbidden, no body", 403, {}, json::Value(), std::nullopt},
      {"payment", 402, {}, message("per min"), Kind::OutOfCredits},
      {"server error", 500, limit(20), json::Value(), std::nullopt},
  };
  // now is passed in as a fixed value, so the reset cases do not depend on the clock.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify(c.status, c.hints, c.body, now), c.kind);
  }
}

TEST(ApiLimitsSentence, WordsEachKind) {
  EXPECT_EQ(sentence(Kind::PerMinute, true, true),
            "OpenRouter's free models allow 20 requests a minute, and this step hit that limit.");
  EXPECT_EQ(sentence(Kind::PerMinute, true, false),
            "OpenRouter is limiting how many requests can be sent each minute.");
  EXPECT_EQ(sentence(Kind::PerMinute, false, false),
            "The provider is limiting how many requests can be sent each minute.");
  EXPECT_EQ(sentence(Kind::DailyCap, true, true),
            "Today's free allowance on OpenRouter is used up: 50 requests a day, or 1,000 once the account "
            "has bought $10 of credit.");
  EXPECT_EQ(sentence(Kind::DailyCap, false, false), "The provider has a daily limit on this account, and it is used up.");
  // free is true without openrouter here, which must make no difference to a kind with a single
  // wording.
  EXPECT_EQ(sentence(Kind::UpstreamBusy, false, true), "The service running this model is busy right now.");
  EXPECT_EQ(sentence(Kind::OutOfCredits, true, false), "Your OpenRouter account is out of credit.");
  EXPECT_EQ(sentence(Kind::OutOfCredits, false, false), "Your provider account is out of credit.");
  EXPECT_EQ(sentence(Kind::KeyLimit, true, true), "This API key has reached the spending limit set for it.");
  EXPECT_EQ(sentence(Kind::Other, true, false), "OpenRouter refused the request because of a rate limit.");
  EXPECT_EQ(sentence(Kind::Other, false, false), "The provider refused the request because of a rate limit.");
  EXPECT_EQ(text(Kind::OutOfCredits), "out_of_credits");
}

TEST(ApiLimitsKindOf, ReadsTheKindBackFromANote) {
  for (Kind kind : {Kind::PerMinute, Kind::DailyCap, Kind::UpstreamBusy, Kind::OutOfCredits, Kind::KeyLimit,
                    Kind::Other}) {
    // These are the same three flag pairs that kind_of tries; the fourth pair would only repeat
    // one of their sentences.
    for (auto [openrouter, free] : {std::pair{true, true}, {true, false}, {false, false}}) {
      // The added text shows that a note needs to begin with the sentence, not equal it.
      std::string note = sentence(kind, openrouter, free) + " Retried 3 times.";
      SCOPED_TRACE(note);
      EXPECT_EQ(kind_of(note), kind);
      EXPECT_EQ(kind_of("paused: " + note), kind);
    }
  }
  EXPECT_EQ(kind_of("paused: The service running this model is busy right now."), Kind::UpstreamBusy);
  // The sentence is present but not at the start, so no kind is found. The next two notes fail
  // because the prefix must match exactly, including its lower-case p and the space after the
  // colon.
  EXPECT_EQ(kind_of("Step failed. The service running this model is busy right now."), std::nullopt);
  EXPECT_EQ(kind_of("Paused: The service running this model is busy right now."), std::nullopt);
  EXPECT_EQ(kind_of("paused:The service running this model is busy right now."), std::nullopt);
  EXPECT_EQ(kind_of(""), std::nullopt);
}

}  // namespace
}  // namespace noxel_core::api_limits
