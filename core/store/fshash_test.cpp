#include "store/fshash.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::fshash {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

TEST(TreeEntry, DiagnosticForm) {
  EXPECT_EQ(to_string(File{"ab12"}), "File(\"ab12\")");
  EXPECT_EQ(to_string(Link{"../x \"y\""}), "Link(\"../x \\\"y\\\"\")");
  EXPECT_EQ(to_string(Dir{}), "Dir");
}

TEST(TreeText, TheTextTheApprovalAndCodeWriteHashesAreTakenOver) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "sub");
  write_file(tmp / "a.txt", "alpha");
  write_file(tmp / "sub" / "b.txt", "");
  fs::create_symlink("../x \"q\"", tmp / "l");
  auto tree = hash_tree(tmp.path());
  ASSERT_TRUE(tree) << tree.error();
  const std::string text = tree_text(*tree);
  EXPECT_EQ(text, "{\"a.txt\": File(\"" + hash::sha256_hex("alpha") + "\"), \"l\": Link(\"../x \\\"q\\\"\"), " +
                      "\"sub\": Dir, \"sub/b.txt\": File(\"" + hash::sha256_hex("") + "\")}");
  // Stored approvals and code-write actions carry hashes of this text: it must not drift.
  EXPECT_EQ(hash::sha256_hex(text), "fa6d985190eea1d11cd348cf1fa2e5d99774eca3ef1b2502d47c1ae652b5f94b");
  EXPECT_EQ(tree_text(Tree{}), "{}");
}

TEST(HashTree, RecordsFilesFoldersAndLinksWithoutFollowing) {
  testkit::TempDir tmp;
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "not listed");

  fs::path root = tmp / "task";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(root / ".git");
  write_file(root / "a.txt", "alpha");
  write_file(root / "sub" / "b.txt", "");
  write_file(root / ".git" / "HEAD", "ref");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink("a.txt", root / "sub" / "to-a");
  fs::create_symlink("missing", root / "dangling");

  auto tree = hash_tree(root);
  ASSERT_TRUE(tree) << tree.error();
  Tree want = {
      {".git", Dir{}},
      {".git/HEAD", File{hash::sha256_hex("ref")}},
      {"a.txt", File{hash::sha256_hex("alpha")}},
      {"dangling", Link{"missing"}},
      {"out", Link{outside.string()}},
      {"sub", Dir{}},
      {"sub/b.txt", File{hash::sha256_hex("")}},
      {"sub/deeper", Dir{}},
      {"sub/to-a", Link{"a.txt"}},
  };
  EXPECT_EQ(*tree, want);
}

TEST(HashTree, WalkBelowTheRootKeysPathsFromTheRoot) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "sub" / "inner");
  write_file(tmp / "sub" / "inner" / "f", "x");
  write_file(tmp / "top", "y");
  Tree tree;
  ASSERT_TRUE(walk(tmp.path(), tmp / "sub", tree));
  EXPECT_EQ(tree, (Tree{{"sub/inner", Dir{}}, {"sub/inner/f", File{hash::sha256_hex("x")}}}));
}

TEST(HashTree, OddNamesAndSpecialFiles) {
  testkit::TempDir tmp;
  write_file(tmp / "bad\xFFname", "z");  // not valid UTF-8: the key gets a replacement character
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);  // read as empty, never waited on
  auto tree = hash_tree(tmp.path());
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, (Tree{{"bad\xEF\xBF\xBDname", File{hash::sha256_hex("z")}}, {"pipe", File{hash::sha256_hex("")}}}));
}

TEST(HashTree, MissingFolderGivesTheSystemError) {
  testkit::TempDir tmp;
  auto tree = hash_tree(tmp / "nope");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace noxel_core::fshash
