#include "shell/data_folder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/as_person.hpp"
#include "testkit/tempdir.hpp"
#include "util/data_root.hpp"
#include "util/fd.hpp"
#include "util/users.hpp"

namespace noxel_app {
namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool running_as_root() { return ::geteuid() == 0; }

TEST(DataFolder, IsMadePrivateOrTightenedAndNeverLoosened) {
  struct Case {
    std::string name;
    std::optional<unsigned> existing;  // the folder's mode before the start; none: missing
    unsigned after;
    std::optional<unsigned> tightened_from;
  };
  const std::vector<Case> cases = {
      {"missing, with missing parents", std::nullopt, 0700, std::nullopt},
      {"readable by everyone", 0755, 0700, 0755},
      {"open to the group only", 0770, 0700, 0770},
      {"private already", 0700, 0700, std::nullopt},
      // Rights the person took away from themselves stay away.
      {"private and read-only to its owner, as root may still write", 0500, 0500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.after == 0500 && !running_as_root()) continue;  // refused as unwritable, below
    testkit::TempDir home;
    const fs::path dir = home.path() / ".local" / "share" / "app.fernhive.mac";
    if (c.existing) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), *c.existing), 0);
    }
    auto readied = ready_data_folder(dir);
    ASSERT_TRUE(readied) << readied.error();
    EXPECT_EQ(mode_of(dir), c.after);
    EXPECT_EQ(readied->tightened_from, c.tightened_from);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "the write check leaves nothing behind";
  }
  EXPECT_EQ(tightened_note(0755),
            "the app data folder was open to other users (mode 0755); it is now private to you (mode 0700)");
}

// What `ready_data_folder(dir)` refuses with, as a person without root's powers meets it (for
// root, as the test kit's person, who is first given `home` and everything in it). Empty when the
// folder is accepted.
std::string refusal_as_person(const fs::path& home, const fs::path& dir) {
  return testkit::as_person(home, [&] {
    auto readied = ready_data_folder(dir);
    return readied ? std::string() : readied.error();
  });
}

TEST(DataFolder, RefusesWithASentenceThatNamesTheFolderFirst) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& home, const fs::path& dir)> plant;
    std::function<std::string(const fs::path& home, const fs::path& dir)> sentence;
    bool as_person = false;  // refused for missing rights, which root has
  };
  const std::vector<Case> cases = {
      {"a file where a parent folder goes", [](const fs::path& home, const fs::path&) { testkit::write_file(home / "share", "x"); },
       [](const fs::path& home, const fs::path& dir) {
         return fmt::format(
             "Fernhive cannot make its data folder {}: {} is a file, not a folder. Move {} aside, then start Fernhive "
             "again.",
             dir.string(), (home / "share").string(), (home / "share").string());
       }},
      {"a file in the folder's place",
       [](const fs::path&, const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         testkit::write_file(dir, "x");
       },
       [](const fs::path&, const fs::path& dir) {
         return fmt::format(
             "Fernhive cannot use its data folder {}: it is a file, not a folder. Move it aside, then start Fernhive "
             "again.",
             dir.string());
       }},
      {"a parent the person may not write in",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / "share");
         ASSERT_EQ(::chmod((home / "share").c_str(), 0500), 0);
       },
       [](const fs::path& home, const fs::path& dir) {
         return fmt::format(
             "Fernhive cannot make its data folder {}: you have no permission to make folders in {}. Give yourself "
             "write permission on it, or set HOME to your own home folder, then start Fernhive again.",
             dir.string(), (home / "share").string());
       },
       true},
      {"a folder the person may not write in",
       [](const fs::path&, const fs::path& dir) {
         fs::create_directories(dir);
         ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
       },
       [](const fs::path&, const fs::path& dir) {
         return fmt::format(
             "Fernhive cannot write in its data folder {}: you have no permission to write in it. Give yourself write "
             "permission on it, then start Fernhive again.",
             dir.string());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    const fs::path dir = home.path() / "share" / "app.fernhive.mac";
    c.plant(home.path(), dir);
    if (c.as_person) {
      EXPECT_EQ(refusal_as_person(home.path(), dir), c.sentence(home.path(), dir));
    } else {
      auto readied = ready_data_folder(dir);
      ASSERT_FALSE(readied);
      EXPECT_EQ(readied.error(), c.sentence(home.path(), dir));
    }
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0700);
    }
  }
}

// A HOME where no folder can be made, as under /proc: the folder that cannot be made is named (not
// its parent, which exists), with the system's reason and what to do, in one sentence each.
TEST(DataFolder, AFolderTheSystemWillNotMakeIsNamedWithWhatToDo) {
  const fs::path home = "/proc/fernhive-no-home";
  const fs::path dir = home / ".local" / "share" / "app.fernhive.mac";
  auto readied = ready_data_folder(dir);
  ASSERT_FALSE(readied);
  EXPECT_EQ(readied.error(),
            fmt::format("Fernhive cannot make its data folder {}: {} cannot be made: No such file or directory (os "
                        "error 2). Set HOME to your own home folder, then start Fernhive again.",
                        dir.string(), home.string()));
}

TEST(DataFolder, AFolderOfAnotherUserIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "only root can give a folder to another user";
  testkit::TempDir home;
  const fs::path dir = home.path() / "app.fernhive.mac";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto readied = ready_data_folder(dir);
  ASSERT_FALSE(readied);
  const std::string refused = fmt::format(
      "Fernhive cannot use its data folder {}: it belongs to {}, so it cannot be kept private to you. Start Fernhive as "
      "the user it belongs to, or move it aside, then start Fernhive again.",
      dir.string(), noxel_core::users::named(65534));
  EXPECT_EQ(readied.error(), refused);
  // The claim refuses it with the same sentence, and writes nothing in it.
  auto claim = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().sentence, refused);
  EXPECT_TRUE(fs::is_empty(dir));
}

// The folders above the data folder, up to the home, are judged before anything is made: one that
// another user could write (or owns) refuses the start with a sentence naming it and what to do, and
// neither the data folder nor the private folder beside it is made. A group that holds the person
// alone is theirs.
TEST(FolderClaim, TheFoldersAboveAreJudgedBeforeAnythingIsMade) {
  struct Case {
    std::string name;
    bool needs_root = false;
    std::function<void(const fs::path& home)> plant;
    std::string said;  // the sentence's middle, "{home}" for the home; empty: the start runs
  };
  const std::vector<Case> cases = {
      {"a folder every user may write", false,
       [](const fs::path& home) { ASSERT_EQ(::chmod((home / ".local").c_str(), 0777), 0); },
       "{home}/.local may be written by every user of this computer (mode 0777), so any of them could replace what "
       "Fernhive keeps and runs below it. Take that permission away with: chmod o-w {home}/.local"},
      {"a folder a group of other users may write", true,
       [](const fs::path& home) {
         ASSERT_EQ(::chown((home / ".local/share").c_str(), 0, 1), 0);
         ASSERT_EQ(::chmod((home / ".local/share").c_str(), 02775), 0);
       },
       fmt::format("{{home}}/.local/share may be written by {}, which holds other users than you (mode 2775), so they "
                   "could replace what Fernhive keeps and runs below it. Take that permission away with: chmod g-w "
                   "{{home}}/.local/share",
                   noxel_core::users::group_named(1))},
      {"a home another user owns", true,
       [](const fs::path& home) { ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0); },
       fmt::format("{{home}} belongs to {}, who could replace what Fernhive keeps and runs below it. Make it yours "
                   "with: sudo chown root {{home}}",
                   noxel_core::users::named(65534))},
      {"root's own group, which holds root alone", true,
       [](const fs::path& home) { ASSERT_EQ(::chmod((home / ".local/share").c_str(), 02775), 0); }, ""},
      {"every user may add names beside, but take none", false,
       [](const fs::path& home) { ASSERT_EQ(::chmod((home / ".local/share").c_str(), 01777), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) continue;
    testkit::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home / ".local/share");
    const fs::path dir = home / ".local/share/app.fernhive.mac";
    c.plant(home);
    auto claim = FolderClaim::take(dir, HolderMode::Browser, home);
    if (c.said.empty()) {
      EXPECT_TRUE(claim) << claim.error().sentence;
      continue;
    }
    ASSERT_FALSE(claim);
    std::string said = c.said;
    for (std::size_t at; (at = said.find("{home}")) != std::string::npos;) said.replace(at, 6, home.string());
    EXPECT_EQ(claim.error().sentence,
              fmt::format("Fernhive cannot use its data folder {}: {}, then start Fernhive again.", dir.string(), said));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(private_folder_of(dir)));
  }
}

// The private folder beside the data folder (the path lock's and the helpers') made first by
// another user: the start is refused with that user's name, and no data folder is made.
TEST(FolderClaim, APrivateFolderOfAnotherUserIsRefusedByItsOwnersName) {
  if (!running_as_root()) GTEST_SKIP() << "only root can give a folder to another user";
  testkit::TempDir home;
  const fs::path dir = home.path() / "app.fernhive.mac";
  const fs::path beside = home.path() / "app.fernhive.mac.private";
  EXPECT_EQ(private_folder_of(dir), beside);
  fs::create_directory(beside);
  fs::permissions(beside, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(beside.c_str(), 65534, 65534), 0);
  auto claim = FolderClaim::take(dir, HolderMode::Window);
  ASSERT_FALSE(claim);
  EXPECT_FALSE(claim.error().running);
  EXPECT_EQ(claim.error().sentence,
            fmt::format("Fernhive cannot use its data folder {}: {} belongs to {}, not to you, so Fernhive will not use "
                        "it. Move {} aside, then start Fernhive again.",
                        dir.string(), beside.string(), noxel_core::users::named(65534), beside.string()));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(beside));
}

TEST(FolderClaim, OneProgramAtATimeAndASecondStartIsToldWhereTheFirstIs) {
  testkit::TempDir home;
  const fs::path dir = home.path() / "data";
  ASSERT_TRUE(ready_data_folder(dir));

  auto first = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_TRUE(first) << first.error().sentence;
  EXPECT_EQ(mode_of(dir / std::string(kClaimFile)), 0600u);
  const std::string lead = fmt::format("Fernhive already runs for the data folder {}", dir.string());

  auto second = FolderClaim::take(dir, HolderMode::Window);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().running);
  EXPECT_EQ(second.error().sentence,
            fmt::format("{}, in the browser mode (process {}): open the address it printed when it started in a web "
                        "browser on this computer, or stop it with Ctrl+C where it runs before starting Fernhive again.",
                        lead, ::getpid()));

  first->tell_port(40213);
  second = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_FALSE(second);
  // The port, never the token: the address is shown with "…" where the token goes.
  EXPECT_EQ(second.error().sentence,
            fmt::format("{}, in the browser mode (process {}): open the address it printed when it started, "
                        "http://127.0.0.1:40213/#token=…, in a web browser on this computer, or stop it with Ctrl+C "
                        "where it runs before starting Fernhive again.",
                        lead, ::getpid()));

  // Ended: the next start claims the folder, here as the window.
  first = std::unexpected(FolderClaim::Refusal{});
  auto window = FolderClaim::take(dir, HolderMode::Window);
  ASSERT_TRUE(window) << window.error().sentence;
  second = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sentence,
            fmt::format("{}, in its window (process {}): use that window, or quit it before starting Fernhive again.",
                        lead, ::getpid()));
}

TEST(FolderClaim, AProgramThatWasKilledLeavesTheFolderFree) {
  testkit::TempDir home;
  const fs::path dir = home.path() / "data";
  ASSERT_TRUE(ready_data_folder(dir));
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = FolderClaim::take(dir, HolderMode::Browser);
    char said = claim ? 'y' : 'n';
    (void)!::write(held[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(held[1]);
  char said = 0;
  ASSERT_EQ(::read(held[0], &said, 1), 1);
  ::close(held[0]);
  ASSERT_EQ(said, 'y');

  auto refused = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().running);
  EXPECT_NE(refused.error().sentence.find(fmt::format("(process {})", child)), std::string::npos)
      << refused.error().sentence;

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto claimed = FolderClaim::take(dir, HolderMode::Browser);
  EXPECT_TRUE(claimed) << claimed.error().sentence;
}

// What a start in another process says, and what it left: the claim's refusal (or "taken").
std::string start_in_child(const fs::path& dir) {
  int said[2];
  if (::pipe(said) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(said[0]);
    noxel_core::data_root::release();
    auto taken = FolderClaim::take(dir, HolderMode::Window);
    const std::string out =
        taken ? std::string("taken") : taken.error().sentence + (taken.error().running ? " (running)" : "");
    (void)!::write(said[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// The folder moved away while its program runs: a second start for the same path is refused
// while the first runs, and makes nothing there (no folder, no lock file, nothing in a folder that
// another program made there since); the first says once, in the moved folder's own log, that it
// stopped saving, and writes nothing more.
TEST(FolderClaim, AFolderMovedAwayKeepsItsPathFromASecondStart) {
  testkit::TempDir home;
  const fs::path dir = home.path() / "data";
  auto first = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_TRUE(first) << first.error().sentence;
  EXPECT_TRUE(fs::is_regular_file(home.path() / "data.private" / std::string(kPathLockFile)));
  fs::create_directories(dir / "log");
  struct Release {
    ~Release() { noxel_core::data_root::release(); }
  } release;
  ASSERT_TRUE(first->watch(home.path().string()));
  const std::string lead = fmt::format("Fernhive already runs for the data folder {}", dir.string());
  EXPECT_EQ(start_in_child(dir).rfind(lead, 0), 0u) << "the folder's own claim tells about its holder";

  const fs::path moved = home.path() / "moved";
  fs::rename(dir, moved);

  // The first writes nothing at the path, and says so once in the log of the folder it holds.
  EXPECT_TRUE(noxel_core::fd::make_folders(dir / "projects"));
  EXPECT_TRUE(noxel_core::fd::make_folders(dir / "projects"));
  EXPECT_FALSE(fs::exists(dir));
  const std::string log = testkit::read_file(moved / "log" / "app.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\tdata.folder\tFernhive's data folder ~/data was moved to ~/moved while Fernhive was running"),
            std::string::npos)
      << log;

  // A second start (another process) is refused, and the folder does not come back.
  EXPECT_EQ(start_in_child(dir),
            fmt::format("Fernhive already runs (process {}) for the data folder {}, which was moved or removed while it "
                        "ran. Quit that Fernhive first, then put the folder back where it was, or start Fernhive again "
                        "to begin with an empty one. (running)",
                        ::getpid(), dir.string()));
  EXPECT_FALSE(fs::exists(dir));

  // Another program makes a folder there: a second start says so, moves it aside in what to do,
  // and writes nothing in it; nor does the first.
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(start_in_child(dir),
            fmt::format("Fernhive already runs (process {0}) for the data folder {1}, which was moved or removed while "
                        "it ran, and another folder stands at its place now. Quit that Fernhive first, then move that "
                        "folder aside with: mv {1} {1}.aside, and move yours back to {1} (or start Fernhive again to "
                        "use the folder that stands there now). (running)",
                        ::getpid(), dir.string()));
  EXPECT_TRUE(noxel_core::fd::make_folders(dir / "projects"));
  EXPECT_TRUE(fs::is_empty(dir));

  // Once the first has quit, the path is the person's again.
  noxel_core::data_root::release();
  first = std::unexpected(FolderClaim::Refusal{});
  fs::remove(dir);
  fs::rename(moved, dir);
  EXPECT_EQ(start_in_child(dir), "taken");
}

// Runs `commands` with /bin/sh, as the person would paste them.
int run_as_typed(const std::string& commands) {
  testkit::TempDir scratch;
  testkit::write_file(scratch / "commands", commands + "\n");
  return std::system(("/bin/sh " + (scratch / "commands").string()).c_str());
}

// The person's data folder moved back while a folder stood at its path went inside that folder:
// the start says so and gives the commands that put it back, which work; a folder that holds
// nothing of Fernhive's beside a data folder is refused with the commands for either choice; a
// folder with only a keyring folder no Fernhive used is taken with a line that says what to do;
// a first start (no folder, or an empty one) with nothing at all.
TEST(FolderClaim, ADataFolderInsideOrBesideTheOneAtThePathIsNotHidden) {
  testkit::TempDir home;
  const fs::path dir = home.path() / "app.fernhive.mac";
  const fs::path mine = home.path() / "my data";
  // The person's data folder, as a Fernhive left it.
  auto make_mine = [&](const fs::path& at) {
    fs::create_directories(at / "projects" / "kept");
    testkit::write_file(at / std::string(kClaimFile), "");
  };

  {
    SCOPED_TRACE("moved into a folder with an empty keyring");
    fs::create_directories(dir / "keyring" / "keyrings");
    make_mine(mine);
    fs::rename(mine, dir / "my data");
    auto claim = FolderClaim::take(dir, HolderMode::Browser);
    ASSERT_FALSE(claim);
    EXPECT_FALSE(claim.error().running);
    const std::string put_back = fmt::format("mv {0} {0}.aside && mv '{0}.aside/my data' {0}", dir.string());
    EXPECT_EQ(claim.error().sentence,
              fmt::format("Fernhive's data folder {0} holds another Fernhive data folder, {0}/my data: a data folder "
                          "moved back to its place while a folder stood there went inside that folder. Put it back in "
                          "its place with: {1} (the folder that stood there is then kept at {0}.aside), then start "
                          "Fernhive again.",
                          dir.string(), put_back));
    EXPECT_FALSE(fs::exists(dir / std::string(kClaimFile))) << "nothing is written in it";
    ASSERT_EQ(run_as_typed(put_back), 0);
    auto again = FolderClaim::take(dir, HolderMode::Browser);
    ASSERT_TRUE(again) << again.error().sentence;
    EXPECT_FALSE(again->leftover_note());
    EXPECT_TRUE(fs::is_directory(dir / "projects" / "kept"));
    EXPECT_TRUE(fs::is_directory(dir.string() + ".aside/keyring/keyrings"));
  }
  fs::remove_all(dir);
  fs::remove_all(dir.string() + ".aside");

  {
    SCOPED_TRACE("an empty keyring beside a data folder");
    fs::create_directories(dir / "keyring" / "keyrings");
    make_mine(mine);
    auto claim = FolderClaim::take(dir, HolderMode::Window);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().sentence,
              fmt::format("Fernhive's data folder {0} holds no data of Fernhive's (at most a keyring folder that a start "
                          "left), and {1} beside it is a Fernhive data folder. If that one is yours, put it back in its "
                          "place with: mv {0} {0}.aside && mv '{1}' {0}; to begin with an empty data folder instead, "
                          "move this one aside with: mv {0} {0}.aside. Then start Fernhive again.",
                          dir.string(), mine.string()));
    EXPECT_FALSE(fs::exists(dir / std::string(kClaimFile)));
  }
  fs::remove_all(mine);

  {
    SCOPED_TRACE("an empty keyring alone");
    auto claim = FolderClaim::take(dir, HolderMode::Window);
    ASSERT_TRUE(claim) << claim.error().sentence;
    EXPECT_EQ(claim->leftover_note(),
              fmt::format("Fernhive's data folder {0} held only a keyring folder, which no Fernhive had used yet. If "
                          "your own data folder was moved away, quit Fernhive, move this one aside with: mv {0} "
                          "{0}.aside, then move yours back to {0}.",
                          dir.string()));
  }
  fs::remove_all(dir);

  for (const bool made_empty : {false, true}) {
    SCOPED_TRACE(made_empty ? "an empty folder" : "no folder, beside an old copy");
    if (made_empty) {
      fs::remove_all(home.path() / "an old copy");
      fs::create_directory(dir);
    } else {
      make_mine(home.path() / "an old copy");  // a start that makes the folder hides nothing
    }
    auto claim = FolderClaim::take(dir, HolderMode::Window);
    ASSERT_TRUE(claim) << claim.error().sentence;
    EXPECT_FALSE(claim->leftover_note());
    EXPECT_EQ(mode_of(dir), 0700u);
    claim = std::unexpected(FolderClaim::Refusal{});
    fs::remove_all(dir);
  }
}

TEST(FolderClaim, ALockFileThatIsNotAPlainFileOfItsOwnIsRefusedByName) {
  testkit::TempDir home;
  const fs::path dir = home.path() / "data";
  ASSERT_TRUE(ready_data_folder(dir));
  const fs::path lock = dir / std::string(kClaimFile);
  const fs::path elsewhere = home / "elsewhere";
  testkit::write_file(elsewhere, "keep me");

  fs::create_symlink(elsewhere, lock);
  auto linked = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().running);
  EXPECT_EQ(linked.error().sentence,
            fmt::format("Fernhive cannot use its data folder {}: {} is a symbolic link, which Fernhive does not "
                        "follow. Remove it and start again.",
                        dir.string(), lock.string()));
  EXPECT_EQ(testkit::read_file(elsewhere), "keep me");

  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto fifo = FolderClaim::take(dir, HolderMode::Browser);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().sentence, fmt::format("Fernhive cannot use its data folder {}: {} is not a regular file. "
                                               "Remove it and start again.",
                                               dir.string(), lock.string()));
}

}  // namespace
}  // namespace noxel_app
