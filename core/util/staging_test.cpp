/*
 * Runs the staging functions on real temporary folders and checks both the exact failure sentences
 * and what is on disk afterwards. Links mostly lead to a sibling folder named `outside`, so
 * following one would show up as a change there. Later steps in a test often build on files, links
 * and open folders left by earlier ones, so their order matters. The mode test also changes the
 * umask of the whole process and has to put it back.
 */
#include "util/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/as_person.hpp"
#include "testkit/tempdir.hpp"
#include "util/fd.hpp"

namespace noxel_core::staging {
namespace {

TEST(Staging, PlainRelativeNames) {
  // The NUL case gives its length of 3 explicitly; built from the bare literal, the view would end
  // at the NUL and be "a", a plain name.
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
  // Neither "a" nor "a/b" exists yet, so this also covers making the folders on the way.
  ASSERT_TRUE(write_new(root, "a/b/c.txt", "bytes"));
  EXPECT_EQ(testkit::read_file(root / "a" / "b" / "c.txt"), "bytes");
  // Never over an existing file.
  auto again = write_new(root, "a/b/c.txt", "other");
  ASSERT_FALSE(again);
  // The whole sentence is compared, with the full path of the file and the system's number for
  // EEXIST, 17.
  EXPECT_EQ(again.error(), fmt::format("cannot write {}: File exists (os error 17)", (root / "a/b/c.txt").string()));
  EXPECT_EQ(testkit::read_file(root / "a" / "b" / "c.txt"), "bytes");
  // Never through a linked folder.
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  ASSERT_FALSE(write_new(root, "linked/x.txt", "x"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  // Removing the tree takes the link away and leaves its target alone.
  testkit::write_file(dir / "outside" / "keep.txt", "keep");
  // The root still holds the link `linked` as well as ordinary folders, so this removal meets both
  // kinds of entry.
  ASSERT_TRUE(remove_tree(root));
  // `symlink_status` does not follow links, so even a dangling link left at the root would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(testkit::read_file(dir / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(remove_tree(root)) << "nothing there is no failure";

  // The final move never replaces anything.
  ASSERT_TRUE(fresh_folder(dir / "from"));
  fs::create_directories(dir / "to");
  // The destination is an empty folder on purpose: a plain POSIX rename would replace it without
  // complaint, so only a refusing rename passes.
  auto moved = move_into_place(dir / "from", dir / "to");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().exists);
  // The refused move leaves its source in place, which the successful move below then uses.
  EXPECT_TRUE(fs::exists(dir / "from"));
  ASSERT_TRUE(move_into_place(dir / "from", dir / "fresh"));
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

TEST(Staging, ManyNewFilesShareTheirFoldersAndKeepTheSameChecks) {
  testkit::TempDir dir;
  const fs::path root = dir / "stage";
  ASSERT_TRUE(fresh_folder(root));
  // One writer serves nearly the whole test, so each write starts from the folders that the one
  // before left open.
  NewFiles files(root);
  // In name order, into folders left and entered again, deeper and shallower.
  const std::string_view names[] = {"README.md", "a/b/c/1.txt", "a/b/c/2.txt", "a/b/3.txt",
                                    "a/d/4.txt", "a/e.txt",     "b/5.txt",     "z.md"};
  // From "a/b/c/2.txt" to "a/b/3.txt" the writer keeps "a" and "b" and drops "c"; "a/d/4.txt"
  // keeps only "a". After "z.md", which has no folder part, none but the root is open.
  for (const auto name : names) ASSERT_TRUE(files.write(name, fmt::format("bytes of {}", name))) << name;
  for (const auto name : names) EXPECT_EQ(testkit::read_file(root / std::string(name)), fmt::format("bytes of {}", name));

  // The sentences of a single write, and nothing written over or through a link.
  auto again = files.write("a/b/3.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fmt::format("cannot write {}: File exists (os error 17)", (root / "a/b/3.txt").string()));
  // The name is refused before the open folders are touched, so "a" and "b" from the write above
  // stay open.
  EXPECT_EQ(files.write("a/../x", "x").error(), "a/../x: not a plain relative name");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  ASSERT_FALSE(files.write("linked/x.txt", "x"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A folder that turned into a link after it was left is not entered through it.
  fs::rename(root / "b", dir / "outside" / "b");
  fs::create_directory_symlink(dir / "outside" / "b", root / "b");
  // The writer let go of "b" when it wrote "z.md", so it has to open it by name again and meets
  // the link now in its place.
  ASSERT_FALSE(files.write("b/6.txt", "x"));
  EXPECT_FALSE(fs::exists(dir / "outside" / "b" / "6.txt"));
  ASSERT_TRUE(files.write("c/7.txt", "seven")) << "a failure leaves the writer usable";

  // Making a writer for a missing root does not fail; the first write reports it, and the root is
  // not created.
  NewFiles nowhere(dir / "missing");
  EXPECT_EQ(nowhere.write("x.txt", "x").error(),
            fmt::format("cannot write {}: No such file or directory (os error 2). The folder it goes in does not exist: "
                        "create it, or choose another folder.",
                        (dir / "missing" / "x.txt").string()));
}

TEST(Staging, FoldersAreMadeAndEnteredWithoutFollowingALinkInTheirPlace) {
  testkit::TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "linked");
  // The target of this link does not exist, so following it while making folders could create
  // `nowhere`; the check after the loop shows that it was not.
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");

  // Both "new" and "exports" are missing, so the parent has to be made too.
  auto made = open_folder(dir / "new" / "exports");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(dir / "new" / "exports"));
  for (const char* name : {"linked", "dangling"}) {
    auto refused = open_folder(dir / name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (dir / name).string() + " is a symbolic link");
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Nothing is made, filled, moved or removed inside a linked folder.
  fs::create_directories(dir / "outside" / "keep");
  testkit::write_file(dir / "outside" / "keep" / "a.txt", "keep");
  EXPECT_FALSE(fresh_folder(dir / "linked" / "stage"));
  // `remove_tree` takes a missing holder for success, so a failure here shows that the linked
  // holder is told as an error and not passed over as absent.
  EXPECT_FALSE(remove_tree(dir / "linked" / "keep"));
  ASSERT_TRUE(fresh_folder(dir / "stage"));
  // The link stands in the destination's folder here and in the source's folder in the next call,
  // since both sides are opened separately.
  EXPECT_FALSE(move_into_place(dir / "stage", dir / "linked" / "stage"));
  EXPECT_FALSE(move_into_place(dir / "linked" / "keep", dir / "moved"));
  EXPECT_EQ(testkit::read_file(dir / "outside" / "keep" / "a.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / "outside" / "stage"));
  EXPECT_FALSE(fs::exists(dir / "moved"));
}

TEST(Staging, PlacedFilesTakeTheNextFreeNameAndNeverReplaceAnything) {
  testkit::TempDir dir;
  auto opened = folder::Folder::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  const folder::Folder& at = *opened;
  // "?" is none of the expected names, so a failed placing shows as a mismatch instead of stopping
  // the test.
  EXPECT_EQ(place_free(at, "log-7", ".md", "first", 5).value_or("?"), "log-7.md");
  EXPECT_EQ(place_free(at, "log-7", ".md", "second", 5).value_or("?"), "log-7 2.md");
  // A link in the way is a taken name: neither followed nor replaced.
  testkit::write_file(dir / "private.txt", "private");
  fs::create_symlink(dir / "private.txt", dir / "log-7 3.md");
  // Number 3 is held by the link, so the rename gives EEXIST and the count goes on to 4.
  EXPECT_EQ(place_free(at, "log-7", ".md", "third", 5).value_or("?"), "log-7 4.md");
  EXPECT_EQ(testkit::read_file(dir / "log-7.md"), "first");
  EXPECT_EQ(testkit::read_file(dir / "log-7 2.md"), "second");
  EXPECT_EQ(testkit::read_file(dir / "private.txt"), "private");
  EXPECT_TRUE(fs::is_symlink(dir / "log-7 3.md"));
  EXPECT_EQ(testkit::read_file(dir / "log-7 4.md"), "third");

  testkit::write_file(dir / "log-7 5.md", "taken");
  // With a limit of 5 the names tried are "log-7.md" and "log-7 2.md" to "log-7 5.md". Three were
  // placed above, one is the link and one was written by hand, so none is free.
  auto full = place_free(at, "log-7", ".md", "fifth", 5);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().all_taken);
  // No temporary file is left behind, whichever way it ended.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(folder::kTempEnd)) << entry.path();
}

// What is made here under umask 022 is alike: folders 0700 and files 0600, or the bits a caller asks
// for before the umask (a file in a folder the person chose).
TEST(Staging, MadeFoldersAndFilesHaveTheirModesWhateverTheUmask) {
  // The umask belongs to the whole process, so it must be restored on every way out or later tests
  // would run under this one.
  const mode_t was = ::umask(022);
  testkit::TempDir dir;
  const fs::path root = dir / "made" / "stage";
  // Outcomes are only stored while the umask is changed. An ASSERT here would return at once and
  // skip the restoring, so they are asserted together after it.
  const bool opened = open_folder(dir / "made").has_value();
  const bool fresh = fresh_folder(root).has_value();
  const bool written = write_new(root, "a/b.txt", "x").has_value();
  auto top = folder::Folder::open(dir.path());
  // This check cannot wait, as `*top` is used next, so it restores the umask itself before FAIL
  // returns.
  if (!top) {
    ::umask(was);
    FAIL() << top.error();
  }
  const auto kept = place_free(*top, "kept", ".md", "x", 3);
  const auto chosen = place_free(*top, "chosen", ".md", "x", 3, fd::kChosenFile);
  ::umask(was);
  ASSERT_TRUE(opened && fresh && written && kept && chosen);
  // `lstat` reads the entry itself, not what a link points to, and the mask 07777 drops the file
  // type bits, leaving only the permissions. The check is an EXPECT because ASSERT cannot be used
  // in a lambda that returns a value.
  auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "made"), 0700u);
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "a"), 0700u);
  EXPECT_EQ(mode(root / "a" / "b.txt"), 0600u);
  EXPECT_EQ(mode(dir / "kept.md"), 0600u);
  // Umask 022 takes away the write bits of group and others, as in 0666 & ~022 = 0644; 0600 and
  // 0700 have no such bits to lose.
  EXPECT_EQ(mode(dir / "chosen.md"), 0644u);
}

// A failure names the file being made, never the hidden temporary one that stands for it.
TEST(Staging, APlacedFileThatCannotBeMadeIsNamedAsAsked) {
  testkit::TempDir dir;
  fs::create_directory(dir / "in");
  ::chmod((dir / "in").c_str(), 0555);
  // Mode 0555 stops the making of a file only for a user bound by permission bits; root would get
  // past it and the placing would succeed.
  const std::string said = testkit::as_person(dir.path(), [&] {
    auto opened = folder::Folder::open(dir / "in");
    if (!opened) return opened.error();
    auto placed = place_free(*opened, "report", ".md", "x", 3);
    // Each way out of the lambda gives a different text, so a mismatch below shows which step went
    // wrong.
    return placed ? std::string("(placed)") : placed.error().name + " | " + placed.error().text;
  });
  EXPECT_EQ(said, "report.md | Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(dir / "in"));
}

// Only text is handled here, so the paths need not exist. In "/s and /s/b" the first replacement
// ends at position 8 and the search goes on from there; the "/s" inside the inserted "/s/final" is
// therefore not replaced again.
TEST(Staging, AFailureInAStagingFolderIsToldAsOneOfItsDestination) {
  EXPECT_EQ(told_as("cannot write /p/exports/.x.partial/a.md: Permission denied (os error 13)", "/p/exports/.x.partial",
                    "/p/exports/x"),
            "cannot write /p/exports/x/a.md: Permission denied (os error 13)");
  // Every mention, and a destination that holds the staging path itself.
  EXPECT_EQ(told_as("/s and /s/b", "/s", "/s/final"), "/s/final and /s/final/b");
  EXPECT_EQ(told_as("nothing to change", "/s", "/d"), "nothing to change");
}

}  // namespace
}  // namespace noxel_core::staging
