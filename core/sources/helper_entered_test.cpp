#include "sources/helper_entered.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::helper_entered {
namespace {

using sandbox::Entered;

// Nothing is said before a helper is heard; the first report is said, the same report again is
// not, and a different one is said again; the person's sentence follows the last one heard.
TEST(HelperEntered, WhatIsHeardIsSaidOnceAndAgainWhenItChanges) {
  Heard heard;
  std::vector<std::string> said;
  heard.set_log([&](std::string_view line) { said.emplace_back(line); });
  EXPECT_FALSE(heard.last());
  EXPECT_FALSE(heard.missing());
  heard.heard("the document reader", Entered{true, true});
  heard.heard("the text reader", Entered{true, true});
  EXPECT_EQ(said, std::vector<std::string>{"the document reader keeps your files out with Landlock's file rules and a "
                                           "file system view of its own (user, mount, IPC and network namespaces)"});
  EXPECT_FALSE(heard.missing());
  heard.heard("the text reader", Entered{false, false});
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], *sandbox::missing_layers(Entered{}));
  EXPECT_EQ(heard.missing(), sandbox::missing_layers(Entered{}));
  heard.heard("the document reader", Entered{false, true});
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[2], "the document reader keeps your files out with a file system view of its own (user, mount, IPC "
                     "and network namespaces), without Landlock's file rules");
  EXPECT_FALSE(heard.missing());
  EXPECT_EQ(heard.last(), (Entered{false, true}));
}

// A helper's line is a report only when it is one, with or without its line feed.
TEST(HelperEntered, OnlyAReportIsTakenForOne) {
  EXPECT_EQ(parse("confined landlock=1 view=0\n"), (Entered{true, false}));
  EXPECT_EQ(parse("confined landlock=0 view=1"), (Entered{false, true}));
  for (const char* other : {"", "\n", "the converter's first line", "confined landlock=1 view=0\n\n"})
    EXPECT_FALSE(parse(other)) << other;
}

}  // namespace
}  // namespace noxel_core::helper_entered
