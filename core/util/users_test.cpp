#include "util/users.hpp"

#include <gtest/gtest.h>

namespace noxel_core::users {
namespace {

TEST(Users, AUserIsNamedByTheirNameElseTheirId) {
  EXPECT_EQ(named(0), "the user root");
  // No password database lists this id.
  EXPECT_EQ(named(3999999999u), "the user with id 3999999999");
}

}  // namespace
}  // namespace noxel_core::users
