/*
 * Tests how code files are listed and copied between a project's `code` folder and a task folder,
 * using real files in temporary folders. The Walk tests settle which paths a listing holds and in
 * what order. The Copy tests then feed such lists to `copy` and check its limits, its skipping of
 * unchanged files and its refusal of links in the target. Seed and harvest cover the two
 * directions, code to task and task to code. Error texts are compared whole, including the Linux
 * error number, so a change of wording fails here too.
 */
#include "code/code.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::code {
namespace {

using testkit::read_file;

// Creates missing parent folders first, so a test can name a nested path in one call. The default
// content is one byte, which the size check on `a/b/c.js` counts on.
void put(const fs::path& root, const std::string& relative, const std::string& bytes = "x") {
  fs::create_directories((root / relative).parent_path());
  testkit::write_file(root / relative, bytes);
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> paths_of(const FileList& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.path);
  return out;
}

// Having nothing to list is a success with an empty list, not an error: for a root that does not
// exist, a root that is a plain file, and a project without a `code` folder.
TEST(Walk, MissingRootOrFileRootListsNothing) {
  testkit::TempDir tmp;
  auto missing = walk(tmp / "nothing", false);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());
  put(tmp.path(), "plain.txt");
  auto file = walk(tmp / "plain.txt", false);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->empty());
  auto project = files(tmp.path());
  ASSERT_TRUE(project) << project.error();
  EXPECT_TRUE(project->empty());
}

TEST(Walk, OrderSizesAndWhatIsLeftOut) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "code";
  put(root, "b.txt", "bb");
  put(root, "a/z.js", "zzz");
  put(root, "a/b/c.js");
  put(root, "B.md");
  put(root, "web/.gitignore");
  put(root, ".gitignore/inner.txt");  // hidden-named folder that is walked
  // These names start with a dot and are left out, as files and as folders, at the top and further
  // down. `.gitignore` is the one such name here that passes, whether it is a file or a folder.
  put(root, ".env");
  put(root, ".git/config");
  put(root, ".github/workflows/ci.yml");
  put(root, "config/.secrets/x");
  put(root, "node_modules/x.js");
  put(root, "src/node_modules/y.js");
  // Names of skipped folders are matched by case: `Node_modules` is listed, while `node_modules`
  // is left out both at the top and below `src`.
  put(root, "Node_modules/z.js");
  for (const char* skipped : {"venv/a.py", "dist/a.js", "target/a.o", "__pycache__/a.pyc"}) put(root, skipped);
  // A space, a non-ASCII letter, a plus sign, a backslash and an invalid UTF-8 byte each keep a
  // file out of the listing.
  put(root, "my file.txt");
  put(root, "caf\xC3\xA9.txt");
  put(root, "a+b.txt");
  put(root, "back\\slash.txt");
  put(root, "invalid\xFF.txt");
  put(root, "long/" + std::string(195, 'x'));   // 200 bytes with its folder
  put(root, "long2/" + std::string(195, 'x'));  // 201 bytes
  put(root, "exact.bin", std::string(kMaxFileBytes, 'a'));
  put(root, "over.bin", std::string(kMaxFileBytes + 1, 'a'));
  put(root, "artifact.md");
  put(root, "docs/artifact.md");
  fs::create_symlink(root / "b.txt", root / "link.txt");
  fs::create_symlink(root / "a", root / "linkdir");
  // A pipe is neither a regular file nor a folder. A plain open for reading would block until a
  // writer came, so it has to be left out by its type.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto listed = walk(root, false);
  ASSERT_TRUE(listed) << listed.error();
  // The order is by the bytes of the whole relative path: capitals come before small letters, and
  // `a/z.js` comes before `artifact.md` because `/` sorts below `r`.
  const std::vector<std::string> expected = {
      ".gitignore/inner.txt", "B.md", "Node_modules/z.js", "a/b/c.js", "a/z.js", "artifact.md", "b.txt",
      "docs/artifact.md", "exact.bin", "long/" + std::string(195, 'x'), "web/.gitignore"};
  EXPECT_EQ(paths_of(*listed), expected);
  EXPECT_EQ(listed->at(3), (Listed{"a/b/c.js", 1}));
  EXPECT_EQ(listed->at(4), (Listed{"a/z.js", 3}));
  EXPECT_EQ(listed->at(8), (Listed{"exact.bin", kMaxFileBytes}));

  auto skipping = walk(root, true);
  ASSERT_TRUE(skipping) << skipping.error();
  auto without = expected;
  // Only the exact path `artifact.md` leaves the expectation. `docs/artifact.md` stays, so the
  // flag concerns the top folder alone.
  std::erase(without, "artifact.md");
  EXPECT_EQ(paths_of(*skipping), without);
}

TEST(Walk, GitignoreFileAtTheTopIsListed) {
  testkit::TempDir tmp;
  put(tmp.path(), ".gitignore");
  put(tmp.path(), ".hidden");
  auto listed = walk(tmp.path(), false);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths_of(*listed), std::vector<std::string>{".gitignore"});
}

// A link never stands for the project's code folder, whoever lists it; a root handed to `walk`
// itself is followed.
TEST(Walk, ALinkedCodeFolderIsRefusedAndAGivenRootFollowed) {
  testkit::TempDir tmp;
  put(tmp / "real", "x.txt");
  fs::create_symlink(tmp / "real", tmp / "code");
  auto listed = files(tmp.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (tmp / "code").string() + " is a symbolic link");
  auto walked = walk(tmp / "code", false);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(paths_of(*walked), std::vector<std::string>{"x.txt"});
}

// One folder that cannot be listed fails the whole walk, rather than giving a shorter list that
// looks complete.
TEST(Walk, UnlistableFolderFailsWithItsPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testkit::TempDir tmp;
  put(tmp.path(), "locked/x.txt");
  fs::permissions(tmp / "locked", fs::perms::none);
  auto listed = walk(tmp.path(), false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (tmp / "locked").string() + ": Permission denied (os error 13)");
}

TEST(Copy, LimitsOnFilesAndBytes) {
  testkit::TempDir tmp;
  const fs::path code = tmp / "code";
  // The zero-padded names make name order equal number order, so the first 500 of the 600 files
  // are f000 to f499.
  for (int i = 0; i < 600; ++i) put(code, fmt::format("f{:03}.txt", i), std::to_string(i));
  auto seeded = seed(tmp.path(), tmp / "task");
  ASSERT_TRUE(seeded) << seeded.error();
  ASSERT_EQ(seeded->size(), 500u);
  EXPECT_EQ(seeded->front(), "f000.txt");
  EXPECT_EQ(seeded->back(), "f499.txt");
  EXPECT_TRUE(fs::exists(tmp / "task/f499.txt"));
  EXPECT_FALSE(fs::exists(tmp / "task/f500.txt"));

  // Re-seeding writes nothing, and unchanged files still count towards the 500.
  auto again = seed(tmp.path(), tmp / "task");
  ASSERT_TRUE(again) << again.error();
  // If unchanged files did not use up the limit, this second pass would move on to f500.txt and
  // write the remaining 100.
  EXPECT_TRUE(again->empty());

  testkit::TempDir big;
  // 1 MiB each: ten fit in 10 MiB exactly, the eleventh crosses it.
  for (int i = 0; i < 12; ++i) put(big / "src", fmt::format("b{:02}.bin", i), std::string(kMaxFileBytes, 'a' + i));
  auto list = walk(big / "src", false);
  ASSERT_TRUE(list) << list.error();
  auto copied = copy(big / "src", big / "dst", *list);
  ASSERT_TRUE(copied) << copied.error();
  // Ten files of 1,048,576 bytes make 10,485,760, which is the limit itself and still allowed.
  // Crossing it ends the copy with success and the names written so far, not with an error.
  ASSERT_EQ(copied->size(), 10u);
  EXPECT_EQ(copied->back(), "b09.bin");
  EXPECT_FALSE(fs::exists(big / "dst/b10.bin"));
}

// The result names what was written, not what was listed: `same.txt` has equal bytes on both sides
// and so does not appear.
TEST(Copy, WritesOnlyChangedFilesAndMakesFolders) {
  testkit::TempDir tmp;
  put(tmp / "src", "a/b/c.txt", "new");
  put(tmp / "src", "same.txt", "same");
  put(tmp / "dst", "a/b/c.txt", "old");
  put(tmp / "dst", "same.txt", "same");
  auto list = walk(tmp / "src", false);
  ASSERT_TRUE(list);
  auto copied = copy(tmp / "src", tmp / "dst", *list);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, std::vector<std::string>{"a/b/c.txt"});
  EXPECT_EQ(read_file(tmp / "dst/a/b/c.txt"), "new");
}

TEST(Copy, NeverWritesThroughALinkInTheTarget) {
  testkit::TempDir tmp;
  put(tmp / "src", "sub/f.txt", "payload");
  put(tmp / "src", "g.txt", "payload");
  fs::create_directories(tmp / "dst");
  fs::create_directories(tmp / "outside");
  fs::create_symlink(tmp / "outside", tmp / "dst/sub");
  put(tmp / "outside", "victim.txt", "keep");
  fs::create_symlink(tmp / "outside/victim.txt", tmp / "dst/g.txt");
  auto list = walk(tmp / "src", false);
  ASSERT_TRUE(list);

  // Each call gets a list of one file, because `copy` returns a single error and the first refusal
  // would hide the second. The walk is sorted, so `g.txt` is at 0 and `sub/f.txt` at 1.
  auto folder = copy(tmp / "src", tmp / "dst", FileList{list->at(1)});
  ASSERT_EQ(list->at(1).path, "sub/f.txt");
  ASSERT_FALSE(folder);
  // A linked folder on the way is reported without a path, while a linked file, checked below, is
  // reported with its full path.
  EXPECT_EQ(folder.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(tmp / "outside/f.txt"));

  auto file = copy(tmp / "src", tmp / "dst", FileList{list->at(0)});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (tmp / "dst/g.txt").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(tmp / "outside/victim.txt"), "keep");
}

// The root of the target is treated more strictly than the root given to `walk`: a link there is
// refused, not followed.
TEST(Copy, NeverWritesThroughALinkedRoot) {
  testkit::TempDir tmp;
  put(tmp / "src", "f.txt", "payload");
  put(tmp / "outside", "victim.txt", "keep");
  fs::create_directory_symlink(tmp / "outside", tmp / "dst");
  auto list = walk(tmp / "src", false);
  ASSERT_TRUE(list);
  auto copied = copy(tmp / "src", tmp / "dst", *list);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(paths_of(*walk(tmp / "outside", false)), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_file(tmp / "outside/victim.txt"), "keep");
}

TEST(Copy, MissingSourceFailsWithItsPath) {
  testkit::TempDir tmp;
  // The list is written by hand, since walking a missing `src` would give an empty one. It plays
  // the part of a file that vanished between listing and copying.
  auto copied = copy(tmp / "src", tmp / "dst", FileList{{"gone.txt", 1}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), (tmp / "src/gone.txt").string() + ": No such file or directory (os error 2)");
}

// An `artifact.md` at the top of the task folder does not count as code. When there is nothing
// else, harvest does not even create the `code` folder.
TEST(Harvest, OnlyArtifactChangesNothing) {
  testkit::TempDir tmp;
  put(tmp / "tasks/t1", "artifact.md", "result");
  auto none = harvest(tmp.path(), tmp / "tasks/t1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(tmp / "code"));

  put(tmp / "tasks/t1", "src/app.js", "let x = 1;\n");
  auto some = harvest(tmp.path(), tmp / "tasks/t1");
  ASSERT_TRUE(some) << some.error();
  EXPECT_EQ(*some, std::vector<std::string>{"src/app.js"});
  EXPECT_EQ(read_file(tmp / "code/src/app.js"), "let x = 1;\n");
  EXPECT_FALSE(fs::exists(tmp / "code/artifact.md"));
}

// Seeding a task folder and harvesting into the code folder refuse a link at any project folder
// on the way; the folder it points at keeps exactly what it held.
TEST(SeedAndHarvest, RefuseLinkedProjectFolders) {
  struct Case {
    const char* linked;  // below the project, replaced by a link to the outside folder
    bool harvesting;
  } cases[] = {{"tasks", false}, {"tasks/t1", false}, {"code", true}, {"code", false}};
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    const fs::path project = tmp / "project";
    put(project / "code", "app.js", "code");
    put(project / "tasks/t1", "src/new.js", "task");
    put(tmp / "outside", "victim.txt", "keep");
    // The real folder moves aside so that the link can take its name.
    fs::rename(project / c.linked, tmp / "moved");
    fs::create_directory_symlink(tmp / "outside", project / c.linked);

    // In the harvesting case the moved folder is the old `code` with app.js in it, so there is a
    // file to copy and the refusal is not just a lack of work.
    auto r = c.harvesting ? harvest(project, tmp / "moved") : seed(project, project / "tasks/t1");
    ASSERT_FALSE(r) << c.linked;
    EXPECT_EQ(r.error(), (project / c.linked).string() + " is a symbolic link");
    EXPECT_EQ(paths_of(*walk(tmp / "outside", false)), std::vector<std::string>{"victim.txt"}) << c.linked;
    EXPECT_EQ(read_file(tmp / "outside/victim.txt"), "keep");
  }
}

}  // namespace
}  // namespace noxel_core::code
