/*
 * Checks the length, variety and hexadecimal form of what is drawn.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

namespace noxel_core::random {
namespace {

TEST(RandomBytes, GivesExactlyTheBytesAskedFor) {
  // Zero must give an empty string, not an error; the largest size makes a short read more likely.
  for (std::size_t n : {0u, 1u, 16u, 300u, 70000u}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), n);
  }
}

TEST(RandomBytes, TwoDrawsDiffer) {
  auto a = random_bytes(16);
  auto b = random_bytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A large draw is not left partly zero by a short read.
  auto big = random_bytes(70000);
  ASSERT_TRUE(big);
  // Sixty-four zero bytes by chance are practically impossible, so they would mean an unfilled
  // end.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

TEST(RandomHex, LowerCaseDigitsTwicePerByte) {
  auto hex = random_hex(16);
  ASSERT_TRUE(hex);
  ASSERT_EQ(hex->size(), 32u);
  for (char c : *hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

}  // namespace
}  // namespace noxel_core::random
