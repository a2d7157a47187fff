#include "util/held_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/record_locks.hpp"
#include "testkit/tempdir.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"

namespace noxel_core::held_files {
namespace {

namespace fs = std::filesystem;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A file of the test's own that it holds a record lock on, as a database connection would, named
// held while the test runs.
class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir() / "sub");
    testkit::write_file(file(), "the journal's bytes");
    ASSERT_EQ(::link(file().c_str(), (dir() / "other-name").c_str()), 0);
    locker_ = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(locker_, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(locker_, F_SETLK, &lock), 0);
    ASSERT_EQ(testkit::locked_to_others(file(), 0, 1), true);
    hold(status_of(file()));
    holding_ = true;
  }
  void TearDown() override {
    if (holding_) let_go(status_of(file()));
    if (locker_ >= 0) ::close(locker_);
  }

  fs::path dir() const { return tmp_.path(); }
  fs::path file() const { return tmp_.path() / "sub" / "held.db"; }

  testkit::TempDir tmp_;
  int locker_ = -1;
  bool holding_ = false;
};

// Every door of util that opens a file by name: the sentence it refused with, or nothing when it
// opened the file.
using Door = std::function<std::optional<std::string>()>;

template <typename T>
std::optional<std::string> refusal_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_F(HeldFile, NoDoorOpensAHeldFileNorDropsItsLocks) {
  const fs::path file = this->file();
  const fs::path dir = this->dir();
  auto top = folder::Folder::open(dir);
  ASSERT_TRUE(top) << top.error();
  const std::vector<std::pair<std::string, Door>> doors = {
      {"open_nofollow", [&] { return refusal_of(fd::open_nofollow(file, O_RDONLY)); }},
      {"open_nofollow to empty it", [&] { return refusal_of(fd::open_nofollow(file, O_WRONLY | O_TRUNC)); }},
      {"open_at_nofollow", [&] { return refusal_of(fd::open_at_nofollow(top->get(), "sub/held.db", O_RDWR)); }},
      {"Folder::open_file", [&] { return refusal_of(top->open_file("sub/held.db", O_RDONLY)); }},
      {"Folder::open_file to empty it",
       [&] { return refusal_of(top->open_file("sub/held.db", O_WRONLY | O_TRUNC)); }},
      {"a hard link through Folder::open_file", [&] { return refusal_of(top->open_file("other-name", O_RDONLY)); }},
      {"fileio::read_file", [&] { return refusal_of(fileio::read_file(file)); }},
      {"fileio::read_file_if_exists", [&] { return refusal_of(fileio::read_file_if_exists(file)); }},
      {"fd::read_regular",
       [&] {
         auto r = fd::read_regular(file);
         EXPECT_TRUE(!r && r.error().kind == fd::ReadError::Held);
         return r ? std::nullopt : std::optional<std::string>(r.error().message);
       }},
      {"Folder::read of a hard link",
       [&] {
         auto r = top->read("other-name");
         EXPECT_TRUE(!r && r.error().kind == fd::ReadError::Held);
         return r ? std::nullopt : std::optional<std::string>(r.error().message);
       }},
  };
  for (const auto& [name, door] : doors) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(door(), refusal());
    EXPECT_EQ(testkit::locked_to_others(file, 0, 1), true);
  }
  EXPECT_EQ(testkit::read_file(file), "the journal's bytes");

  // The descriptors the doors opened were kept open, not closed: once the file is let go they are
  // closed, and with them goes this process's lock (as it goes when a connection closes).
  let_go(status_of(file));
  holding_ = false;
  EXPECT_EQ(testkit::locked_to_others(file, 0, 1), false);
  EXPECT_TRUE(fd::read_regular(file));
}

TEST_F(HeldFile, OtherFilesOpenAsBeforeWhileOneIsHeld) {
  testkit::write_file(dir() / "plain.txt", "some bytes");
  auto emptied = fd::open_nofollow(dir() / "plain.txt", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(emptied) << emptied.error();
  EXPECT_EQ(testkit::read_file(dir() / "plain.txt"), "");
  auto made = fd::open_nofollow(dir() / "new.txt", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(fd::write_all(made->get(), "new"));
  EXPECT_EQ(fileio::read_file(dir() / "new.txt").value_or("?"), "new");
  // A folder and an O_PATH look are never refused: neither can drop a record lock.
  EXPECT_TRUE(fd::open_dir(dir() / "sub"));
  EXPECT_TRUE(fd::open_nofollow(file(), O_PATH));
  EXPECT_EQ(testkit::locked_to_others(file(), 0, 1), true);
}

}  // namespace
}  // namespace noxel_core::held_files
