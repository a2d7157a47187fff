/*
 * Checks that every provider but the person's own service has an API host that no other provider
 * shares, and how an https address is built.
 */
#include "providers/hosts.hpp"

#include <set>

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

TEST(Hosts, OneApiHostPerProvider) {
  using apiroute::Provider;
  std::set<std::string_view> seen;
  for (Provider p : Provider::all()) {
    auto host = hosts::api_host(p);
    if (p == Provider::OwnService) {
      EXPECT_FALSE(host);  // the person's own address
      continue;
    }
    ASSERT_TRUE(host) << p.debug_name();
    // Inserting a host already seen fails.
    EXPECT_TRUE(seen.insert(*host).second) << *host;
  }
  EXPECT_EQ(hosts::api_host(Provider::OpenRouter), hosts::kOpenRouter);
  EXPECT_EQ(hosts::https(hosts::kNotionApi), "https://api.notion.com");
}

}  // namespace
}  // namespace noxel_core
