#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"
#include "util/folder.hpp"

namespace noxel_core::fd {
namespace {

namespace fs = std::filesystem;

TEST(Fd, WritesAndReadsBackAcrossChunks) {
  testkit::TempDir dir;
  fs::path file = dir.path() / "f";
  std::string bytes(200000, 'x');
  bytes[123457] = 'y';
  {
    auto out = open_nofollow(file, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(write_all(out->get(), bytes));
    ASSERT_TRUE(sync(out->get()));
    ASSERT_TRUE(out->close());
  }
  auto in = open_nofollow(file, O_RDONLY);
  ASSERT_TRUE(in);
  auto back = read_all(in->get());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

TEST(Fd, ReadLimitStopsPastTheLimit) {
  testkit::TempDir dir;
  fs::path file = dir.path() / "f";
  {
    auto out = open_nofollow(file, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write_all(out->get(), std::string(100, 'a')));
  }
  struct Case {
    std::size_t limit;
    bool fits;
  };
  for (Case c : {Case{100, true}, Case{99, false}, Case{0, false}}) {
    auto in = open_nofollow(file, O_RDONLY);
    ASSERT_TRUE(in);
    auto r = read_all_text(in->get(), ReadLimit{c.limit});
    EXPECT_EQ(r.has_value(), c.fits) << c.limit;
    if (!c.fits) {
      EXPECT_EQ(r.error(), "file is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// Positioned reads give the bytes from the offset up to the file's end, into a fresh string or the
// caller's room; a descriptor that cannot be read is an error, not an empty read.
TEST(Fd, ReadAtGivesTheBytesFromTheOffsetOrTheError) {
  testkit::TempDir dir;
  fs::path file = dir.path() / "f";
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>('a' + i % 26);
  {
    auto out = open_nofollow(file, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write_all(out->get(), bytes));
  }
  auto in = open_nofollow(file, O_RDONLY);
  ASSERT_TRUE(in);
  struct Case {
    std::size_t most;
    off_t at;
    std::size_t got;
  };
  for (Case c : {Case{0, 0, 0}, Case{10, 0, 10}, Case{40, 70, 30}, Case{1000, 1, 99}, Case{10, 100, 0},
                 Case{10, 500, 0}}) {
    auto whole = read_at(in->get(), c.most, c.at);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, bytes.substr(static_cast<std::size_t>(c.at) < bytes.size() ? c.at : bytes.size(), c.got))
        << c.most << " at " << c.at;
    std::string room(c.most + 1, '#');
    auto into = read_into(in->get(), room.data(), c.most, c.at);
    ASSERT_TRUE(into) << into.error();
    EXPECT_EQ(*into, c.got) << c.most << " at " << c.at;
    EXPECT_EQ(room.substr(0, c.got), whole->substr(0, c.got));
    EXPECT_EQ(room[c.most], '#');  // nothing written past the room
  }

  auto write_only = open_nofollow(file, O_WRONLY);
  ASSERT_TRUE(write_only);
  char room[8];
  for (int descriptor : {write_only->get(), -1}) {
    auto whole = read_at(descriptor, sizeof room, 0);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "Bad file descriptor (os error 9)");
    auto into = read_into(descriptor, room, sizeof room, 0);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error(), whole.error());
  }
}

// Blocking is switched on and off alone: a reader of an empty pipe made non-blocking is told to try
// again instead of waiting, and the descriptor's other status flags stay as they were.
TEST(Fd, SetBlockingChangesOnlyWhetherTheDescriptorWaits) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]), write_end(ends[1]);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_APPEND), 0);

  ASSERT_TRUE(set_blocking(read_end.get(), false));
  char room[4];
  auto waiting = read_some(read_end.get(), room, sizeof room);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(set_blocking(read_end.get(), false));  // already so

  for (bool blocking : {false, true}) {
    ASSERT_TRUE(set_blocking(write_end.get(), blocking));
    const int flags = ::fcntl(write_end.get(), F_GETFL);
    EXPECT_EQ((flags & O_NONBLOCK) == 0, blocking);
    EXPECT_NE(flags & O_APPEND, 0);
  }
  ASSERT_TRUE(set_blocking(read_end.get(), true));
  ASSERT_TRUE(write_all(write_end.get(), "ab"));
  auto got = read_some(read_end.get(), room, sizeof room);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 2u);

  auto bad = set_blocking(-1, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(Fd, OpensRefuseLinksAtTheLastComponent) {
  testkit::TempDir dir;
  fs::path target = dir.path() / "target";
  fs::create_directory(dir.path() / "folder");
  ASSERT_TRUE(open_nofollow(target, O_WRONLY | O_CREAT | O_EXCL));
  fs::create_symlink(target, dir.path() / "link");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");

  auto file = open_nofollow(dir.path() / "link", O_RDONLY);
  ASSERT_FALSE(file);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(file.error().find("(os error 40)"), std::string::npos) << file.error();

  auto linked_folder = open_dir(dir.path() / "folder-link");
  ASSERT_FALSE(linked_folder);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(linked_folder.error().find("(os error 40)"), std::string::npos) << linked_folder.error();
  // A file where a folder is expected stays "not a directory".
  auto file_as_folder = open_dir(target);
  ASSERT_FALSE(file_as_folder);
  EXPECT_EQ(errno, ENOTDIR);
  auto folder = open_dir(dir.path() / "folder");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(open_at_nofollow(folder->get(), "../link", O_RDONLY));
  EXPECT_TRUE(open_at_nofollow(folder->get(), "new", O_WRONLY | O_CREAT | O_EXCL));
  EXPECT_TRUE(fs::exists(dir.path() / "folder" / "new"));
}

TEST(Fd, MovedHandleClosesOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(b.close());
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(Fd, ReadRegularTakesOnlyAPlainFileWithinTheLimit) {
  testkit::TempDir dir;
  const fs::path plain = dir.path() / "plain";
  {
    auto out = open_nofollow(plain, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write_all(out->get(), "twelve bytes"));
  }
  fs::create_symlink(plain, dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // no writer: a blocking read would hang

  struct Case {
    const char* name;
    std::size_t limit;
    bool read;
    ReadError kind;
    int error;
  } cases[] = {
      {"plain", 12, true, {}, 0},
      {"plain", 11, false, ReadError::TooLarge, 0},
      {"link", 100, false, ReadError::System, ELOOP},
      {"folder", 100, false, ReadError::NotRegular, 0},
      {"fifo", 100, false, ReadError::NotRegular, 0},
      {"missing", 100, false, ReadError::System, ENOENT},
  };
  auto folder = open_dir(dir.path());
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    for (auto r : {read_regular(dir.path() / c.name, ReadLimit{c.limit}),
                   read_regular(folder->get(), c.name, ReadLimit{c.limit})}) {
      ASSERT_EQ(r.has_value(), c.read) << c.name;
      if (c.read) {
        EXPECT_EQ(*r, "twelve bytes");
        continue;
      }
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
      EXPECT_EQ(r.error().error, c.error) << c.name;
      if (c.error != 0) {
        EXPECT_NE(r.error().message.find("(os error " + std::to_string(c.error) + ")"), std::string::npos) << c.name;
      }
    }
  }
}

// The names of the entries of a watched folder that were opened for real, in order, up to and
// including the first open of `last`: an O_PATH open is not told (on kernels from 6.5 on).
std::vector<std::string> opened_until(int watch, const std::string& last) {
  std::vector<std::string> names;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) {
      ADD_FAILURE() << "the watch ended before " << last << " was opened";
      return names;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_OPEN) == 0 || event->len == 0) continue;
      names.emplace_back(event->name);
      if (names.back() == last) return names;
    }
  }
}

void open_and_close(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0) << path;
  ::close(raw);
}

// A FIFO, a device or anything but a regular file is refused without ever being opened: an open of
// a FIFO waits for a writer or, without waiting, makes it a reader; an open of a device acts on the
// device. The folder is watched, and each door's look is followed by an open of a plain file, which
// the watch tells after anything opened before it.
TEST(Fd, ReadRegularNeverOpensWhatIsNotAPlainFile) {
  testkit::TempDir dir;
  testkit::write_file(dir / "plain", "plain");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<std::string> others = {"fifo"};
  // A device of this test's own, so that no other program's opens are told; where devices cannot
  // be made (no right to, or a file system mounted nodev), the FIFO stands alone.
  if (::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    others.emplace_back("device");
  else
    std::cout << "no device node could be made here: " << std::strerror(errno) << "\n";

  const fs::path sentinel = dir / "sentinel";
  testkit::write_file(sentinel, "");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
  // Kernels before 6.5 tell O_PATH opens too: the proof cannot be made there.
  {
    const int look = ::open((dir / "plain").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(look, 0);
    ::close(look);
    open_and_close(sentinel);
    if (opened_until(watch, "sentinel") != std::vector<std::string>{"sentinel"}) {
      ::close(watch);
      GTEST_SKIP() << "this kernel tells O_PATH opens to a watch";
    }
  }

  auto folder = folder::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  using Door = std::function<std::expected<std::string, ReadFailure>(const std::string&)>;
  const std::vector<std::pair<std::string, Door>> doors = {
      {"read_regular by path", [&](const std::string& name) { return read_regular(dir / name); }},
      {"read_regular in a folder", [&](const std::string& name) { return read_regular(folder->get(), name); }},
      {"Folder::read", [&](const std::string& name) { return folder->read(name); }},
      {"Folder::open_regular",
       [&](const std::string& name) -> std::expected<std::string, ReadFailure> {
         auto opened = folder->open_regular(name);
         if (!opened) return std::unexpected(opened.error());
         return read_all(opened->first.get());
       }},
  };
  for (const auto& [door_name, door] : doors) {
    SCOPED_TRACE(door_name);
    for (const std::string& name : others) {
      auto r = door(name);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().kind, ReadError::NotRegular) << name;
    }
    EXPECT_EQ(door("plain").value_or("?"), "plain");
    open_and_close(sentinel);
    EXPECT_EQ(opened_until(watch, "sentinel"), (std::vector<std::string>{"plain", "sentinel"}));
  }
  ::close(watch);
}

// The file looked at is opened again through its descriptor (/proc/self/fd), which a program that
// cannot be dumped may do as well: the kernel lets a process reach its own descriptors.
TEST(Fd, ReadRegularWorksWhereTheProcessCannotBeDumped) {
  testkit::TempDir dir;
  testkit::write_file(dir / "plain", "plain");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(2);
    ::_exit(read_regular(dir / "plain").value_or("") == "plain" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Fd, StatusExecuteAndRemoveSpeakForThePathTheyAreGiven) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "tool";
  const fs::path link = dir.path() / "link";
  ASSERT_TRUE(open_nofollow(file, O_WRONLY | O_CREAT | O_EXCL, 0700));
  fs::create_symlink(file, link);

  auto through = fd::status(link);  // a link is followed to what it names
  ASSERT_TRUE(through) << through.error();
  EXPECT_TRUE(S_ISREG(through->st_mode));
  EXPECT_TRUE(may_execute(link));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  if (::geteuid() != 0) {
    EXPECT_FALSE(may_execute(file));
  }

  ASSERT_TRUE(remove_file(link));  // the link goes, never what it points to
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  auto again = remove_file(link);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fd::status(link));
}

}  // namespace
}  // namespace noxel_core::fd
