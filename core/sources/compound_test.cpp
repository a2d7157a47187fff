/*
 * Checks the compound file reader against containers built in memory by the test kit. Damage is
 * made by overwriting single fields of a well-formed file, at fixed header offsets or at places
 * the writer reports in its layout. The tests separate damage that refuses the whole file from
 * damage that costs only one stream. An opened file borrows its bytes, so each string stays alive
 * while it is read.
 */
#include "sources/compound.hpp"

#include <gtest/gtest.h>

#include "testkit/compound_writer.hpp"

namespace noxel_core::compound {
namespace compound_test {

using testkit::CompoundWriter;
using testkit::le32;

// The pattern repeats every 251 bytes, which no sector size is a multiple of, so a sector read
// from the wrong place shows up as different content.
std::string filled(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

void patch32(std::string& file, std::size_t at, std::uint32_t v) { file.replace(at, 4, le32(v)); }

// The FAT entry of sector n in a file written by the test kit.
std::size_t fat_entry(const CompoundWriter::Layout& layout, std::uint32_t n) {
  // A 512-byte FAT sector holds 128 entries: sector 130 is entry 2 of the second FAT sector, at
  // byte 8.
  return CompoundWriter::sector_offset(layout.fat_sectors[n / 128]) + 4 * (n % 128);
}

TEST(CompoundFile, ReadsBigSmallAndNestedStreamsByPath) {
  // The sizes lie on both sides of the usual 4096-byte cutoff, so both the FAT and the mini FAT
  // paths are read.
  const std::string big = filled(9000, 'a');
  const std::string small = filled(100, 'q');
  const std::string nested = filled(5000, 'n');
  const std::string file = CompoundWriter{}
                               .add("Workbook", big)
                               .add("\x05SummaryInformation", small)
                               .add("ObjectPool/Inner", nested)
                               .add("Empty", "")
                               .finish();
  const auto f = File::open(file);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->stream("/Workbook").value(), big);
  EXPECT_EQ(f->stream("/WORKBOOK").value(), big);  // names compare without ASCII case
  EXPECT_EQ(f->stream("\x05SummaryInformation").value(), small);
  EXPECT_EQ(f->stream("/ObjectPool/Inner").value(), nested);
  // A stream that exists but holds no bytes gives an empty string, unlike a missing one.
  EXPECT_EQ(f->stream("/Empty").value(), std::string());
  // The cap is below the cutoff while the stream is above it, so this fails if the table is chosen
  // by the capped size.
  EXPECT_EQ(f->stream("/Workbook", 10).value(), big.substr(0, 10));
  EXPECT_EQ(f->stream("\x05SummaryInformation", 7).value(), small.substr(0, 7));
  // Missing streams, and a storage asked for as a stream, give nothing.
  EXPECT_EQ(f->stream("/Book").value(), std::nullopt);
  EXPECT_EQ(f->stream("/ObjectPool").value(), std::nullopt);
  EXPECT_EQ(f->stream("/Workbook/x").value(), std::nullopt);
}

TEST(CompoundFile, FindsFatSectorsThroughTheDifatChain) {
  const std::string data = filled(70'000, 'd');
  // The data alone fills 137 sectors of 512 bytes, more than the 128 that one FAT sector covers.
  // Even with one header slot, a further FAT sector must therefore come from the DIFAT chain.
  for (const std::size_t slots : {0, 1}) {
    CompoundWriter::Layout layout;
    const std::string file = CompoundWriter{}.add("Data", data).header_fat_slots(slots).finish(&layout);
    ASSERT_FALSE(layout.difat_sectors.empty());
    const auto f = File::open(file);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->stream("Data").value(), data) << slots;
  }
}

TEST(CompoundFile, RefusesDamagedContainers) {
  CompoundWriter::Layout layout;
  // Each later finish call overwrites layout, so it describes the newest file only. Cases made
  // from this one patch fixed header offsets and do not use it.
  const std::string good = CompoundWriter{}.add("Big", filled(5000, 'b')).add("Small", "tiny").finish(&layout);
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"short", good.substr(0, 100), "it is not a compound file"});
  cases.push_back({"no signature", "X" + good.substr(1), "it is not a compound file"});
  std::string shift = good;
  // A shift of 10 would mean 1024-byte sectors; only 9 and 12 are accepted.
  shift[30] = 10;
  cases.push_back({"sector shift", shift, "its header is damaged"});
  std::string fat_count = good;
  patch32(fat_count, 44, 0x7FFFFFFF);
  cases.push_back({"FAT count", fat_count, "its sector allocation table is damaged"});
  std::string fat_place = good;
  // The value is below the marks for unused slots, so it is taken as a sector number and then
  // fails the range check.
  patch32(fat_place, 76, 0x00FFFFFF);
  cases.push_back({"FAT sector outside", fat_place, "its sector allocation table is damaged"});
  std::string difat_loop = CompoundWriter{}.add("Big", filled(5000, 'b')).header_fat_slots(0).finish(&layout);
  patch32(difat_loop, 44, 2);  // asks for more FAT sectors than the DIFAT sector holds
  patch32(difat_loop, CompoundWriter::sector_offset(layout.difat_sectors[0]) + 4 * 127, layout.difat_sectors[0]);
  cases.push_back({"DIFAT loop", difat_loop, "its sector allocation table is damaged"});
  std::string dir_loop = CompoundWriter{}.add("Big", filled(5000, 'b')).finish(&layout);
  patch32(dir_loop, fat_entry(layout, layout.first_directory_sector), layout.first_directory_sector);
  cases.push_back({"directory loop", dir_loop, "its directory is damaged"});
  std::string dir_place = good;
  patch32(dir_place, 48, 0x00FFFFFF);
  cases.push_back({"directory outside", dir_place, "its directory is damaged"});
  std::string no_root = CompoundWriter{}.add("Big", filled(5000, 'b')).finish(&layout);
  // Byte 66 of a directory record is its type; 2 makes the first record a stream where the root is
  // required.
  no_root[CompoundWriter::sector_offset(layout.first_directory_sector) + 66] = 2;
  cases.push_back({"no root", no_root, "its directory is damaged"});
  for (const auto& c : cases) {
    const auto f = File::open(c.bytes);
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_EQ(f.error(), c.error) << c.what;
  }
}

TEST(CompoundFile, StreamsWithBrokenChainsFailAlone) {
  CompoundWriter::Layout layout;
  std::string file = CompoundWriter{}.add("Big", filled(5000, 'b')).add("Other", filled(6000, 'o')).finish(&layout);
  // The big stream's first sector points back at itself: the walk stops at the sector count.
  patch32(file, fat_entry(layout, layout.stream_starts[0]), layout.stream_starts[0]);
  // Opening succeeds because it does not follow the chains of ordinary streams; the damage shows
  // only when the stream is read.
  auto f = File::open(file);
  ASSERT_TRUE(f.has_value()) << f.error();
  // The read takes 512 of the 5000 bytes, then meets the same sector again and refuses it.
  EXPECT_FALSE(f->stream("Big").has_value());
  EXPECT_EQ(f->stream("Other").value()->size(), 6000u);

  // A mini chain that ends early.
  std::string mini = CompoundWriter{}.add("Small", filled(200, 's')).finish(&layout);
  const auto ok = File::open(mini);
  ASSERT_TRUE(ok.has_value());
  // Mini FAT entry 0 (its table is the sector after the mini stream's) ends the chain at once.
  const std::uint32_t mini_fat_sector = 1;
  // The 200 bytes need four mini sectors of 64, but the chain now stops after the first, so the
  // read fails instead of returning 64 bytes.
  patch32(mini, CompoundWriter::sector_offset(mini_fat_sector), 0xFFFFFFFE);
  f = File::open(mini);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_FALSE(f->stream("Small").has_value());
}

TEST(CompoundFile, DirectoryTreeCyclesEndTheWalk) {
  CompoundWriter::Layout layout;
  std::string file = CompoundWriter{}.add("A", "one").add("B", "two").finish(&layout);
  const std::size_t dir = CompoundWriter::sector_offset(layout.first_directory_sector);
  // Entry 2 ("B") names entry 1 as its right sibling, and entry 1 names the root as its left one.
  patch32(file, dir + 2 * 128 + 72, 1);
  patch32(file, dir + 1 * 128 + 68, 0);
  const auto f = File::open(file);
  ASSERT_TRUE(f.has_value()) << f.error();
  // The root, A and B are each listed once, although the patched links lead back to entries
  // already taken.
  EXPECT_EQ(f->entries().size(), 3u);
  EXPECT_EQ(f->stream("A").value(), "one");
  EXPECT_EQ(f->stream("B").value(), "two");
}

TEST(CompoundFile, Utf16Decoding) {
  using testkit::utf16le;
  // The added "x" is half a UTF-16 unit and is dropped.
  EXPECT_EQ(utf16le_to_utf8(utf16le(u"h\u00e9\U0001F600") + "x"), "h\u00e9\U0001F600");
  // A high surrogate without its partner must not swallow the unit after it, so the "a" is kept.
  EXPECT_EQ(utf16le_to_utf8(testkit::le16(0xD800) + std::string("a\0", 2)), "\uFFFDa");
  EXPECT_EQ(utf16le_to_utf8(testkit::le16(0xDC00)), "\uFFFD");
}

}  // namespace compound_test
}  // namespace noxel_core::compound
