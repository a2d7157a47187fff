/*
 * Writes small files into a temporary folder, opens them through SourceFile and checks what is
 * refused, what is read and what is told as changed. Tables of cases drive the opening and the
 * change tests, while the reading test compares pieces with the same data held in memory. Each
 * test makes its own folder, so none depends on another having run.
 */
#include "sources/source_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::sources {
namespace {

namespace fs = std::filesystem;

// The `i / 251` term shifts the letters by one every 251 bytes, so the text does not simply repeat
// every 26: byte 251 is 'q', where it would be 'p' without the shift. Bytes 256 KiB apart differ
// too, so a piece skipped or read twice changes the result.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Moves the file's modification time an hour back, so a change is seen whatever the clock's grain.
void touch_back(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1)); }

TEST(SourceFile, OpensOnlyARegularFileWithinTheLimit) {
  testkit::TempDir dir;
  testkit::write_file(dir / "a.pdf", "12345");
  fs::create_directory(dir / "folder.pdf");
  fs::create_symlink(dir / "a.pdf", dir / "link.pdf");
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::optional<fd::ReadError> refused;
    // The errno expected with the refusal; it stays 0 where the file was refused for its kind or
    // size.
    int error = 0;
  };
  // The limit is inclusive: five bytes open under a limit of 5 and are refused under 4. The link
  // points at that same acceptable file, so its ELOOP comes from the link alone.
  const Case cases[] = {
      {"a.pdf", 5, std::nullopt},
      {"a.pdf", 4, fd::ReadError::TooLarge},
      {"folder.pdf", 100, fd::ReadError::NotRegular},
      {"link.pdf", 100, fd::ReadError::System, ELOOP},
      {"missing.pdf", 100, fd::ReadError::System, ENOENT},
  };
  for (const Case& c : cases) {
    auto file = SourceFile::open(dir / c.name, c.limit);
    if (!c.refused) {
      ASSERT_TRUE(file) << c.name;
      EXPECT_EQ(file->size(), 5u);
      continue;
    }
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().kind, *c.refused) << c.name;
    EXPECT_EQ(file.error().error, c.error) << c.name;
  }
}

TEST(SourceFile, ReadsInPiecesWhatAWholeReadGives) {
  testkit::TempDir dir;
  const std::string data = pattern((3u << 20) + 12345);  // several pieces, the last one short
  testkit::write_file(dir / "big.pdf", data);
  auto file = SourceFile::open(dir / "big.pdf", data.size());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes(), data);
  EXPECT_EQ(file->sha256_hex(), hash::sha256_hex(data));
  std::string some(100, '\0');
  // Asks for 100 bytes from 40 before the end, so only 40 can arrive; starting exactly at the end
  // gives 0.
  EXPECT_EQ(file->read_at(data.size() - 40, some.data(), some.size()), 40u);
  EXPECT_EQ(some.substr(0, 40), data.substr(data.size() - 40));
  EXPECT_EQ(file->read_at(data.size(), some.data(), some.size()), 0u);
  EXPECT_TRUE(file->unchanged());
}

// The file is read through its descriptor and never mapped: cut short, rewritten or grown while it
// is open, it reads as ended or is told as changed, and nothing faults.
TEST(SourceFile, AFileChangedWhileOpenIsTold) {
  testkit::TempDir dir;
  const std::string data = pattern(200'000);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::size_t readable;  // bytes read_at still gives from the start
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 1000); }, 1000},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, 0},
      {"rewritten in place",
       [&](const fs::path& p) {
         // Three letters are replaced by three, so the size stays 200,000 and only the file's
         // times can tell the change.
         testkit::write_file(p, pattern(200'000).replace(5, 3, "XYZ"));
         touch_back(p);
       },
       200'000},
      {"grown", [&](const fs::path& p) { testkit::write_file(p, data + "more"); }, 200'000},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "changing.pdf";
    testkit::write_file(path, data);
    auto file = SourceFile::open(path, 1u << 20);
    ASSERT_TRUE(file) << c.what;
    // Must come after the open, which records the size and times that the checks below compare
    // with.
    c.change(path);
    std::string all(data.size(), '\0');
    // A plain read only counts what arrived: the rewritten file still gives all 200,000 bytes
    // here, and the change shows only in the checks that follow.
    EXPECT_EQ(file->read_at(0, all.data(), all.size()), c.readable) << c.what;
    EXPECT_FALSE(file->unchanged()) << c.what;
    EXPECT_EQ(file->bytes(), fail(std::string(kFileChanged))) << c.what;
    EXPECT_EQ(file->sha256_hex(), fail(std::string(kFileChanged))) << c.what;
  }
}

}  // namespace
}  // namespace noxel_core::sources
