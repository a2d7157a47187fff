/*
 * Checks how the switch is read from hand-written files, how it is stored, and what survives a
 * write that fails. Each test works in temporary folders of its own, so no setting carries over
 * from one test to another.
 */
#include "code/running_code.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "testkit/tempdir.hpp"

namespace noxel_core::running_code {
namespace {

TEST(RunningCode, AnythingButABooleanReadsAsOff) {
  const std::optional<std::string> contents[] = {
      std::nullopt, "", "not json", "[]", "{\"allowed\":\"yes\"}", "{\"allowed\":1}", "{\"other\":true}",
      "{\"allowed\":false}", "[{\"allowed\":true}]",
  };
  for (const auto& content : contents) {
    testkit::TempDir dir;
    // The nullopt case writes nothing, so it tests a missing file, which is distinct from the
    // empty file of the "" case.
    if (content) testkit::write_file(dir / "running-code.json", *content);
    EXPECT_FALSE(allowed(dir.path())) << content.value_or("(no file)");
  }
  testkit::TempDir dir;
  // Extra spaces, a further key and a final line feed are all accepted; the compact form matters
  // for writing alone.
  testkit::write_file(dir / "running-code.json", "{ \"allowed\" : true, \"note\": 1 }\n");
  EXPECT_TRUE(allowed(dir.path()));
}

TEST(RunningCode, SetWritesCompactAndReplaces) {
  testkit::TempDir dir;
  ASSERT_TRUE(set(dir.path(), true));
  EXPECT_EQ(testkit::read_file(dir / "running-code.json"), "{\"allowed\":true}");
  EXPECT_TRUE(allowed(dir.path()));
  ASSERT_TRUE(set(dir.path(), false));
  EXPECT_EQ(testkit::read_file(dir / "running-code.json"), "{\"allowed\":false}");
  EXPECT_FALSE(allowed(dir.path()));
  // Only the setting itself is left in the folder.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "running-code.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(RunningCode, FailedWriteKeepsTheEarlierSetting) {
  testkit::TempDir dir;
  auto missing = set(dir / "no-such-folder", true);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  ASSERT_TRUE(set(dir.path(), true));
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = set(dir.path(), false);
  // Write permission comes back before the checks, because a failing ASSERT leaves the test at
  // once and the temporary folder still has to be removable.
  fs::permissions(dir.path(), fs::perms::owner_all);
  // Root ignores permission bits, so the refusal can be expected for other users only.
  if (::geteuid() != 0) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(allowed(dir.path()));
  }
}

}  // namespace
}  // namespace noxel_core::running_code
