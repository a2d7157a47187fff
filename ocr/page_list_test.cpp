/*
 * Runs a table of lists through read_page_list and compares each whole result, covering order,
 * repeats, dropped pieces and the 64-bit limit.
 */
#include "page_list.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace noxel_ocr {
namespace {

TEST(PageList, KeepsDecimalNumbersInOrder) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* list;
    std::vector<std::uint64_t> pages;
  } cases[] = {
      {"3,,x,5", {3, 5}},
      {"3,5,7", {3, 5, 7}},
      {"7,3,7", {7, 3, 7}},
      {"", {}},
      {",,,", {}},
      {"0,1", {0, 1}},
      {"+2,-3, 4,4 ,5", {5}},
      {"1.0,2e1,0x3,10", {10}},
      {"007", {7}},
      {"18446744073709551615", {most}},
      {"99999999999999999999999,2", {most, 2}},
  };
  // The streamed list identifies a failing row, and EXPECT_EQ lets the later rows still run.
  for (const auto& c : cases) EXPECT_EQ(read_page_list(c.list), c.pages) << c.list;
}

}  // namespace
}  // namespace noxel_ocr
