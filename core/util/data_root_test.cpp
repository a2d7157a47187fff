/*
 * Checks the write guard of the data folder by holding a temporary folder, then moving, replacing
 * or removing it, and trying the write doors again. The guard's state is shared by the whole
 * process, so a test's `hold` replaces the one before it, and `release` must run before the next
 * test starts. Refusals are compared with `gone_sentence`, whose wording one test fixes literally
 * without holding anything. The last tests ask `where` about folders reached through a link and
 * through a second mount.
 */
#include "util/data_root.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/tempdir.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"

namespace noxel_core::data_root {
namespace {

// A held data folder "data" with a log folder, let go at the test's end.
class DataRoot : public ::testing::Test {
 protected:
  // The folders must exist before `hold`, which has to open the folder. The notice captures this
  // fixture, so it may be called only while the fixture lives.
  void SetUp() override {
    fs::create_directories(data() / "log");
    fs::create_directories(data() / "projects");
    ASSERT_TRUE(hold(data(), [this](const std::string& sentence) { notices.push_back(sentence); }));
  }
  // Runs before the members are destroyed, so no later write can call a notice that points at a
  // dead `notices`.
  void TearDown() override { release(); }

  fs::path data() const { return tmp.path() / "data"; }

  testkit::TempDir tmp;
  std::vector<std::string> notices;
};

// Every kind of door: its refusal's text (or none when it wrote).
std::vector<std::pair<std::string, std::optional<std::string>>> try_every_door(const fs::path& data,
                                                                               const fs::path& outside) {
  auto text = [](const Result<void>& r) { return r ? std::optional<std::string>() : r.error(); };
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  // Only this door aims inside the data folder. The others write beside it, so their refusals show
  // that the check concerns the process, not the target path.
  const std::error_code made = fd::make_folders(data / "projects" / "new" / "deep");
  out.emplace_back("make_folders", made ? std::optional<std::string>(made.message()) : std::nullopt);
  out.emplace_back("make_folder", text(fd::make_folder(outside / "made-one")));
  // O_EXCL makes this succeed only where "new-file" does not exist yet, so a successful round can
  // be run once per temporary folder.
  auto opened = fd::open_nofollow(outside / "new-file", O_WRONLY | O_CREAT | O_EXCL);
  out.emplace_back("open to write", opened ? std::nullopt : std::optional<std::string>(opened.error()));
  // The caller must have written "a" first. When the rename succeeds it leaves "b", which the
  // `remove` below needs.
  out.emplace_back("rename", text(fd::rename_new(outside / "a", outside / "b")));
  auto folder = folder::Folder::open(outside);
  if (folder) {
    out.emplace_back("write_new", text(folder->write_new("written", "x")));
    out.emplace_back("replace", text(folder->replace("replaced", "x")));
    out.emplace_back("folder make_folders", folder->make_folders("x/y") ? std::nullopt
                                                                        : std::optional<std::string>("refused"));
    out.emplace_back("remove", text(folder->remove("b")));
  }
  return out;
}

TEST_F(DataRoot, WritesGoOnWhileTheFolderStaysWhereItIs) {
  testkit::write_file(tmp / "a", "a");
  for (const auto& [door, refused] : try_every_door(data(), tmp.path()))
    EXPECT_FALSE(refused) << door << ": " << *refused;
  EXPECT_TRUE(fs::is_directory(data() / "projects" / "new" / "deep"));
  EXPECT_FALSE(gone());
  EXPECT_TRUE(notices.empty());
}

TEST_F(DataRoot, AFolderMovedAwayOrReplacedStopsEveryWrite) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& data, const fs::path& aside)> change;
    bool empty_folder_at_path;  // a new folder stands at the path afterwards
  } cases[] = {
      {"moved", [](const fs::path& data, const fs::path& aside) { fs::rename(data, aside); }, false},
      {"moved, and a new folder made in its place",
       [](const fs::path& data, const fs::path& aside) {
         fs::rename(data, aside);
         fs::create_directory(data);
       },
       true},
      {"removed", [](const fs::path& data, const fs::path&) { fs::remove_all(data); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `c` is a reference into the array, so the subtraction gives its index: "aside-0", "aside-1",
    // "aside-2". A shared name would fail in the second case, as a folder cannot be renamed onto
    // one that is not empty.
    const fs::path aside = tmp / ("aside-" + std::to_string(&c - cases));
    notices.clear();
    // Clears what SetUp or the case before left at the path, such as the empty replacement of the
    // second case. These std::filesystem calls do not pass through the doors, so they work
    // although the previous case left writes refused.
    fs::remove_all(data());
    fs::create_directories(data() / "log");
    // Holding again makes the new folder the one compared with and lets the notice run once more
    // for this case.
    ASSERT_TRUE(hold(data(), [this](const std::string& sentence) { notices.push_back(sentence); }));
    testkit::write_file(tmp / "a", "a");
    c.change(data(), aside);

    // Where it went is told when the folder is still somewhere, and a folder in its place is
    // moved aside first in what to do.
    const std::optional<fs::path> now_at = fs::exists(aside) ? std::optional(fs::canonical(aside)) : std::nullopt;
    // Moved gives the new place and no replacement, replaced gives the new place and `true`, and
    // removed gives neither.
    const std::string sentence = gone_sentence(data(), now_at, c.empty_folder_at_path);
    for (const auto& [door, refused] : try_every_door(data(), tmp.path())) {
      ASSERT_TRUE(refused) << door << " wrote";
      // `try_every_door` keeps only the word "refused" for this door, so there is no sentence to
      // compare.
      if (door != "folder make_folders") {
        EXPECT_EQ(*refused, sentence) << door;
      }
    }
    EXPECT_EQ(gone(), sentence);
    // Said once, however many writes were refused.
    EXPECT_EQ(notices, std::vector<std::string>{sentence});
    EXPECT_EQ(fs::exists(data()), c.empty_folder_at_path) << "the data folder was made again";
    if (c.empty_folder_at_path) {
      // No door may have put "projects" or anything else into the folder that took the place.
      EXPECT_TRUE(fs::is_empty(data()));
    }
    EXPECT_TRUE(fs::exists(tmp / "a")) << "nothing is removed";
    EXPECT_FALSE(fs::exists(tmp / "written"));
    EXPECT_EQ(testkit::read_file(tmp / "a"), "a") << "reading goes on";

    // The log line reaches the moved folder's own log, never a new one.
    EXPECT_EQ(append_to_log("noted\n"), fs::exists(aside));
    // In the removed case the log folder was deleted along with the rest, so the append has to
    // report false and there is no log to read.
    if (fs::exists(aside)) {
      EXPECT_EQ(testkit::read_file(aside / "log" / "app.log"), "noted\n");
    }
    EXPECT_FALSE(fs::exists(data() / "log"));
  }
}

TEST(DataRootSentence, SaysWhereTheFolderWentAndMovesAFolderInItsPlaceAsideFirst) {
  testkit::TempDir tmp;
  const fs::path data = tmp / "data";
  // The space in the name makes the command quote this path, while the prose part of the sentence
  // shows it bare.
  const fs::path moved = tmp / "my data";
  EXPECT_EQ(gone_sentence(data), fmt::format("Fernhive's data folder {} was moved or removed while Fernhive was running, "
                                             "so Fernhive stopped saving. Quit Fernhive, then put the folder back where "
                                             "it was, or start Fernhive again to begin with an empty one.",
                                             data.string()));
  EXPECT_EQ(gone_sentence(data, moved),
            fmt::format("Fernhive's data folder {} was moved to {} while Fernhive was running, so Fernhive stopped "
                        "saving. Quit Fernhive, then put it back with: mv '{}' {} (or start Fernhive again to begin "
                        "with an empty one).",
                        data.string(), moved.string(), moved.string(), data.string()));
  // The first free name beside it takes the folder that stands in the way.
  fs::create_directory(tmp / "data.aside");
  EXPECT_EQ(aside_name(data), tmp / "data.aside-2");
  // The two moves are joined by && so that the second runs only if the first cleared the path;
  // otherwise the folder would land inside the one standing there.
  EXPECT_EQ(gone_sentence(data, moved, true),
            fmt::format("Fernhive's data folder {0} was moved to {1} while Fernhive was running, and another folder "
                        "stands at its place now, so Fernhive stopped saving. Quit Fernhive, then move that folder "
                        "aside and put yours back with: mv {0} {0}.aside-2 && mv '{1}' {0} (or start Fernhive again "
                        "to use the folder that stands there now).",
                        data.string(), moved.string()));
  // With the new place unknown, only the first move can be given as a command, and the second is
  // told in words.
  EXPECT_EQ(gone_sentence(data, std::nullopt, true),
            fmt::format("Fernhive's data folder {0} was moved or removed while Fernhive was running, and another "
                        "folder stands at its place now, so Fernhive stopped saving. Quit Fernhive, then move that "
                        "folder aside and put yours back with: mv {0} {0}.aside-2, then move yours back to {0} (or "
                        "start Fernhive again to use the folder that stands there now).",
                        data.string()));
  EXPECT_EQ(shell_word("/home/you/.local/share/app.fernhive.mac"), "/home/you/.local/share/app.fernhive.mac");
  // Inside single quotes a quote cannot be escaped, so the quoting closes, adds \' and opens
  // again.
  EXPECT_EQ(shell_word("/home/you/it's here"), "'/home/you/it'\\''s here'");
  // A leading ~ is quoted although the character is otherwise plain, because a shell would expand
  // it to a home folder.
  EXPECT_EQ(shell_word("~x"), "'~x'");
}

TEST_F(DataRoot, NoFolderIsMadeAtOrAboveTheHeldOne) {
  // A folder above the data folder: making it (or the data folder) is never a way around the check.
  const fs::path above = tmp / "up";
  fs::create_directories(above / "data");
  ASSERT_TRUE(hold(above / "data", [this](const std::string& sentence) { notices.push_back(sentence); }));
  ASSERT_TRUE(may_make(tmp / "elsewhere"));
  ASSERT_TRUE(may_make(above / "data" / "projects"));
  // The last two name the data folder again, with a trailing slash and with a "." step, so a
  // comparison of raw path text would miss them.
  const fs::path spellings[] = {above, above / "data", above / "data" / "", above / "." / "data"};
  for (const fs::path& made : spellings) {
    // In place, the folder exists: asking to make it is the system's EEXIST, and no notice.
    auto refused = may_make(made);
    ASSERT_FALSE(refused) << made;
    // Read before the next call, which may set errno itself.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fd::make_folder(made).error(), "File exists (os error 17)");
    EXPECT_TRUE(notices.empty());
  }
  // The data folder moves along with its parent, so the held path now leads nowhere.
  fs::rename(above, tmp / "up-moved");
  for (const fs::path& made : spellings) {
    auto refused = may_make(made);
    ASSERT_FALSE(refused) << made;
    EXPECT_EQ(errno, EROFS);
    // For the first spelling this asks for "up/projects", which is neither the held folder nor
    // above it: it is refused because the folder is gone.
    EXPECT_FALSE(fd::make_folders(made / "projects").message().find("stopped saving") == std::string::npos);
  }
  // Four spellings with two calls each make eight refusals, but one notice.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_FALSE(fs::exists(above));
  release();
  EXPECT_TRUE(may_make(above));  // nothing held, nothing refused
}

// Where an open folder stands to the held one, whichever way its path went: through a link to the
// data folder, or above it.
TEST_F(DataRoot, AFolderIsJudgedByWhatItIsNotByItsPath) {
  fs::create_directories(data() / "projects" / "deck" / "sources");
  fs::create_directories(tmp / "elsewhere" / "deep");
  fs::create_directory_symlink(data(), tmp / "elsewhere" / "link");
  struct Case {
    fs::path path;
    Where where;
  } cases[] = {
      {data(), Where::Is},
      {data() / "projects" / "deck" / "sources", Where::Inside},
      {tmp / "elsewhere" / "link", Where::Is},
      {tmp / "elsewhere" / "link" / "projects" / "deck", Where::Inside},
      {tmp.path(), Where::Outside},
      {tmp / "elsewhere" / "deep", Where::Outside},
      {"/", Where::Outside},
  };
  for (const auto& c : cases) {
    // `open_following` is used because two of the cases go through the link.
    auto opened = folder::Folder::open_following(c.path);
    ASSERT_TRUE(opened) << c.path;
    EXPECT_EQ(where(opened->get()), c.where) << c.path;
  }
  // `stat` follows the link, so this is the status of the data folder itself and not of the link.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "elsewhere" / "link").c_str(), &st), 0);
  EXPECT_TRUE(is_held(st));
  // `is_held` is true for the folder itself only; being inside it does not count.
  ASSERT_EQ(::stat((data() / "projects").c_str(), &st), 0);
  EXPECT_FALSE(is_held(st));
  release();
  auto opened = folder::Folder::open(data());
  ASSERT_TRUE(opened);
  EXPECT_EQ(where(opened->get()), Where::Outside) << "nothing held";
}

// Another mount of the data folder (a bind mount) is the data folder too. Made in a mount
// namespace of a child process; where the system allows none, there is nothing to show.
TEST_F(DataRoot, AnotherMountOfTheDataFolderIsTheDataFolder) {
  fs::create_directories(data() / "projects" / "deck");
  fs::create_directories(tmp / "mounted");
  // The child gets a copy of the held state and of its open descriptors, so `where` works there
  // without another `hold`.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making the mounts private first keeps the bind mount from spreading to the parent's
    // namespace. It vanishes with the child, so nothing has to be unmounted. `_exit` ends the
    // child without running the fixture's teardown or the temporary folder's destructor, which
    // belong to the parent.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(data().c_str(), (tmp / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    auto top = folder::Folder::open(tmp / "mounted");
    auto deck = folder::Folder::open(tmp / "mounted" / "projects" / "deck");
    // Exit codes tell the parent what happened: 77 no mount possible, 2 a folder did not open, 1 a
    // wrong answer, 0 both right.
    if (!top || !deck) ::_exit(2);
    ::_exit(where(top->get()) == Where::Is && where(deck->get()) == Where::Inside ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself, so a child killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace noxel_core::data_root
