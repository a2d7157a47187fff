#include "store/provider.hpp"

#include <set>

#include <gtest/gtest.h>

#include "util/hosts.hpp"

namespace noxel_core {
namespace {

TEST(ProviderTable, ForRouteIsExact) {
  struct Case {
    const char* route;
    const char* display;  // nullptr: no provider
  } cases[] = {{"R3", "Anthropic"}, {"R5", "OpenAI"},   {"R8", "xAI"},        {"R9", "Gemini"},
               {"R10", "DeepSeek"}, {"R11", "Kimi"},    {"R12", "OpenRouter"}, {"R13", "your own AI service"},
               {"r3", nullptr},     {"R4", nullptr},    {"R1", nullptr},       {"R2", nullptr},
               {"R13 ", nullptr},   {"", nullptr}};
  for (const auto& c : cases) {
    auto p = provider::Provider::for_route(c.route);
    if (!c.display) {
      EXPECT_FALSE(p) << c.route;
      continue;
    }
    ASSERT_TRUE(p) << c.route;
    EXPECT_EQ(p->display_name(), c.display);
    EXPECT_EQ(p->route(), c.route);
  }
}

TEST(ProviderTable, KeyTravel) {
  using provider::Provider;
  EXPECT_EQ(Provider(Provider::Anthropic).key_value("k"), "k");
  EXPECT_EQ(Provider(Provider::Gemini).key_header(), "x-goog-api-key");
  EXPECT_EQ(Provider(Provider::Kimi).key_value("k"), "Bearer k");
  EXPECT_EQ(Provider(Provider::OwnService).key_account(), "custom-ai-api");
  EXPECT_EQ(Provider::all().size(), 8u);
}

TEST(ProviderTable, OneApiHostPerProvider) {
  using provider::Provider;
  std::set<std::string_view> seen;
  for (Provider p : Provider::all()) {
    auto host = provider::api_host(p);
    if (p == Provider::OwnService) {
      EXPECT_FALSE(host);  // the person's own address
      continue;
    }
    ASSERT_TRUE(host) << p.debug_name();
    EXPECT_TRUE(seen.insert(*host).second) << *host;
  }
  EXPECT_EQ(provider::api_host(Provider::OpenRouter), hosts::kOpenRouter);
}

}  // namespace
}  // namespace noxel_core
