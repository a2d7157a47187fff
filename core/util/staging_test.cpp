#include "util/staging.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::staging {
namespace {

TEST(Staging, PlainRelativeNames) {
  struct Case {
    std::string_view name;
    bool plain;
  } cases[] = {{"a.md", true},   {"steps/01-a.md", true}, {"", false},        {"/a", false},    {"a/", false},
               {"a//b", false},  {"./a", false},          {"a/../b", false},  {"..", false},
               {std::string_view("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(plain_relative(c.name), c.plain) << c.name;
}

TEST(Staging, WritesNewFilesWithoutFollowingLinks) {
  testkit::TempDir dir;
  const fs::path root = dir / "stage";
  ASSERT_TRUE(fresh_folder(root));
  ASSERT_TRUE(write_new(root, "a/b/c.txt", "bytes"));
  EXPECT_EQ(testkit::read_file(root / "a" / "b" / "c.txt"), "bytes");
  // Never over an existing file.
  auto again = write_new(root, "a/b/c.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a/b/c.txt: File exists (os error 17)");
  EXPECT_EQ(testkit::read_file(root / "a" / "b" / "c.txt"), "bytes");
  // Never through a linked folder.
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  ASSERT_FALSE(write_new(root, "linked/x.txt", "x"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  // Removing the tree takes the link away and leaves its target alone.
  testkit::write_file(dir / "outside" / "keep.txt", "keep");
  ASSERT_TRUE(remove_tree(root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(testkit::read_file(dir / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(remove_tree(root)) << "nothing there is no failure";

  // The final move never replaces anything.
  ASSERT_TRUE(fresh_folder(dir / "from"));
  fs::create_directories(dir / "to");
  auto moved = move_into_place(dir / "from", dir / "to");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().exists);
  EXPECT_TRUE(fs::exists(dir / "from"));
  ASSERT_TRUE(move_into_place(dir / "from", dir / "fresh"));
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

}  // namespace
}  // namespace noxel_core::staging
