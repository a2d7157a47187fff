#include "util/watch.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::watch {
namespace {

namespace fs = std::filesystem;

// The names a watch told, in order, without repeats in a row ("" for the folder itself).
std::vector<std::string> names_from(Watcher& watcher, int watch) {
  std::vector<std::string> out;
  for (const Change& change : watcher.changes()) {
    EXPECT_FALSE(change.lost);
    // One action can queue several events for a name: writing a new file may tell of it being
    // made, modified and closed, which folds here to one "new.json". Only neighbours fold, so a
    // rename keeps both names in order.
    if (change.watch == watch && (out.empty() || out.back() != change.name)) out.push_back(change.name);
  }
  return out;
}

TEST(KernelWatch, TellsEveryKindOfChangeToAFoldersEntriesAndNothingElse) {
  testkit::TempDir dir;
  fs::create_directories(dir / "watched/inner");
  testkit::write_file(dir / "watched/kept.json", "{}");
  testkit::write_file(dir / "beside.json", "{}");
  auto watcher = kernel();
  ASSERT_TRUE(watcher) << watcher.error();
  auto id = (*watcher)->add(dir / "watched");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ((*watcher)->add(dir / "watched").value(), *id) << "the same folder keeps its id";
  // Files made before the watch began are not told, so the cases start from an empty queue.
  EXPECT_TRUE((*watcher)->changes().empty());

  // The cases run in order on one folder and build on each other: "renamed" needs the file from
  // "made", and "removed" the one from "moved in".
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> told;  // empty: nothing
  } cases[] = {
      {"written", [&] { testkit::write_file(dir / "watched/kept.json", "[]"); }, {"kept.json"}},
      {"made", [&] { testkit::write_file(dir / "watched/new.json", "1"); }, {"new.json"}},
      {"mode", [&] { fs::permissions(dir / "watched/new.json", fs::perms::owner_read); }, {"new.json"}},
      {"times", [&] { ::utimes((dir / "watched/kept.json").c_str(), nullptr); }, {"kept.json"}},
      {"renamed", [&] { fs::rename(dir / "watched/new.json", dir / "watched/moved.json"); }, {"new.json", "moved.json"}},
      {"moved in", [&] { fs::rename(dir / "beside.json", dir / "watched/in.json"); }, {"in.json"}},
      {"removed", [&] { fs::remove(dir / "watched/in.json"); }, {"in.json"}},
      {"a folder made", [&] { fs::create_directory(dir / "watched/sub"); }, {"sub"}},
      {"below an inner folder", [&] { testkit::write_file(dir / "watched/inner/deep.json", "1"); }, {}},
      {"beside the folder", [&] { testkit::write_file(dir / "other.json", "1"); }, {}},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(names_from(**watcher, *id), c.told) << c.what;
  }

  // The folder itself removed: told without a name, and the watch is gone.
  fs::remove_all(dir / "watched");
  // The entries inside are deleted before the folder, so their names come first and only the last
  // one told must be empty.
  const std::vector<std::string> gone = names_from(**watcher, *id);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back(), "");
  (*watcher)->remove(*id);
}

TEST(KernelWatch, RefusesWhatIsNotAFolderOfItsOwn) {
  testkit::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  testkit::write_file(dir / "file", "x");
  auto watcher = kernel();
  ASSERT_TRUE(watcher) << watcher.error();
  struct Case {
    const char* name;
    // IN_DONT_FOLLOW makes the kernel look at the link itself, which is not a folder, hence
    // ENOTDIR although its target is one.
    int error;
  } cases[] = {{"link", ENOTDIR}, {"file", ENOTDIR}, {"missing", ENOENT}};
  for (const Case& c : cases) {
    auto added = (*watcher)->add(dir / c.name);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_NE(added.error().find((dir / c.name).string() + ": "), std::string::npos) << added.error();
  }
}

}  // namespace
}  // namespace noxel_core::watch
