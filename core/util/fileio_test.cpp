#include "util/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::fileio {
namespace {

namespace fs = std::filesystem;

// A file whose size is `size` without a byte of it stored: reading it whole would take that much
// memory.
void sparse(const fs::path& path, off_t size) {
  const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::ftruncate(made, size), 0);
  ::close(made);
}

// Every kind of thing that may stand where a file of the program is read, each read with a cap of
// 16 bytes, refusing and following links: what comes back, at once.
TEST(BoundedRead, TableOfWhatStandsAtTheName) {
  testkit::TempDir dir;
  const fs::path at = dir / "state.json";
  constexpr std::size_t kCap = 16;
  struct Case {
    const char* what;
    std::function<void()> plant;  // makes what stands at `at`
    std::string refused;          // the answer with links refused: the bytes, or the failure
    std::string followed;         // the same with links followed
  };
  const std::string path = at.string();
  const std::string too_large = path + " is larger than 16 bytes and was not read";
  const std::string not_regular = path + " is not a regular file and was not read";
  const std::string linked = path + " is a symbolic link and was not read";
  const std::vector<Case> cases = {
      {"a regular file", [&] { testkit::write_file(at, "{\"theme\":\"dark\"}"); }, "{\"theme\":\"dark\"}",
       "{\"theme\":\"dark\"}"},
      {"exactly at the cap", [&] { testkit::write_file(at, std::string(kCap, 'x')); }, std::string(kCap, 'x'),
       std::string(kCap, 'x')},
      {"an empty file", [&] { testkit::write_file(at, ""); }, "", ""},
      {"one byte past the cap", [&] { testkit::write_file(at, std::string(kCap + 1, 'x')); }, too_large, too_large},
      {"a sparse file of a gibibyte", [&] { sparse(at, off_t{1} << 30); }, too_large, too_large},
      {"a link to a regular file",
       [&] {
         testkit::write_file(dir / "elsewhere", "outside");
         fs::create_symlink(dir / "elsewhere", at);
       },
       linked, "outside"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", at); }, linked, not_regular},
      {"a link to a folder", [&] { fs::create_symlink(dir.path(), at); }, linked, not_regular},
      {"a link to a file too large",
       [&] {
         sparse(dir / "large", 1 << 20);
         fs::create_symlink(dir / "large", at);
       },
       linked, too_large},
      {"a FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, not_regular, not_regular},
      {"a link to a FIFO with no writer",
       [&] {
         ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir / "pipe", at);
       },
       linked, not_regular},
      {"a folder", [&] { fs::create_directory(at); }, not_regular, not_regular},
      {"nothing", [] {}, "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {"a dangling link", [&] { fs::create_symlink(dir / "missing", at); }, linked,
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    c.plant();
    for (const Links links : {Links::Refuse, Links::Follow}) {
      const std::string& expected = links == Links::Refuse ? c.refused : c.followed;
      auto read = read_file(at, {kCap, links});
      EXPECT_EQ(read ? *read : read.error(), expected) << (links == Links::Refuse ? "refused" : "followed");
    }
  }
}

// A device is never opened, whether named itself or reached through a link the caller follows.
TEST(BoundedRead, ADeviceIsRefusedUnopened) {
  for (const char* device : {"/dev/zero", "/dev/null", "/dev/tty"}) {
    if (!fs::exists(device)) continue;
    auto read = read_file(device, {1u << 20, Links::Follow});
    ASSERT_FALSE(read) << device;
    EXPECT_EQ(read.error(), std::string(device) + " is not a regular file and was not read");
  }
}

TEST(BoundedRead, AMissingFileIsNothingOnlyWhereThatIsAsked) {
  testkit::TempDir dir;
  const fs::path at = dir / "notes.json";
  auto none = read_file_if_exists(at, {kSettingsBytes});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  testkit::write_file(at, "[]");
  EXPECT_EQ(read_file_if_exists(at, {kSettingsBytes}).value_or(std::nullopt), std::optional<std::string>("[]"));
  // What stands in the way of a read is told, never taken for nothing.
  fs::remove(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  EXPECT_EQ(read_file_if_exists(at, {kSettingsBytes}).error(), at.string() + " is not a regular file and was not read");
  fs::remove(at);
  fs::create_symlink(dir / "missing", at);
  EXPECT_EQ(read_file_if_exists(at, {kSettingsBytes}).error(), at.string() + " is a symbolic link and was not read");
}

// The sentences of a failure told under a name of the caller's, and which failures name the file.
TEST(BoundedRead, FailuresAreToldUnderTheCallersName) {
  testkit::TempDir dir;
  testkit::write_file(dir / "big", std::string(9, 'x'));
  fs::create_symlink(dir / "big", dir / "link");
  const Bound bound{8};
  struct Case {
    fs::path at;
    Bound bound;
    bool refused;
    std::string told;
  } cases[] = {
      {dir / "big", bound, true, "chat.json is larger than 8 bytes and was not read"},
      {dir / "link", bound, true, "chat.json is a symbolic link and was not read"},
      {dir / "link", {8, Links::Follow}, true, "chat.json is larger than 8 bytes and was not read"},
      {dir.path(), bound, true, "chat.json is not a regular file and was not read"},
      {dir / "missing", bound, false, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto read = fileio::read(c.at, c.bound);
    ASSERT_FALSE(read) << c.at;
    EXPECT_EQ(refused(read.error(), c.bound), c.refused) << c.at;
    EXPECT_EQ(told("chat.json", read.error(), c.bound), c.told) << c.at;
  }
}

}  // namespace
}  // namespace noxel_core::fileio
