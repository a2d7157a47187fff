/*
 * Checks that a notification sink set on the headless shell receives each accepted notice
 * unchanged and that its error comes back from `notify`.
 */
#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_app {
namespace {

TEST(HeadlessNotices, PassOnToTheSinkWhoseFailureIsTheRequests) {
  HeadlessShell shell;
  struct Passed {
    std::uint32_t id;
    std::string title;
    std::string body;
  };
  std::vector<Passed> passed;
  // Captured by reference, so the test can switch the same sink from accepting to failing between
  // two requests.
  bool refuse = false;
  shell.send_notices_to([&](std::uint32_t id, std::string_view title, std::string_view body) -> Result<void> {
    if (refuse) return std::unexpected(std::string("The name is not activatable"));
    passed.push_back({id, std::string(title), std::string(body)});
    return {};
  });
  ASSERT_TRUE(shell.notify(200, "Fernhive needs your input", "1 new item"));
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].id, 200u);
  EXPECT_EQ(passed[0].title, "Fernhive needs your input");
  EXPECT_EQ(passed[0].body, "1 new item");

  refuse = true;
  auto failed = shell.notify(201, "Fernhive test notification", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The name is not activatable");
  // The failing sink returns before it records anything, so the count stays at one.
  EXPECT_EQ(passed.size(), 1u);
}

}  // namespace
}  // namespace noxel_app
