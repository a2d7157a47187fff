/*
 * Pins the exact joined text, so an added trailing slash fails.
 */
#include "util/hosts.hpp"

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

TEST(Hosts, HttpsPrefixesTheHost) {
  EXPECT_EQ(hosts::https(hosts::kNotionApi), "https://api.notion.com");
}

}  // namespace
}  // namespace noxel_core
