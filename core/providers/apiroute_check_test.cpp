/*
 * Drives check_key() with a scripted transport that gives a fixed status or failure and records
 * the requests it receives. The tests look at both sides: the address and headers that go out, and
 * the sentence that comes back for a status or a failed connection. The last test also uses a real
 * HTTP client whose host list excludes the target, so it needs no network.
 */
#include <gtest/gtest.h>

#include "providers/apiroute.hpp"
#include "providers/http.hpp"
#include "testkit/scripted_transport.hpp"

namespace noxel_core::apiroute {
namespace {

using testkit::ScriptedTransport;

TEST(KeyCheck, RequestPerProvider) {
  const std::string key = "key-" + std::string(28, 'q');
  struct Case {
    Provider provider;
    std::string url;
    // Compared as an ordered list, so the key header must stay first and no extra header may
    // appear.
    std::vector<connector::Header> headers;
  };
  const std::vector<Case> cases = {
      {Provider::Anthropic, "https://api.anthropic.com/v1/models?limit=1",
       {{"x-api-key", key}, {"anthropic-version", "2026-10-21"}}},
      {Provider::OpenAi, "https://api.openai.com/v1/models", {{"Authorization", "Bearer " + key}}},
      {Provider::Gemini, "https://generativelanguage.googleapis.com/v1beta/models?pageSize=1",
       {{"x-goog-api-key", key}}},
      {Provider::OpenRouter, "https://openrouter.ai/api/v1/key", {{"Authorization", "Bearer " + key}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.debug_name());
    auto transport = ScriptedTransport::answering(200, R"({"data":[]})");
    EXPECT_TRUE(check_key(c.provider, key, transport));
    // The count is asserted before requests[0] is read, and it also shows that one check sends one
    // request.
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].url, c.url);
    EXPECT_EQ(transport.requests[0].headers, c.headers);
  }
}

// Covers the edges of the status rules: 204 is accepted like 200, while 400, 429 and 302 must not
// be reported as a refused key.
TEST(KeyCheck, Answers) {
  const std::string key = "key-" + std::string(28, 'q');
  struct Case {
    Provider provider;
    std::uint16_t status;
    std::string sentence;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {Provider::Anthropic, 200, ""},
      {Provider::Gemini, 204, ""},
      {Provider::OpenAi, 401, "OpenAI refused this key. Check you copied all of it, and that it has not been revoked."},
      {Provider::Anthropic, 403,
       "Anthropic refused this key. Check you copied all of it, and that it has not been revoked."},
      {Provider::Gemini, 400, "Gemini could not check the key right now (status 400). Try again in a minute."},
      {Provider::OpenRouter, 429, "OpenRouter could not check the key right now (status 429). Try again in a minute."},
      {Provider::OpenAi, 302, "OpenAI could not check the key right now (status 302). Try again in a minute."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The body is deliberately not JSON, which shows that the result depends on the status alone.
    auto transport = ScriptedTransport::answering(c.status, "not even JSON");
    auto got = check_key(c.provider, key, transport);
    if (c.sentence.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.sentence);
      // The key must not turn up in a sentence that may be shown or logged.
      EXPECT_EQ(got.error().find(key), std::string::npos);
    }
  }
}

// The transport would answer 200, so a check that wrongly went out would succeed; the empty
// request list proves that nothing was sent.
TEST(KeyCheck, UncheckedProvidersSendNothing) {
  for (auto [provider, name] : std::vector<std::pair<Provider, std::string>>{{Provider::Xai, "xAI"},
                                                                             {Provider::DeepSeek, "DeepSeek"},
                                                                             {Provider::Kimi, "Kimi"},
                                                                             {Provider::OwnService, "your own AI service"}}) {
    auto transport = ScriptedTransport::answering(200, "{}");
    EXPECT_EQ(check_key(provider, "whatever", transport).error(), name + " keys are not checked here");
    EXPECT_TRUE(transport.requests.empty());
  }
}

// The transport's text must appear unchanged after the provider's name, for a failed connection
// and for a host the client does not allow.
TEST(KeyCheck, UnreachableCarriesTheClientsSentence) {
  auto network = ScriptedTransport::failing("the request failed: Couldn't connect to server");
  EXPECT_EQ(check_key(Provider::OpenAi, "k", network).error(),
            "OpenAI could not be reached: the request failed: Couldn't connect to server");

  // A client made for another host refuses the address before connecting anywhere.
  auto client = http::HttpClient::general({"api.openai.com"});
  EXPECT_EQ(check_key(Provider::Anthropic, "k", client).error(),
            "Anthropic could not be reached: the host \"api.anthropic.com\" is not on this client's list");
}

}  // namespace
}  // namespace noxel_core::apiroute
