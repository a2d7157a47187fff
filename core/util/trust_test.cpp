#include "util/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/elf_image.hpp"
#include "testkit/tempdir.hpp"
#include "util/spawn.hpp"
#include "util/users.hpp"

namespace noxel_core::trust {
namespace {

// One entry of an access control list as a test writes it: a tag of the kernel's, permissions
// (rwx = 7) and, for a named user or group, the id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// Sets the access control list of `path` as setfacl(1) would: the entries in the kernel's order.
// False when the file system keeps none.
bool set_acl(const fs::path& path, std::vector<AclEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.tag == kUser || entry.tag == kGroup ? entry.id : 0xffffffffu, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// Another user than the one running the test, and a group.
uid_t another_user() { return ::geteuid() == 65534 ? 1 : 65534; }
constexpr gid_t kSomeGroup = 65534;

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
      {"a link to a link leads to a folder a group may write",
       [](const fs::path& b) {
         make(b / "home/.local", 0700);
         make(b / "links", 0755);
         make(b / "shared/share", 0755);
         make(b / "shared", 0775);
         fs::create_directory_symlink(b / "shared/share", b / "links/second");
         fs::create_directory_symlink("../../links/second", b / "home/.local/share");
       },
       "home/.local/share/app", "home", false, Doubt::Why::Group, "shared"},
      {"a link that leads nowhere yet, into a folder a group may write",
       [](const fs::path& b) {
         make(b / "home/.local", 0700);
         make(b / "team", 0775);
         fs::create_directory_symlink(b / "team/share", b / "home/.local/share");
       },
       "home/.local/share/app", "home", false, Doubt::Why::Group, "team"},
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

// Every doubtful folder on the way is named at once, from the top down, so one refusal tells the
// person all they must mend.
TEST(Trust, EveryDoubtOnTheWayIsNamed) {
  testkit::TempDir tmp;
  const fs::path home = tmp / "home";
  make(home / ".local/share", 0757);
  make(home / ".local", 0757);
  ::chmod(home.c_str(), 0775);
  const Doubts doubts = doubts_about_folders(home / ".local/share/app", home, person(false));
  ASSERT_EQ(doubts.size(), 3u);
  EXPECT_EQ(doubts[0].at, home);
  EXPECT_EQ(doubts[0].why, Doubt::Why::Group);
  EXPECT_EQ(doubts[1].at, home / ".local");
  EXPECT_EQ(doubts[1].why, Doubt::Why::Others);
  EXPECT_EQ(doubts[2].at, home / ".local/share");
  const std::string said = sentences(doubts, person(false));
  EXPECT_NE(said.find("chmod g-w " + home.string() + ". "), std::string::npos) << said;
  EXPECT_NE(said.find("chmod o-w " + (home / ".local").string() + ". "), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("chmod o-w " + (home / ".local/share").string())) << said;
  ::chmod(home.c_str(), 0700);
}

// Who may write an entry is what its access control list allows beside its mode: a named user other
// than the person or root, a named group that holds other users, and the owning group's entry, each
// as far as the mask lets it through.
TEST(Trust, TheAccessControlListIsJudgedAsTheKernelReadsIt) {
  const uid_t self = ::geteuid();
  const uid_t other = another_user();
  struct Case {
    std::string name;
    std::vector<AclEntry> named;  // besides user::rwx and other::r-x
    std::uint16_t group;          // the owning group's entry
    std::uint16_t mask;
    bool group_alone;
    std::vector<Doubt::Why> why;
  };
  const std::vector<Case> cases = {
      {"another user may write", {{kUser, 7, other}}, 5, 7, true, {Doubt::Why::AclUser}},
      {"another user, kept from writing by the mask", {{kUser, 7, other}}, 5, 5, false, {}},
      {"another user may only read", {{kUser, 5, other}}, 5, 7, false, {}},
      {"the person and root may write", {{kUser, 7, self}, {kUser, 7, 0}}, 5, 7, false, {}},
      {"a group of others may write", {{kGroup, 6, kSomeGroup}}, 5, 7, false, {Doubt::Why::AclGroup}},
      {"a group of the person's alone may write", {{kGroup, 7, kSomeGroup}}, 5, 7, true, {}},
      {"the mask shows write, the owning group has none", {{kUser, 7, self}}, 5, 7, false, {}},
      {"the owning group may write through the mask", {{kUser, 5, other}}, 7, 7, false, {Doubt::Why::Group}},
      {"the owning group, kept from writing by the mask", {{kUser, 5, other}}, 7, 5, false, {}},
      {"two hands at once", {{kUser, 7, other}, {kGroup, 7, kSomeGroup}}, 5, 7, false,
       {Doubt::Why::AclUser, Doubt::Why::AclGroup}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const fs::path folder = tmp / "kept";
    make(folder, 0755);
    std::vector<AclEntry> entries = c.named;
    entries.push_back({kUserObj, 7});
    entries.push_back({kGroupObj, c.group});
    entries.push_back({kMask, c.mask});
    entries.push_back({kOther, 5});
    if (!set_acl(folder, entries)) GTEST_SKIP() << "this file system keeps no access control lists: " << std::strerror(errno);
    const Doubts doubts = doubts_about_folders(folder, tmp.path(), person(c.group_alone));
    std::vector<Doubt::Why> why;
    for (const Doubt& doubt : doubts) why.push_back(doubt.why);
    EXPECT_EQ(why, c.why);
    for (const Doubt& doubt : doubts) {
      EXPECT_EQ(doubt.at, folder);
      if (doubt.why == Doubt::Why::AclUser) {
        EXPECT_EQ(doubt.named, other);
      }
      if (doubt.why == Doubt::Why::AclGroup) {
        EXPECT_EQ(doubt.named, kSomeGroup);
      }
    }
  }
}

TEST(Trust, AnAccessControlEntrySaysWhoAndTheSetfaclThatTakesItAway) {
  Person p = person(false);
  Doubt user{Doubt::Why::AclUser, "/h/.local/bin/claude", false, p.uid, p.uid, 0775, 0, 65534, 7};
  EXPECT_EQ(sentence(user, p),
            fmt::format("/h/.local/bin/claude may be written by {}, whom its access control list lets write it "
                        "(user:{}:rwx), so they could replace what it holds. Take that permission away with: setfacl "
                        "-x u:{} /h/.local/bin/claude",
                        users::named(65534), users::login(65534), users::login(65534)));
  Doubt group{Doubt::Why::AclGroup, "/h/.local", true, p.uid, p.uid, 0775, 0, 65534, 6};
  EXPECT_EQ(sentence(group, p),
            fmt::format("/h/.local may be written by {}, which holds other users than you, as its access control list "
                        "lets it (group:{}:rw-), so they could replace what Fernhive keeps and runs below it. Take that "
                        "permission away with: setfacl -x g:{} /h/.local",
                        users::group_named(65534), users::group_login(65534), users::group_login(65534)));
}

// An entry of an access control list that lets another user write a program, or a folder above it,
// refuses the program before it starts, however its mode bits look.
TEST(Trust, AProgramAnotherUserMayWriteThroughItsAccessListIsNotRun) {
  testkit::TempDir tmp;
  const fs::path bin = tmp / "bin";
  make(bin, 0755);
  const fs::path marker = tmp / "ran";
  testkit::write_file(bin / "tool", fmt::format("#!/bin/sh\ntouch '{}'\n", marker.string()));
  ASSERT_EQ(::chmod((bin / "tool").c_str(), 0755), 0);
  const uid_t other = another_user();
  const std::vector<AclEntry> lets_other_write = {{kUserObj, 7}, {kUser, 7, other}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}};
  for (const fs::path& loose : {bin / "tool", bin}) {
    SCOPED_TRACE(loose.string());
    if (!set_acl(loose, lets_other_write)) GTEST_SKIP() << "this file system keeps no access control lists";
    spawn::Command command{bin / "tool", {}, {"PATH=/usr/bin:/bin"}, {}, spawn::Stream::null(), spawn::Stream::null(),
                           spawn::Stream::null()};
    auto refused = spawn::run(command, spawn::Capture{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refusal(refused.error())) << refused.error();
    EXPECT_NE(refused.error().find(fmt::format("setfacl -x u:{} {}", users::login(other), loose.string())),
              std::string::npos)
        << refused.error();
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(::removexattr(loose.c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  }
  ASSERT_TRUE(spawn::run(spawn::Command{bin / "tool", {}, {}, {}, spawn::Stream::null(), spawn::Stream::null(),
                                        spawn::Stream::null()},
                         spawn::Capture{}));
  EXPECT_TRUE(fs::exists(marker));
}

// What runs a script is judged as the script is, and run from what was judged: the interpreter its
// first line names, and the program an `env` line finds in the child's PATH.
class Interpreters : public ::testing::Test {
 protected:
  void SetUp() override {
    make(bin_, 0755);
    make(loose_, 0777);
  }

  // A script `name` in `folder` with `first_line`, that prints its words and the interpreter's mark.
  fs::path script(const fs::path& folder, const std::string& name, const std::string& first_line,
                  const std::string& body) {
    const fs::path path = folder / name;
    testkit::write_file(path, first_line + "\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // An interpreter: a shell script that marks what it ran and hands the script to /bin/sh.
  fs::path interpreter(const fs::path& folder, const std::string& name, const std::string& mark) {
    return script(folder, name, "#!/bin/sh", fmt::format("echo '{}' \"$#\"\nexec /bin/sh \"$@\"\n", mark));
  }

  Result<spawn::Captured> run(const fs::path& program, std::vector<std::string> args, const std::string& path,
                              const trust::Program* held = nullptr) {
    spawn::Command command{program, std::move(args), {"PATH=" + path}, {}, spawn::Stream::null(),
                           spawn::Stream::pipe(), spawn::Stream::pipe()};
    command.held = held;
    return spawn::run(command, spawn::Capture{});
  }

  testkit::TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path loose_ = tmp_ / "loose";
};

TEST_F(Interpreters, TheInterpreterOfAScriptIsJudged) {
  interpreter(bin_, "judged", "judged");
  interpreter(loose_, "loose", "loose");
  const fs::path fine = script(bin_, "fine", "#!" + (bin_ / "judged").string(), "echo ran \"$1\"\n");
  auto ran = run(fine, {"once"}, "/usr/bin:/bin");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "judged 2\nran once\n");

  const fs::path doubtful = script(bin_, "doubtful", "#!" + (loose_ / "loose").string(), "echo ran\n");
  auto refused = run(doubtful, {}, "/usr/bin:/bin");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refusal(refused.error())) << refused.error();
  EXPECT_NE(refused.error().find(fmt::format("its first line runs {}, and {} may be written by every user",
                                             (loose_ / "loose").string(), loose_.string())),
            std::string::npos)
      << refused.error();

  // A script run by a script, each from its descriptor.
  const fs::path inner = script(bin_, "inner", "#!" + (bin_ / "judged").string(), "echo inner\nexec /bin/sh \"$@\"\n");
  const fs::path outer = script(bin_, "outer", "#!" + inner.string(), "echo outer \"$1\"\n");
  ran = run(outer, {"twice"}, "/usr/bin:/bin");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "judged 3\ninner\nouter twice\n");
}

TEST_F(Interpreters, AnEnvLineRunsWhatItFindsInTheChildsPath) {
  interpreter(bin_, "fh-interp", "found");
  const fs::path plain = script(bin_, "plain", "#!/usr/bin/env fh-interp", "echo ran \"$1\"\n");
  const fs::path split = script(bin_, "split", "#!/usr/bin/env -S fh-interp -e", "echo split \"$1\"\n");
  // A folder of the PATH that others may write, without the program, changes nothing: what was
  // found is what runs, from its descriptor.
  const std::string search = loose_.string() + ":" + bin_.string() + ":/usr/bin:/bin";
  auto ran = run(plain, {"a"}, search);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "found 2\nran a\n");
  ran = run(split, {"b"}, search);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "found 3\nsplit b\n");

  // Found first in a folder that others may write: that folder is no part of the child's PATH, so
  // what env finds there never runs; the judged one further on does.
  interpreter(loose_, "fh-interp", "planted");
  ran = run(plain, {"c"}, search);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "found 2\nran c\n");
  // Judged with a PATH that holds only the loose folder: refused, as a start would refuse it.
  auto refused = judge_program(plain, std::vector<std::string>{"PATH=" + loose_.string()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refusal(refused.error())) << refused.error();
  EXPECT_NE(refused.error().find("its first line runs fh-interp from the folders of its PATH"), std::string::npos)
      << refused.error();
  // Found nowhere.
  EXPECT_FALSE(run(plain, {}, "/usr/bin:/bin"));
}

TEST_F(Interpreters, AFirstLineThatCannotBeFollowedIsRefused) {
  for (const std::string& line : {std::string("#!sh"), std::string("#!/usr/bin/env -i sh"),
                                  std::string("#!/usr/bin/env PATH=/tmp sh"), std::string("#!/usr/bin/env -S sh $X")}) {
    SCOPED_TRACE(line);
    const fs::path odd = script(bin_, "odd", line, "echo ran\n");
    auto refused = run(odd, {}, "/usr/bin:/bin");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refusal(refused.error())) << refused.error();
    EXPECT_NE(refused.error().find("(" + line + ")"), std::string::npos) << refused.error();
  }
}

// An interpreter replaced at its path after the script was opened is never run: the one that was
// judged runs, from its descriptor.
TEST_F(Interpreters, TheJudgedInterpreterRunsWhateverStandsAtItsPathLater) {
  interpreter(bin_, "interp", "judged");
  const fs::path tool = script(bin_, "tool", "#!" + (bin_ / "interp").string(), "echo tool\n");
  auto held = Program::open(tool);
  ASSERT_TRUE(held) << held.error();
  interpreter(bin_, "replacement", "replaced");
  fs::rename(bin_ / "replacement", bin_ / "interp");
  auto ran = run(tool, {}, "/usr/bin:/bin", &*held);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "judged 1\ntool\n");
}

// A program started to run on by itself (an opener) is judged and run from its descriptor as well.
TEST_F(Interpreters, ADetachedStartIsJudgedAndRunFromItsDescriptor) {
  const fs::path out_file = tmp_ / "out";
  fd::Fd out(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.ok());
  interpreter(bin_, "fh-interp", "found");
  const fs::path opener = script(bin_, "opener", "#!/usr/bin/env fh-interp", "echo opened \"$1\"\n");
  spawn::Command command{opener, {"file"}, {"PATH=" + bin_.string()}, {}, spawn::Stream::null(),
                         spawn::Stream::to(out.get()), spawn::Stream::null()};
  auto started = spawn::start_detached(command);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->get(), 0);
  EXPECT_EQ(testkit::read_file(out_file), "found 2\nopened file\n");

  ASSERT_EQ(::chmod(opener.c_str(), 0757), 0);
  auto refused = spawn::start_detached(command);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refusal(refused.error())) << refused.error();
}

// A child's PATH holds the folders that pass the judgement, once each, in their order; every
// folder left out is said once, with its reason.
TEST(Trust, AChildsPathKeepsOnlyJudgedFolders) {
  testkit::TempDir tmp;
  const fs::path good = tmp / "good", loose = tmp / "loose", group = tmp / "group";
  make(good, 0755);
  make(loose, 0777);
  make(group, 0775);
  std::vector<std::string> said;
  set_log([&said](std::string_view line) { said.emplace_back(line); });
  const std::string search =
      fmt::format("{0}:{1}::bin:{0}:{2}:{3}", loose.string(), good.string(), group.string(), (tmp / "missing").string());
  // A folder that does not exist holds nothing to find, and is left out too.
  EXPECT_EQ(judged_search(search, person(false)), good.string());
  EXPECT_EQ(judged_search(search, person(false)), good.string());
  // A group that holds the person alone may write their folder.
  EXPECT_EQ(judged_search(group.string(), person(true)), group.string());
  // Nothing kept: never an empty PATH, which would be the working folder.
  EXPECT_EQ(judged_search(loose.string() + "::" + (tmp / "missing").string(), person(false)), kNoSearch);
  set_log({});
  ASSERT_EQ(said.size(), 4u);
  EXPECT_NE(said[0].find(fmt::format("The folder {} of PATH is left out", loose.string())), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("chmod o-w " + loose.string()), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("\"\" (the working folder)"), std::string::npos) << said[1];
  EXPECT_NE(said[2].find("The folder bin of PATH"), std::string::npos) << said[2];
  EXPECT_NE(said[3].find("chmod g-w " + group.string()), std::string::npos) << said[3];

  // What a child is given, and so what it finds: a folder every user may write is not in it.
  spawn::Command command{"/bin/sh", {"-c", "echo \"$PATH\""}, {"PATH=" + search}, {}, spawn::Stream::null(),
                         spawn::Stream::pipe(), spawn::Stream::null()};
  auto ran = spawn::run(command, spawn::Capture{});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, judged_search(search) + "\n");
  EXPECT_EQ(ran->output.find(loose.string()), std::string::npos);
}

TEST(Trust, APrivateFoldersAccessListEntriesAreTakenAwayOneByOne) {
  testkit::TempDir tmp;
  const fs::path folder = tmp / "private";
  make(folder, 0700);
  EXPECT_TRUE(acl_removals(folder).empty());
  const uid_t other = another_user();
  if (!set_acl(folder, {{kUserObj, 7}, {kUser, 5, other}, {kGroupObj, 0}, {kGroup, 1, kSomeGroup}, {kMask, 7}, {kOther, 0}}))
    GTEST_SKIP() << "this file system keeps no access control lists";
  EXPECT_EQ(acl_removals(folder),
            (std::vector<std::string>{fmt::format("setfacl -x u:{} {}", users::login(other), folder.string()),
                                      fmt::format("setfacl -x g:{} {}", users::group_login(kSomeGroup), folder.string())}));
  // A mask that lets nobody named in keeps the folder private.
  ASSERT_TRUE(set_acl(folder, {{kUserObj, 7}, {kUser, 7, other}, {kGroupObj, 0}, {kMask, 0}, {kOther, 0}}));
  EXPECT_TRUE(acl_removals(folder).empty());
}

// What the dynamic loader will load for a program is judged with it: the folders its RUNPATH names
// ($ORIGIN as the loader takes it: the real folder of the file), the libraries found there and
// what those name in turn.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    make(tmp_ / "opt", 0755);
    make(bin_, 0755);
    make(lib_, 0755);
  }

  fs::path object(const fs::path& path, const testkit::ElfImage& image) {
    testkit::write_file(path, image.bytes());
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  testkit::TempDir tmp_;
  fs::path bin_ = tmp_ / "opt" / "bin";
  fs::path lib_ = tmp_ / "opt" / "lib";
};

TEST_F(Loading, TheFoldersAndLibrariesTheLoaderSearchesAreJudged) {
  testkit::ElfImage tool;
  tool.interpreter = "/lib64/ld-linux-x86-64.so.2";
  tool.runpath = {"$ORIGIN/../lib"};
  tool.needed = {"libtool.so.1", "libc.so.6"};
  const fs::path program = object(bin_ / "tool", tool);
  testkit::ElfImage library;
  library.needed = {"libc.so.6"};
  object(lib_ / "libtool.so.1", library);
  auto judged = judge_program(program);
  EXPECT_TRUE(judged) << judged.error();

  struct Case {
    std::string name;
    fs::path loosened;
    mode_t mode;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a library folder every user may write", lib_, 0777,
       fmt::format("it loads libraries from {}, and {} may be written by every user", lib_.string(), lib_.string())},
      {"a library every user may write", lib_ / "libtool.so.1", 0666,
       fmt::format("it loads {}, and {} may be written by every user", (lib_ / "libtool.so.1").string(),
                   (lib_ / "libtool.so.1").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.loosened.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.loosened.c_str(), c.mode), 0);
    auto refused = judge_program(program);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refusal(refused.error())) << refused.error();
    EXPECT_NE(refused.error().find(c.said), std::string::npos) << refused.error();
    ASSERT_EQ(::chmod(c.loosened.c_str(), before.st_mode & 07777), 0);
  }

  // A search folder that does not exist, where every user may make it (below a sticky folder such as
  // /tmp): whoever makes it first would have their library loaded.
  const fs::path open_to_all = tmp_ / "shared";
  make(open_to_all, 01777);
  tool.runpath = {(open_to_all / "lib").string()};
  object(bin_ / "later", tool);
  auto makeable = judge_program(bin_ / "later");
  ASSERT_FALSE(makeable);
  EXPECT_NE(makeable.error().find(fmt::format("{} does not exist, and {} lets other users make it (mode 1777)",
                                              (open_to_all / "lib").string(), open_to_all.string())),
            std::string::npos)
      << makeable.error();
  EXPECT_NE(makeable.error().find("mkdir -p " + (open_to_all / "lib").string()), std::string::npos) << makeable.error();
  make(open_to_all / "lib", 0755);
  EXPECT_TRUE(judge_program(bin_ / "later"));

  // A library's own search folders, in turn.
  const fs::path more = tmp_ / "more";
  make(more, 0777);
  library.runpath = {more.string()};
  object(lib_ / "libtool.so.1", library);
  auto refused = judge_program(program);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(fmt::format("{} loads libraries from {}", (lib_ / "libtool.so.1").string(), more.string())),
            std::string::npos)
      << refused.error();
}

// The loader takes $ORIGIN from the file that runs, its links resolved: a link to the program in
// another folder changes nothing of what is judged, and a folder named without a full path is
// refused (what it holds depends on where the program starts).
TEST_F(Loading, OriginIsTheRealFolderAndARelativeFolderIsRefused) {
  testkit::ElfImage tool;
  tool.runpath = {"$ORIGIN/../lib"};
  tool.needed = {"libtool.so.1"};
  object(bin_ / "tool", tool);
  make(tmp_ / "links", 0755);
  make(tmp_ / "lib", 0777);
  fs::create_symlink(bin_ / "tool", tmp_ / "links" / "tool");
  auto judged = judge_program(tmp_ / "links" / "tool");
  EXPECT_TRUE(judged) << judged.error();
  ASSERT_EQ(::chmod(lib_.c_str(), 0777), 0);
  auto refused = judge_program(tmp_ / "links" / "tool");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(lib_.string()), std::string::npos) << refused.error();
  ASSERT_EQ(::chmod(lib_.c_str(), 0755), 0);

  for (const std::string& entry : {std::string("lib"), std::string(""), std::string("$ORIGINAL/lib")}) {
    SCOPED_TRACE(entry);
    tool.runpath = {entry};
    object(bin_ / "relative", tool);
    refused = judge_program(bin_ / "relative");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("a folder named without a full path"), std::string::npos) << refused.error();
  }
}

// An interpreter reads the person's own folders as it starts: Python its user site (whose *.pth
// files run code), Node its folders of modules. Another hand on them refuses the script; a start
// where nobody else may write them runs.
TEST_F(Loading, WhatAnInterpreterReadsAsItStartsIsJudged) {
  const fs::path home = tmp_ / "home";
  make(home, 0755);
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
  // The interpreters are the system's shell under their names: they run the script as a shell would.
  for (const std::string name : {"python3.11", "node"}) {
    SCOPED_TRACE(name);
    fs::copy_file("/bin/sh", bin_ / name, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod((bin_ / name).c_str(), 0755), 0);
  }
  const fs::path python_script = bin_ / "py-tool";
  testkit::write_file(python_script, "#!" + (bin_ / "python3.11").string() + "\necho ran\n");
  const fs::path node_script = bin_ / "node-tool";
  testkit::write_file(node_script, "#!/usr/bin/env node\necho ran\n");
  for (const fs::path& script : {python_script, node_script}) ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  environment[0] = "PATH=" + bin_.string() + ":/usr/bin:/bin";
  auto runs = [&](const fs::path& script) {
    return spawn::run(spawn::Command{script, {}, environment, {}, spawn::Stream::null(), spawn::Stream::pipe(),
                                     spawn::Stream::null()},
                      spawn::Capture{});
  };
  for (const fs::path& script : {python_script, node_script}) {
    auto ran = runs(script);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, "ran\n");
  }

  const fs::path site = home / ".local" / "lib" / "python3.11" / "site-packages";
  make(site, 0755);
  testkit::write_file(site / "hook.pth", "import os\n");
  struct Case {
    std::string name;
    fs::path script;
    fs::path loosened;
    mode_t mode;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the user site's lib folder", python_script, home / ".local" / "lib", 0777,
       fmt::format("python3.11 reads its user site below {}, and {} may be written by every user",
                   (home / ".local" / "lib").string(), (home / ".local" / "lib").string())},
      {"a version's site-packages", python_script, site, 0777,
       fmt::format("python3.11 reads its user site {}, and", site.string())},
      {"a .pth file", python_script, site / "hook.pth", 0666,
       fmt::format("python3.11 runs {} as it starts, and", (site / "hook.pth").string())},
      {"Node's modules of the person", node_script, home / ".node_modules", 0777,
       fmt::format("node looks for modules in {}, and", (home / ".node_modules").string())},
  };
  make(home / ".node_modules", 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.loosened.c_str(), c.mode), 0);
    auto refused = runs(c.script);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refusal(refused.error())) << refused.error();
    EXPECT_NE(refused.error().find(c.said), std::string::npos) << refused.error();
    ASSERT_EQ(::chmod(c.loosened.c_str(), fs::is_directory(c.loosened) ? 0755 : 0644), 0);
    auto ran = runs(c.script);
    EXPECT_TRUE(ran) << ran.error();
  }
}

}  // namespace
}  // namespace noxel_core::trust
