/*
 * Pins the provider table and the own service's model name rule: which route code finds which
 * provider, how each key is sent, and which names are accepted.
 */
#include "providers/apiroute.hpp"

#include <gtest/gtest.h>

#include "providers/custom_ai.hpp"

namespace noxel_core {
namespace {

// Codes must match exactly: lower case "r3", "R13 " with a trailing space and the empty string
// find nothing, just like codes of routes without a provider.
TEST(ProviderTable, ForRouteIsExact) {
  struct Case {
    const char* route;
    const char* display;  // nullptr: no provider
  } cases[] = {{"R3", "Anthropic"}, {"R5", "OpenAI"},   {"R8", "xAI"},        {"R9", "Gemini"},
               {"R10", "DeepSeek"}, {"R11", "Kimi"},    {"R12", "OpenRouter"}, {"R13", "your own AI service"},
               {"r3", nullptr},     {"R4", nullptr},    {"R1", nullptr},       {"R2", nullptr},
               {"R13 ", nullptr},   {"", nullptr}};
  for (const auto& c : cases) {
    auto p = apiroute::Provider::for_route(c.route);
    if (!c.display) {
      EXPECT_FALSE(p) << c.route;
      // There is no provider to read from, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(p) << c.route;
    EXPECT_EQ(p->display_name(), c.display);
    EXPECT_EQ(p->route(), c.route);
  }
}

TEST(ProviderTable, KeyTravel) {
  using apiroute::Provider;
  EXPECT_EQ(Provider(Provider::Anthropic).key_value("k"), "k");
  EXPECT_EQ(Provider(Provider::Gemini).key_header(), "x-goog-api-key");
  EXPECT_EQ(Provider(Provider::Kimi).key_value("k"), "Bearer k");
  EXPECT_EQ(Provider(Provider::OwnService).key_account(), "custom-ai-api");
  EXPECT_EQ(Provider::all().size(), 8u);
}

TEST(OwnServiceModel, NameRule) {
  EXPECT_TRUE(custom_ai::model_ok("llama3.1:8b-instruct@q4_K_M+x/y"));
  // 128 characters is the longest name accepted.
  EXPECT_TRUE(custom_ai::model_ok(std::string(128, 'a')));
  EXPECT_FALSE(custom_ai::model_ok(std::string(129, 'a')));
  EXPECT_FALSE(custom_ai::model_ok(""));
  EXPECT_FALSE(custom_ai::model_ok("has space"));
  // The two escaped bytes are an accented letter in UTF-8; such letters are refused.
  EXPECT_FALSE(custom_ai::model_ok("caf\xC3\xA9"));
}

}  // namespace
}  // namespace noxel_core
