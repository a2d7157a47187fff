/*
 * Checks that a freshly made Tainted value carries its text, no note and exactly the one origin it
 * was given.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/capability.hpp"

namespace noxel_core::capability {
namespace {

TEST(Tainted, OneOriginWhenMade) {
  Tainted<std::string> body("page text", Origin::Connector);
  EXPECT_EQ(body.value, "page text");
  EXPECT_EQ(body.note, std::nullopt);
  ASSERT_EQ(body.origins.size(), 1u);
  EXPECT_EQ(static_cast<int>(*body.origins.begin()), 2);
}

}  // namespace
}  // namespace noxel_core::capability
