#include "util/folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace {

// Whether names are walked one component at a time even where the kernel resolves them itself.
bool walk_only = false;
// Whether `replace` writes through a named temporary file even where unnamed files are offered.
bool named_only = false;

}  // namespace

// The seams the folder layer asks; only this test program defines them.
extern "C" bool noxel_folder_walk_only() { return walk_only; }
extern "C" bool noxel_folder_named_temporaries_only() { return named_only; }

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
  how.before_rename = [&](const std::string& written) {
    seen = true;
    EXPECT_EQ(slurp(target), "inside");
    EXPECT_EQ(slurp(written), "all the new bytes");
    // Until the bytes are whole they have no name in the folder.
    EXPECT_EQ(in.folder("a/b")->names().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{"file"});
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

// ---------------------------------------------------------------- replacing and its leftovers

// A replace goes through a file without a name where the file system offers one, and through the
// named temporary file elsewhere (asked for here through the seam); both keep every guarantee.
enum class Temporary { Unnamed, Named };

class FolderReplace : public ::testing::TestWithParam<Temporary> {
 protected:
  void SetUp() override {
    named_only = GetParam() == Temporary::Named;
    fs::create_directories(dir / "in" / "sub");
    fs::create_directories(dir / "out");
    auto opened = Folder::open(dir / "in");
    ASSERT_TRUE(opened) << opened.error();
    in = std::move(*opened);
  }
  void TearDown() override { named_only = false; }

  std::vector<std::string> names(const char* below = nullptr) const {
    const auto listed = below ? in.folder(below)->names() : in.names();
    return listed.value_or(std::vector<std::string>{"?"});
  }

  testkit::TempDir dir;
  Folder in;
};

INSTANTIATE_TEST_SUITE_P(Folder, FolderReplace, ::testing::Values(Temporary::Unnamed, Temporary::Named),
                         [](const auto& each) { return each.param == Temporary::Unnamed ? "Unnamed" : "Named"; });

// The moment between the whole new bytes and the rename: the old bytes still at the name, the new
// ones readable where the hook is told, and a name in the folder only on the named way.
TEST_P(FolderReplace, TheNewBytesAreWholeBeforeTheyTakeTheName) {
  put(dir / "in" / "sub" / "file", "old");
  std::string told;
  Replace how;
  how.before_rename = [&](const std::string& written) {
    told = written;
    EXPECT_EQ(slurp(dir / "in" / "sub" / "file"), "old");
    EXPECT_EQ(slurp(written.starts_with('/') ? fs::path(written) : dir / "in" / written), "the new bytes");
    const std::vector<std::string> expected =
        GetParam() == Temporary::Unnamed ? std::vector<std::string>{"file"}
                                         : std::vector<std::string>{temp_name("file"), "file"};
    EXPECT_EQ(names("sub"), expected);
  };
  ASSERT_TRUE(in.replace("sub/file", "the new bytes", how));
  if (GetParam() == Temporary::Unnamed) EXPECT_TRUE(told.starts_with("/proc/self/fd/")) << told;
  else EXPECT_EQ(told, "sub/" + temp_name("file"));
  EXPECT_EQ(slurp(dir / "in" / "sub" / "file"), "the new bytes");
  EXPECT_EQ(names("sub"), std::vector<std::string>{"file"});
}

// Whatever stands at the temporary name is never written through, and the file made is the
// person's alone.
TEST_P(FolderReplace, NeverWritesThroughWhatStandsAtTheTemporaryName) {
  put(dir / "out" / "victim", "keep");
  const fs::path temp = dir / "in" / temp_name("state.json");
  for (const auto& plant : std::vector<std::function<void()>>{
           [&] { fs::create_symlink(dir / "out" / "victim", temp); },
           [&] { fs::create_symlink(dir / "out" / "missing", temp); },
           [&] { put(temp, "half written"); },
           [&] { fs::create_directory(temp); },
       }) {
    plant();
    const mode_t was = ::umask(0);
    auto replaced = in.replace("state.json", "new");
    ::umask(was);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(slurp(dir / "in" / "state.json"), "new");
    EXPECT_EQ(slurp(dir / "out" / "victim"), "keep");
    EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "sub"}));
    EXPECT_EQ(fs::status(dir / "in" / "state.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

// A writer killed between its write and its rename: the old bytes stay whole. Through an unnamed
// file nothing is left; through a named one the file is left, and the first replace in that folder
// of a process that runs after it takes it away.
TEST_P(FolderReplace, AWriterKilledBeforeTheRenameLeavesNoTemporaryFile) {
  put(dir / "in" / "state.json", "old");
  EXPECT_EXIT(
      {
        Replace how;
        how.before_rename = [](const std::string&) { ::raise(SIGKILL); };
        (void)in.replace("state.json", "new content", how);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(slurp(dir / "in" / "state.json"), "old");
  if (GetParam() == Temporary::Unnamed) {
    EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "sub"}));
  } else {
    const std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_TRUE(left[0].starts_with(".state.json.") && left[0].ends_with(".fernhive-tmp")) << left[0];
    EXPECT_NE(temp_name_writer(left[0]).value_or(::getpid()), ::getpid());
  }
  // This process has not written in the folder yet: its first replace clears what is left.
  ASSERT_TRUE(in.replace("other.json", "x"));
  EXPECT_EQ(names(), (std::vector<std::string>{"other.json", "state.json", "sub"}));
  ASSERT_TRUE(in.replace("state.json", "newer"));
  EXPECT_EQ(slurp(dir / "in" / "state.json"), "newer");
}

// A process kept waiting until the test lets it go.
class Waiting {
 public:
  Waiting() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[1]);
      char byte;
      (void)!::read(ends[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ends[0]);
    release_ = ends[1];
  }
  ~Waiting() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Which leftovers go: only regular files of the temporary name's form whose writer no longer runs.
TEST(FolderLeftovers, OnlyWhatAnEndedWriterLeftGoes) {
  testkit::TempDir dir;
  const Waiting running;
  ASSERT_GT(running.pid(), 0);
  const pid_t ended = ended_process();
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool goes;
  };
  const auto file = [](const fs::path& at) { put(at, "half"); };
  const auto old_file = [&](const fs::path& at) {
    put(at, "half");
    fs::last_write_time(at, long_ago);
  };
  const auto leftover = [](pid_t pid) { return fmt::format(".state.json.{}-{}.fernhive-tmp", pid, pid); };
  const std::vector<Case> cases = {
      {leftover(ended), file, true},
      {fmt::format(".a.b.{}-7.fernhive-tmp", ended), file, true},
      // Its process runs and started before the file was written: it may be writing it now.
      {leftover(running.pid()), file, false},
      // A process of that id runs, but it started long after the file was last written.
      {fmt::format(".notes.json.{}-1.fernhive-tmp", running.pid()), old_file, true},
      // This process's own threads write under its id.
      {leftover(::getpid()), old_file, false},
      // Anything but a regular file of that form stays.
      {fmt::format(".folder.{}-1.fernhive-tmp", ended), [](const fs::path& at) { fs::create_directory(at); }, false},
      {fmt::format(".link.{}-1.fernhive-tmp", ended), [](const fs::path& at) { fs::create_symlink("nowhere", at); }, false},
      {fmt::format("state.json.{}-1.fernhive-tmp", ended), file, false},
      {fmt::format(".state.json.{}.fernhive-tmp", ended), file, false},
      {fmt::format(".state.json.{}-x.fernhive-tmp", ended), file, false},
      {fmt::format("..{}-1.fernhive-tmp", ended), file, false},
      {fmt::format(".state.json.{}-1.fernhive-tmp.bak", ended), file, false},
      {"state.json", file, false},
      // A person's own file of the old temporary form, or one that only looks like it, stays.
      {".holiday.2024-12.tmp", file, false},
      {fmt::format(".state.json.{}-1.tmp", ended), file, false},
  };
  for (const Case& c : cases) c.make(dir / c.name);
  auto opened = Folder::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  std::size_t going = 0;
  for (const Case& c : cases) going += c.goes ? 1 : 0;
  EXPECT_EQ(opened->clear_leftovers().value_or(0), going);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.goes) << c.name;
}

TEST(FolderLeftovers, TheWriterIsReadFromTheTemporaryName) {
  EXPECT_EQ(temp_name_writer(temp_name("state.json")), ::getpid());
  EXPECT_EQ(temp_name_writer(temp_name("a/b/.hidden")), ::getpid());
  for (const char* other : {"", ".fernhive-tmp", "..1-2.fernhive-tmp", ".x.0-2.fernhive-tmp", ".x.1-.fernhive-tmp",
                            ".x.-1.fernhive-tmp", ".x.1234567890-1.fernhive-tmp", ".x.1-2.FERNHIVE-TMP",
                            "x.1-2.fernhive-tmp", ".x.1_2.fernhive-tmp", ".x1-2.fernhive-tmp", ".x.12-34.tmp",
                            ".holiday.2024-12.tmp"})
    EXPECT_EQ(temp_name_writer(other), std::nullopt) << other;
  EXPECT_EQ(temp_name_writer(".x.12-34.fernhive-tmp"), 12);
  EXPECT_EQ(temp_name_writer(".x.y.12-34.fernhive-tmp"), 12);
}

}  // namespace
}  // namespace noxel_core::folder
