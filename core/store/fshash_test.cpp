/*
 * Checks the tree walk, its text form and the digest cache against real files in temporary
 * folders. Expected trees are spelled out with digests of known content, and cached walks are
 * compared with uncached ones over the same files. The cache test uses a variable as its clock, so
 * settling is decided without waiting; its steps build on one another and must stay in order.
 */
#include "store/fshash.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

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
  // The folder comes before its content, as "sub" is a prefix of "sub/b.txt".
  EXPECT_EQ(text, "{\"a.txt\": File(\"" + hash::sha256_hex("alpha") + "\"), \"l\": Link(\"../x \\\"q\\\"\"), " +
                      "\"sub\": Dir, \"sub/b.txt\": File(\"" + hash::sha256_hex("") + "\")}");
  // Stored approvals and code-write actions carry hashes of this text: it must not drift.
  EXPECT_EQ(hash::sha256_hex(text), "fa6d985190eea1d11cd348cf1fa2e5d99774eca3ef1b2502d47c1ae652b5f94b");
  EXPECT_EQ(tree_text(Tree{}), "{}");
}

TEST(HashTree, RecordsFilesFoldersAndLinksWithoutFollowing) {
  testkit::TempDir tmp;
  // Lies beside the walked root, so a walk that entered the link `out` would show an extra
  // "out/secret.txt".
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
  // Keys start at the root, not at the walked folder; "sub" itself is no entry, and "top" lies
  // outside the walk.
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

// Sets a file's modification time (and so moves its change time to now).
void set_modified(const fs::path& file, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DigestCache, AFileIsReadAgainOnlyWhenItsStampMovedOrItHadNotSettled) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "src");
  const fs::path a = tmp / "src" / "a.txt";
  write_file(a, "alpha");
  write_file(tmp / "src" / "b.txt", "beta");
  // The clock the cache judges settling by: far enough past the files' change times.
  std::int64_t clock_ns = 0;
  // The clock is captured by reference, so changing `clock_ns` moves the cache's time.
  DigestCache cache([&] { return clock_ns; });
  auto walked = [&] {
    cache.next_round();
    Tree tree;
    EXPECT_TRUE(walk(tmp / "src", tmp / "src", tree, &cache));
    return tree;
  };
  // Puts the clock exactly on the limit: with the later change at 100 s it becomes 102 s, which
  // the cache's `<=` still counts as settled.
  auto later = [&] {
    clock_ns = std::max(regular_stamp(a.string(), false)->changed_ns,
                        regular_stamp((tmp / "src" / "b.txt").string(), false)->changed_ns) +
               DigestCache::kSettleNs;
  };

  later();
  // The uncached tree is the reference and does not add to `reads()`, so the count is one for each
  // of the two files.
  ASSERT_EQ(walked(), hash_tree(tmp / "src").value());
  ASSERT_EQ(cache.reads(), 2u);
  EXPECT_EQ(walked(), hash_tree(tmp / "src").value());
  EXPECT_EQ(cache.reads(), 2u) << "nothing changed: nothing read";

  struct Change {
    std::string what;
    std::function<void()> make;
  } changes[] = {
      {"rewritten in place, same size, its old time put back",
       [&] {
         // Cut to whole seconds, the unit set_modified takes. The change time moves in any case,
         // so the stamp differs even where size and modification time agree.
         const std::int64_t old = regular_stamp(a.string(), false)->modified_ns / 1'000'000'000;
         write_file(a, "ALPHA");
         set_modified(a, old);
       }},
      {"replaced by another file of the same size and time",
       [&] {
         const std::int64_t old = regular_stamp(a.string(), false)->modified_ns / 1'000'000'000;
         // Made outside `src`, so no walk meets it under this name. "delta" has five bytes like
         // "ALPHA", and the first change left a whole-second time, so size and modification time
         // match while the inode differs.
         write_file(tmp / "next", "delta");
         set_modified(tmp / "next", old);
         fs::rename(tmp / "next", a);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    later();
    // The entry of b.txt is settled and its stamp unchanged, so it is a hit and the count grows by
    // one.
    const std::uint64_t before = cache.reads();
    EXPECT_EQ(walked(), hash_tree(tmp / "src").value());
    EXPECT_EQ(cache.reads(), before + 1) << "only the changed file is read";
  }

  // Read within the settling time of its last change, a file is read again on every round, since
  // a write in the same tick of the file system's clock would not move its stamp.
  write_file(a, "alpha");
  // No time has passed since the change, so change + 2 s <= now fails: a.txt is read in both
  // rounds below, while b.txt stays a hit.
  clock_ns = regular_stamp(a.string(), false)->changed_ns;
  const std::uint64_t fresh = cache.reads();
  walked();
  walked();
  EXPECT_EQ(cache.reads(), fresh + 2);

  // A file that went away is forgotten after a round without it.
  later();
  walked();
  EXPECT_EQ(cache.size(), 2u);
  fs::remove(tmp / "src" / "b.txt");
  // Two rounds are needed: b.txt is still marked as used by the walk before its removal, so the
  // first round just clears the mark and the second drops the entry.
  walked();
  walked();
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace noxel_core::fshash
