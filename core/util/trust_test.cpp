#include "util/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"
#include "util/spawn.hpp"
#include "util/users.hpp"

namespace noxel_core::trust {
namespace {

void make(const fs::path& folder, mode_t mode) {
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
}

// The person running the test, with the groups a case says are theirs alone.
Person person(bool group_alone) {
  Person p;
  p.uid = ::geteuid();
  p.alone_in = [group_alone](gid_t) { return group_alone; };
  return p;
}

// The folders above what is kept, as another user could reach them: a folder that others, or a group
// holding other users, may write (without the sticky bit) is the doubt, named; a folder of the
// person's private group, a sticky folder, and everything above the bound pass.
TEST(Trust, FoldersThatAnotherUserCouldWriteAreNamed) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& base)> plant;
    std::string judged;  // below the base
    std::string up_to;   // below the base; empty: the root
    bool group_alone = false;
    std::optional<Doubt::Why> why;
    std::string at;  // below the base: where the doubt is
  };
  const std::vector<Case> cases = {
      {"private all the way", [](const fs::path& b) { make(b / "home/.local/share", 0700); }, "home/.local/share", "home",
       false, std::nullopt, ""},
      {"a group that holds other users may write",
       [](const fs::path& b) {
         make(b / "home/.local/share", 0755);
         make(b / "home/.local/share", 02775);
       },
       "home/.local/share", "home", false, Doubt::Why::Group, "home/.local/share"},
      {"the person's own group may write", [](const fs::path& b) { make(b / "home/.local/share", 02775); },
       "home/.local/share", "home", true, std::nullopt, ""},
      {"everyone may write, high up",
       [](const fs::path& b) {
         make(b / "home/.local/share", 0700);
         make(b / "home/.local", 0757);
       },
       "home/.local/share", "home", true, Doubt::Why::Others, "home/.local"},
      {"the home itself is judged", [](const fs::path& b) {
         make(b / "home/.local/share", 0700);
         make(b / "home", 0777);
       },
       "home/.local/share", "home", false, Doubt::Why::Others, "home"},
      {"everyone may write, with the sticky bit", [](const fs::path& b) {
         make(b / "home/.local/share", 0700);
         make(b / "home/.local", 01777);
       },
       "home/.local/share", "home", false, std::nullopt, ""},
      {"above the home is not the person's to judge", [](const fs::path& b) {
         make(b / "home/.local/share", 0700);
         make(b, 0777);
       },
       "home/.local/share", "home", false, std::nullopt, ""},
      {"without a bound every folder up to the root", [](const fs::path& b) {
         make(b / "home/.local/share", 0700);
         make(b, 0777);
       },
       "home/.local/share", "", false, Doubt::Why::Others, ""},
      {"folders not made yet are the person's to make", [](const fs::path& b) { make(b / "home", 0700); },
       "home/.local/share", "home", false, std::nullopt, ""},
      {"a link on the way leads to a folder a group may write",
       [](const fs::path& b) {
         make(b / "home/.local", 0700);
         make(b / "shared/share", 0755);
         make(b / "shared", 0775);
         fs::create_directory_symlink(b / "shared/share", b / "home/.local/share");
       },
       "home/.local/share/app", "home", false, Doubt::Why::Group, "shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const fs::path base = tmp / "base";
    fs::create_directories(base);
    c.plant(base);
    const auto judged =
        judge_folders(base / c.judged, c.up_to.empty() ? fs::path() : base / c.up_to, person(c.group_alone));
    if (!c.why) {
      EXPECT_TRUE(judged) << judged.error().at;
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().why, *c.why);
      EXPECT_EQ(judged.error().at, c.at.empty() ? base : base / c.at);
    }
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
  }
}

TEST(Trust, TheSentenceSaysWhoCouldReplaceWhatAndWhatToDo) {
  Person p = person(false);
  const uid_t other = p.uid == 0 ? 65534 : 0;
  Doubt group{Doubt::Why::Group, "/h/.local/share", true, p.uid, 1, 02775, 0};
  EXPECT_EQ(sentence(group, p),
            fmt::format("/h/.local/share may be written by {}, which holds other users than you (mode 2775), so they "
                        "could replace what Fernhive keeps and runs below it. Take that permission away with: chmod "
                        "g-w /h/.local/share",
                        users::group_named(1)));
  Doubt others{Doubt::Why::Others, "/h/my things", true, p.uid, 1, 0777, 0};
  EXPECT_EQ(sentence(others, p),
            "/h/my things may be written by every user of this computer (mode 0777), so any of them could replace "
            "what Fernhive keeps and runs below it. Take that permission away with: chmod o-w '/h/my things'");
  Doubt owner{Doubt::Why::Owner, "/h", true, 4242, 4242, 0755, 0};
  EXPECT_EQ(sentence(owner, p),
            fmt::format("/h belongs to {}, who could replace what Fernhive keeps and runs below it. Make it yours "
                        "with: sudo chown {} /h",
                        users::named(4242), users::login(p.uid)));
  // A folder that another owns (root) is changed as root.
  Doubt root_owned{Doubt::Why::Group, "/opt/tools", true, other, 50, 02775, 0};
  EXPECT_TRUE(sentence(root_owned, p).ends_with("sudo chmod g-w /opt/tools"));
  // A program's own file.
  Doubt file{Doubt::Why::Others, "/opt/x/run", false, p.uid, 1, 0757, 0};
  EXPECT_EQ(refused_program("/opt/x/run", file),
            "Fernhive will not run /opt/x/run: /opt/x/run may be written by every user of this computer (mode 0757), "
            "so any of them could replace what it holds. Take that permission away with: chmod o-w /opt/x/run, then "
            "try again.");
  EXPECT_TRUE(refusal(refused_program("/opt/x/run", file)));
  EXPECT_FALSE(refusal("No such file or directory (os error 2)"));
}

TEST(Trust, AFolderOfAnotherUserIsADoubt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  testkit::TempDir tmp;
  const fs::path home = tmp / "home";
  make(home / ".local", 0700);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const auto judged = judge_folders(home / ".local", home);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().why, Doubt::Why::Owner);
  EXPECT_EQ(judged.error().owner, 65534u);
  // Root's own folders are trusted by everyone: the system's /usr is root's.
  EXPECT_TRUE(judge_folders("/usr/bin", {}));
}

// A program is run from the file that was judged: a program put in its place afterwards (by a rename
// over it, as whoever may write its folder could) is never run, and a program in a folder that
// others may write is not run at all.
TEST(Trust, AProgramRunsAsItWasJudgedOrNotAtAll) {
  testkit::TempDir tmp;
  const fs::path bin = tmp / "bin";
  make(bin, 0755);
  const fs::path marker = tmp / "ran-the-other";
  testkit::write_file(bin / "helper", "#!/bin/sh\necho judged \"$1\"\n");
  ASSERT_EQ(::chmod((bin / "helper").c_str(), 0755), 0);
  auto program = Program::open(bin / "helper");
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(program->script());

  testkit::write_file(bin / "other", fmt::format("#!/bin/sh\ntouch '{}'\necho other\n", marker.string()));
  ASSERT_EQ(::chmod((bin / "other").c_str(), 0755), 0);
  fs::rename(bin / "other", bin / "helper");

  spawn::Command command{bin / "helper", {"once"}, {"PATH=/usr/bin:/bin"}, {}, spawn::Stream::null(),
                         spawn::Stream::pipe(), spawn::Stream::null()};
  command.held = &*program;
  auto ran = spawn::run(command, spawn::Capture{});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "judged once\n");
  EXPECT_FALSE(fs::exists(marker));

  // A program file, or a folder above it, that every user may write is refused before it starts.
  for (const fs::path& loose : {bin / "helper", bin}) {
    SCOPED_TRACE(loose.string());
    ASSERT_EQ(::chmod(loose.c_str(), fs::is_directory(loose) ? 0777 : 0757), 0);
    command.held = nullptr;
    auto refused = spawn::run(command, spawn::Capture{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refusal(refused.error())) << refused.error();
    EXPECT_NE(refused.error().find(loose.string() + " may be written by every user"), std::string::npos)
        << refused.error();
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  }
  // Judged as it stands now, it runs.
  auto now = spawn::run(command, spawn::Capture{});
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->output, "other\n");
}

// The held program is opened once for its path: the same descriptor every time.
TEST(Trust, HeldIsOpenedOnce) {
  auto first = held("/bin/true");
  auto second = held("/bin/true");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_FALSE(held("/nowhere/at/all"));
}

}  // namespace
}  // namespace noxel_core::trust
