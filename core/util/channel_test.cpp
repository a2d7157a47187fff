#include "util/channel.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "testkit/tempdir.hpp"

namespace noxel_core::channel {
namespace {

// Only a file sealed against writing and shrinking, and holding bytes, is mapped: its bytes are
// the file's. Any other file gives nothing and is read as usual.
TEST(Channel, OnlyASealedFileIsMappedWhereItLies) {
  const std::string bytes = std::string(100'000, 'a') + "end";
  auto sealed = memory_file("sealed");
  ASSERT_TRUE(sealed && fd::write_all(sealed->get(), bytes) && seal(sealed->get()));
  auto mapped = map_sealed(sealed->get());
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes(), bytes);
  Mapped moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes(), bytes);
  EXPECT_TRUE(mapped->bytes().empty());
  moved.reset();
  EXPECT_TRUE(moved.bytes().empty());

  auto open = memory_file("open");
  ASSERT_TRUE(open && fd::write_all(open->get(), bytes));
  EXPECT_FALSE(map_sealed(open->get()));

  auto empty = memory_file("empty");
  ASSERT_TRUE(empty && seal(empty->get()));
  EXPECT_FALSE(map_sealed(empty->get()));

  testkit::TempDir dir;
  const auto path = dir.path() / "plain";
  auto plain = fd::open_nofollow(path, O_RDWR | O_CREAT | O_EXCL);
  ASSERT_TRUE(plain && fd::write_all(plain->get(), bytes));
  EXPECT_FALSE(map_sealed(plain->get()));
}

// A helper takes a sealed file where it lies and reads any other whole, from its start wherever
// the descriptor's place is; what it took is let go on request.
TEST(Channel, TakeMapsASealedFileAndReadsAnyOtherWhole) {
  const std::string bytes = std::string(100'000, 'b') + "end";
  auto sealed = sealed_file("sealed", bytes);
  auto open = memory_file("open");
  ASSERT_TRUE(sealed && open && fd::write_all(open->get(), bytes));
  auto empty = memory_file("empty");
  ASSERT_TRUE(empty);
  struct Case {
    const char* name;
    int file;
    std::string want;
  } cases[] = {{"sealed", sealed->get(), bytes}, {"open", open->get(), bytes}, {"empty", empty->get(), ""}};
  for (const Case& c : cases) {
    auto taken = take(c.file);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error();
    EXPECT_EQ(taken->bytes(), c.want) << c.name;
    taken->release();
    EXPECT_TRUE(taken->bytes().empty()) << c.name;
  }
  EXPECT_FALSE(take(-1));
  EXPECT_EQ(Contents("in memory").bytes(), "in memory");
}

}  // namespace
}  // namespace noxel_core::channel
