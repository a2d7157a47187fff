#include "util/numbering.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::numbering {
namespace {

using Ids = std::vector<std::string_view>;

TEST(Numbering, DecimalReadsDigitsAt64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967296u},  // one past 32 bits
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"", std::nullopt},
      {"+3", std::nullopt},
      {"-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3x", std::nullopt},
      {"0x3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal(c.text), c.number) << c.text;
}

std::optional<std::uint64_t> after_n(std::string_view id) {
  if (!id.starts_with('n')) return std::nullopt;
  return decimal(id.substr(1));
}

TEST(Numbering, NextIdIsOneAboveTheLargestNumberInUse) {
  struct Case {
    Ids ids;
    std::string_view next;
  } cases[] = {
      {{}, "n1"},
      {{"x4", "n", "n+2"}, "n1"},  // no id reads as a number
      {{"n3"}, "n4"},              // one record, numbered above the count
      {{"n1", "n9", "n3"}, "n10"},
      {{"n0"}, "n1"},
      {{"n007"}, "n8"},
      // Read at 64 bits: a number past 32 bits is in use and counts.
      {{"n4294967295", "n4294967296"}, "n4294967297"},
      {{"n18446744073709551616", "n2"}, "n3"},  // past 64 bits: no number
  };
  for (const auto& c : cases) {
    const auto next = next_id("n", c.ids, after_n);
    ASSERT_TRUE(next) << testing::PrintToString(c.ids);
    EXPECT_EQ(*next, c.next) << testing::PrintToString(c.ids);
  }
}

TEST(Numbering, ANumberGivenBeforeCountsAsInUse) {
  // A store that keeps its last number never gives a removed record's number again, and a last
  // number behind the ids in use (a file edited by hand) gives none of theirs either.
  EXPECT_EQ(next_id("n", Ids{}, after_n, 5).value(), "n6");
  EXPECT_EQ(next_id("n", Ids{"n2"}, after_n, 5).value(), "n6");
  EXPECT_EQ(next_id("n", Ids{"n2", "n9"}, after_n, 5).value(), "n10");
  EXPECT_EQ(next_id("n", Ids{"n4294967296"}, after_n, 1).value(), "n4294967297");
}

TEST(Numbering, NoIdWhenTheNumbersAreUsedUpOrTheNextIsTaken) {
  const auto used_up = next_id("n", Ids{"n1", "n18446744073709551615"}, after_n);
  ASSERT_FALSE(used_up);
  EXPECT_EQ(used_up.error().why, NoId::Why::UsedUp);

  // A reader that counts only ids ending in "x" never sees "n6", the id one above "n5x".
  auto marked = [](std::string_view id) -> std::optional<std::uint64_t> {
    if (!id.starts_with('n') || !id.ends_with('x')) return std::nullopt;
    return decimal(id.substr(1, id.size() - 2));
  };
  EXPECT_EQ(next_id("n", Ids{}, after_n, UINT64_MAX).error().why, NoId::Why::UsedUp);

  const auto taken = next_id("n", Ids{"n5x", "n6"}, marked);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().why, NoId::Why::Taken);
  EXPECT_EQ(taken.error().id, "n6");
  EXPECT_EQ(next_id("n", Ids{"n5x", "n7"}, marked).value(), "n6");
}

}  // namespace
}  // namespace noxel_core::numbering
