/*
 * Checks `common_dir` on no paths, a single path and mixed sets, including one where the third
 * path shortens what the first two share.
 */
#include "util/common_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noxel_core::app {
namespace {

TEST(CommonDir, LongestSharedRunOfLeadingFolders) {
  struct Case {
    std::vector<std::string> paths;
    const char* folder;
  } cases[] = {
      {{}, ""},
      {{"app/src/main.py"}, "app/src"},
      {{"app/README.md", "app/src/timer.py"}, "app"},
      {{"README.md", "src/x.py"}, ""},
      {{"a/b/c/x", "a/b/c/y", "a/b/z"}, "a/b"},
      {{"App/x", "app/y"}, ""},  // compared exactly
      {{"ab/x", "abc/y"}, ""},   // whole parts, not prefixes
  };
  // Prints the paths on failure, since the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(common_dir(c.paths), c.folder) << testing::PrintToString(c.paths);
}

}  // namespace
}  // namespace noxel_core::app
