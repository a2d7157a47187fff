#include "util/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace {

// Whether names are walked one component at a time even where the kernel resolves them itself.
bool walk_only = false;

}  // namespace

// The seam the folder layer asks; only this test program defines it.
extern "C" bool noxel_folder_walk_only() { return walk_only; }

namespace noxel_core::folder {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Names are resolved by the kernel, or walked; every behaviour below holds for both.
enum class Resolve { Kernel, Walk };

class FolderBoth : public ::testing::TestWithParam<Resolve> {
 protected:
  void SetUp() override {
    walk_only = GetParam() == Resolve::Walk;
    // A tree below the folder: a/b/file, and beside it a folder and a file outside of it.
    fs::create_directories(dir / "in" / "a" / "b");
    put(dir / "in" / "a" / "b" / "file", "inside");
    fs::create_directories(dir / "out" / "a" / "b");
    put(dir / "out" / "secret", "outside");
    put(dir / "out" / "a" / "b" / "file", "outside");
    auto opened = Folder::open(dir / "in");
    ASSERT_TRUE(opened) << opened.error();
    in = std::move(*opened);
  }
  void TearDown() override { walk_only = false; }

  testkit::TempDir dir;
  Folder in;
};

INSTANTIATE_TEST_SUITE_P(Folder, FolderBoth, ::testing::Values(Resolve::Kernel, Resolve::Walk),
                         [](const auto& each) { return each.param == Resolve::Kernel ? "Kernel" : "Walk"; });

TEST(Folder, TheWalkIsUsedWhenATestAsksForIt) {
  walk_only = true;
  EXPECT_FALSE(kernel_resolves_beneath());
  walk_only = false;
}

// A link at any level of a name, whatever it points to, is met with ELOOP and nothing outside is
// read or written through it.
TEST_P(FolderBoth, ALinkAtAnyLevelIsRefused) {
  struct Case {
    const char* what;
    fs::path link;    // made below "in"
    fs::path target;  // what it points to
    const char* name;
  };
  const fs::path out = dir / "out";
  const std::vector<Case> cases = {
      {"first level, to a folder outside", "a", out / "a", "a/b/file"},
      {"middle level, to a folder outside", "a/b", out / "a" / "b", "a/b/file"},
      {"last level, to a file outside", "a/b/file", out / "secret", "a/b/file"},
      {"last level, to nothing", "a/b/file", out / "missing", "a/b/file"},
      {"middle level, to nothing", "a/b", out / "missing", "a/b/file"},
      {"first level, to a file", "a", out / "secret", "a/b/file"},
      {"last level, to a folder inside", "a/c", "b", "a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / "in" / c.link;
    const fs::path moved = dir / "kept";
    const bool existed = fs::exists(at);
    if (existed) fs::rename(at, moved);
    fs::create_symlink(c.target, at);

    auto read = in.read(c.name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().error, ELOOP);
    for (int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_WRONLY | O_CREAT, O_RDONLY | O_DIRECTORY, O_PATH}) {
      errno = 0;
      auto opened = in.open_file(c.name, flags);
      EXPECT_FALSE(opened) << flags;
      EXPECT_EQ(errno, ELOOP) << flags;
    }
    auto folder = in.folder(c.name);
    EXPECT_FALSE(folder);
    EXPECT_EQ(errno, ELOOP);
    const std::string name(c.name);
    const std::string below = name + "/x";
    auto made = in.make_folders(below);
    EXPECT_FALSE(made);
    EXPECT_EQ(errno, ELOOP);
    if (c.link != fs::path(c.name)) {
      // A link above the last component: nothing is made, replaced or removed through it.
      EXPECT_FALSE(in.write_new(name, "new"));
      EXPECT_EQ(errno, ELOOP);
      EXPECT_FALSE(in.replace(name, "new"));
      EXPECT_EQ(errno, ELOOP);
      EXPECT_FALSE(in.remove(name));
      EXPECT_EQ(errno, ELOOP);
      EXPECT_FALSE(in.look(name));
      EXPECT_EQ(errno, ELOOP);
    } else {
      // The link is the entry itself: an exclusive create finds it in the way, a look sees it.
      EXPECT_FALSE(in.write_new(name, "new"));
      EXPECT_EQ(errno, EEXIST);
      auto seen = in.look(name);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_TRUE(S_ISLNK(seen->st_mode));
      EXPECT_EQ(in.link_target(name).value_or("?"), c.target.string());
    }
    EXPECT_EQ(slurp(out / "secret"), "outside");
    EXPECT_EQ(slurp(out / "a" / "b" / "file"), "outside");
    EXPECT_FALSE(fs::exists(out / "missing"));
    EXPECT_FALSE(fs::exists(out / "a" / "b" / "x"));

    fs::remove(at);
    if (existed) fs::rename(moved, at);
  }
}

// The errors that tell a caller what is in the way are the same, however names are resolved.
TEST_P(FolderBoth, NamesThatCannotBeOpenedSayWhy) {
  fs::create_symlink(dir / "out" / "secret", dir / "in" / "link");
  struct Case {
    const char* name;
    int flags;
    int error;
  };
  const std::vector<Case> cases = {
      {"", O_RDONLY, EINVAL},
      {"/etc/passwd", O_RDONLY, EINVAL},
      {"a/../a/b/file", O_RDONLY, EINVAL},
      {"a/./b/file", O_RDONLY, EINVAL},
      {"a//b/file", O_RDONLY, EINVAL},
      {"a/b/", O_RDONLY, EINVAL},
      {"..", O_RDONLY, EINVAL},
      {"a/missing/file", O_RDONLY, ENOENT},
      {"a/b/missing", O_RDONLY, ENOENT},
      {"a/b/file/x", O_RDONLY, ENOTDIR},
      {"a/b/file", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"a/b/file", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"link", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"link", O_WRONLY | O_CREAT, ELOOP},
      {"link/x", O_RDONLY, ELOOP},
  };
  for (const Case& c : cases) {
    errno = 0;
    auto opened = open_beneath(in.get(), c.name, c.flags);
    EXPECT_FALSE(opened) << '"' << c.name << '"';
    EXPECT_EQ(errno, c.error) << '"' << c.name << '"';
  }
  auto opened = open_beneath(in.get(), "a/b/file", O_RDONLY);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(in.read("a/b/file").value_or("?"), "inside");
  EXPECT_EQ(slurp(dir / "out" / "secret"), "outside");
}

TEST_P(FolderBoth, FoldersAreMadeOnTheWayAndFilesMadeNew) {
  auto made = in.make_folders("a/c/d");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->write_new("e", "one", {.sync = true}));
  EXPECT_EQ(slurp(dir / "in" / "a" / "c" / "d" / "e"), "one");
  // An existing folder is used as it is; a file on the way is no folder.
  EXPECT_TRUE(in.make_folders("a/c"));
  EXPECT_FALSE(in.make_folders("a/b/file/x"));
  EXPECT_EQ(errno, ENOTDIR);
  // Never over anything there.
  EXPECT_FALSE(in.write_new("a/c/d/e", "two"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(dir / "in" / "a" / "c" / "d" / "e"), "one");
  EXPECT_FALSE(in.make_folder("a/c"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(in.names().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{"a"});
  EXPECT_EQ(in.folder("a")->names().value_or(std::vector<std::string>{"?"}), (std::vector<std::string>{"b", "c"}));
}

// Until the rename the old bytes stay whole at the name and the new ones are complete beside
// them; afterwards only the new ones are there.
TEST_P(FolderBoth, ReplaceIsAtomicAndLeavesNothingBehind) {
  const fs::path target = dir / "in" / "a" / "b" / "file";
  bool seen = false;
  Replace how;
  how.before_rename = [&] {
    seen = true;
    EXPECT_EQ(slurp(target), "inside");
    EXPECT_EQ(slurp(target.parent_path() / temp_name("file")), "all the new bytes");
  };
  auto replaced = in.replace("a/b/file", "all the new bytes", how);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(seen);
  EXPECT_EQ(slurp(target), "all the new bytes");
  EXPECT_EQ(in.folder("a/b")->names().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{"file"});

  // A stale temporary file, or a link planted under the temporary name, is not written through.
  fs::create_symlink(dir / "out" / "secret", target.parent_path() / temp_name("file"));
  ASSERT_TRUE(in.replace("a/b/file", "again"));
  EXPECT_EQ(slurp(target), "again");
  EXPECT_EQ(slurp(dir / "out" / "secret"), "outside");

  // A link at the name is replaced by the file, never written through.
  fs::create_symlink(dir / "out" / "secret", dir / "in" / "linked");
  ASSERT_TRUE(in.replace("linked", "mine"));
  EXPECT_FALSE(fs::is_symlink(dir / "in" / "linked"));
  EXPECT_EQ(slurp(dir / "in" / "linked"), "mine");
  EXPECT_EQ(slurp(dir / "out" / "secret"), "outside");

  // A replace that cannot finish leaves the old content and no temporary file.
  fs::create_directories(dir / "in" / "full" / "x");
  EXPECT_FALSE(in.replace("full", "bytes"));
  EXPECT_TRUE(fs::is_directory(dir / "in" / "full" / "x"));
  EXPECT_EQ(in.names().value_or(std::vector<std::string>{"?"}), (std::vector<std::string>{"a", "full", "linked"}));
}

TEST_P(FolderBoth, RemovingNeverFollowsALink) {
  fs::create_symlink(dir / "out", dir / "in" / "a" / "out");
  fs::create_symlink(dir / "out" / "secret", dir / "in" / "a" / "b" / "secret");
  ASSERT_TRUE(in.remove_tree("a"));
  EXPECT_FALSE(fs::exists(dir / "in" / "a"));
  EXPECT_EQ(slurp(dir / "out" / "secret"), "outside");
  EXPECT_EQ(slurp(dir / "out" / "a" / "b" / "file"), "outside");
  // Nothing there is no failure.
  EXPECT_TRUE(in.remove_tree("a"));
  fs::create_symlink(dir / "out" / "secret", dir / "in" / "l");
  ASSERT_TRUE(in.remove("l"));
  EXPECT_EQ(slurp(dir / "out" / "secret"), "outside");
}

TEST_P(FolderBoth, RenameMayRefuseToReplace) {
  put(dir / "in" / "new", "new");
  EXPECT_FALSE(in.rename("new", in, "a/b/file", Existing::Refuse));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(dir / "in" / "a" / "b" / "file"), "inside");
  ASSERT_TRUE(in.rename("new", in, "a/b/file"));
  EXPECT_EQ(slurp(dir / "in" / "a" / "b" / "file"), "new");
}

TEST(Folder, OpeningAFolderRefusesALinkInItsPlaceUnlessAskedToFollow) {
  testkit::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(Folder::open(dir / "link"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(Folder::open_following(dir / "link"));
  std::string name;
  auto holder = Folder::holding(dir / "link" / "x", name);
  EXPECT_FALSE(holder);
  EXPECT_EQ(errno, ELOOP);
  for (const char* bad : {".", ".."}) {
    EXPECT_FALSE(Folder::holding(dir / "real" / bad, name)) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
}

TEST(Folder, TheFirstLinkedLevelIsFoundFromTheTop) {
  testkit::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "a" / "b" / "c");
  fs::create_symlink(dir / "a", dir / "top");
  put(dir / "file", "x");
  struct Case {
    const char* relative;
    const char* found;  // "" for none
  };
  for (const Case& c : std::vector<Case>{{"a/b/c/d", "a/b/c"},
                                         {"a/b/c", "a/b/c"},
                                         {"top/b/c", "top"},
                                         {"a/b", ""},
                                         {"a/./b", ""},
                                         {"a/missing/c", ""},
                                         {"", ""}}) {
    auto linked = first_linked_level(dir.path(), c.relative);
    ASSERT_TRUE(linked) << c.relative;
    EXPECT_EQ(linked->value_or(fs::path()), *c.found ? dir / c.found : fs::path()) << c.relative;
  }
  auto below_file = first_linked_level(dir.path(), "file/x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().error, ENOTDIR);
  EXPECT_EQ(below_file.error().at, dir / "file" / "x");
}

}  // namespace
}  // namespace noxel_core::folder
