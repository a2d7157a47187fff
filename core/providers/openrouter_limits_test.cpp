/*
 * Checks the allowance request from the saved key to the finished result, with scripted answers in
 * place of the network. `with_key` supplies the credentials and `key_answer` wraps a piece of JSON
 * in the shape `fetch` reads. The tests cover the request that is sent, which figures are
 * believed, and the sentence for each failure.
 */
#include "providers/openrouter_limits.hpp"

#include <gtest/gtest.h>

#include "testkit/scripted_transport.hpp"

namespace noxel_core::openrouter_limits {
namespace {

using testkit::FixedCredentials;
using testkit::ScriptedTransport;

FixedCredentials with_key(const std::string& key) {
  FixedCredentials c;
  c.secrets["openrouter-api"] = key;
  return c;
}

// `daily` is inserted as raw JSON, so a test can pass an object, null or an array.
std::string key_answer(const std::string& daily) {
  return R"({"data":{"label":"k","usage":1.5,"free_model_daily_requests":)" + daily + "}}";
}

TEST(OpenRouterLimits, AsksWithTheSavedKey) {
  const std::string key = "sk-or-" + std::string(24, '3');
  auto credentials = with_key(key);
  auto transport = ScriptedTransport::answering(200, key_answer(R"({"used":12,"limit":50,"remaining":38})"));
  auto got = fetch(credentials, transport, 1772874300);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Limits{1772874300, DailyRequests{12, 50, 38}}));
  EXPECT_EQ(got->body(), R"({"checked_at":1772874300,"daily":{"used":12,"limit":50,"remaining":38}})");
  // One request to the exact address with the one header, and a single credentials look-up for the
  // OpenRouter account.
  ASSERT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(transport.requests[0].url, "https://openrouter.ai/api/v1/key");
  EXPECT_EQ(transport.requests[0].headers,
            (std::vector<connector::Header>{{"Authorization", "Bearer " + key}}));
  EXPECT_EQ(credentials.asked, std::vector<std::string>{"openrouter-api"});
}

TEST(OpenRouterLimits, DailyFigures) {
  struct Case {
    std::string daily;  // the member's JSON, or "" for an answer without it
    std::optional<DailyRequests> expected;
  };
  // The second row fails because 50 - 12 is 38, not 40. Use beyond the limit is accepted when
  // `remaining` is 0, and an unknown extra member is ignored. In the -1 row the sum does agree, 50
  // + 1 = 51, so it is the sign that rules it out.
  const std::vector<Case> cases = {
      {R"({"used":12,"limit":50,"remaining":38})", DailyRequests{12, 50, 38}},
      {R"({"used":12,"limit":50,"remaining":40})", std::nullopt},
      {R"({"used":60,"limit":50,"remaining":0})", DailyRequests{60, 50, 0}},
      {R"({"used":0,"limit":1000,"remaining":1000,"extra":"x"})", DailyRequests{0, 1000, 1000}},
      {R"({"used":12.0,"limit":50,"remaining":38})", std::nullopt},
      {R"({"used":-1,"limit":50,"remaining":51})", std::nullopt},
      {R"({"used":"12","limit":50,"remaining":38})", std::nullopt},
      {R"({"limit":50,"remaining":38})", std::nullopt},
      {"null", std::nullopt},
      {"[12,50,38]", std::nullopt},
  };
  auto credentials = with_key("k" + std::string(20, '9'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daily);
    auto transport = ScriptedTransport::answering(200, key_answer(c.daily));
    auto got = fetch(credentials, transport, 5);
    // Unusable figures must still be a success; only `daily` is empty.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->daily, c.expected);
  }
  // Covers an answer without the member at all, and a success status other than 200.
  auto bare = ScriptedTransport::answering(204, R"({"data":{}})");
  auto got = fetch(credentials, bare, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body(), R"({"checked_at":5,"daily":null})");
}

TEST(OpenRouterLimits, Failures) {
  auto credentials = with_key("k" + std::string(20, '9'));
  struct Case {
    ScriptedTransport transport;
    std::string sentence;
  };
  // The first row's transport message must not show through. The 401 and 403 rows share one
  // sentence whatever the body holds, and 302 counts as unavailable, not as success.
  std::vector<Case> cases = {
      {ScriptedTransport::failing("the host \"x\" is not on this client's list"),
       "OpenRouter could not be reached for the allowance check"},
      {ScriptedTransport::answering(200, "<html>"), "OpenRouter returned unreadable allowance data"},
      {ScriptedTransport::answering(401, "{}"),
       "OpenRouter refused the saved key for the allowance check; inspect the connection in Settings"},
      {ScriptedTransport::answering(403, "nope"),
       "OpenRouter refused the saved key for the allowance check; inspect the connection in Settings"},
      {ScriptedTransport::answering(429, "{}"), "OpenRouter rate limited the allowance check. Wait before checking again"},
      {ScriptedTransport::answering(502, "bad gateway"), "OpenRouter allowance check was unavailable (status 502)"},
      {ScriptedTransport::answering(302, "{}"), "OpenRouter allowance check was unavailable (status 302)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(fetch(credentials, c.transport, 1).error(), c.sentence);
  }

  FixedCredentials none;
  // This transport would answer with success, so the failure can only come from the missing key,
  // and the empty request list shows that nothing was sent.
  auto transport = ScriptedTransport::answering(200, "{}");
  EXPECT_EQ(fetch(none, transport, 1).error(), "Connect OpenRouter in AI connections first");
  EXPECT_TRUE(transport.requests.empty());
}

}  // namespace
}  // namespace noxel_core::openrouter_limits
