#include "sources/office_zip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

using testkit::ZipWriter;

std::string open_error(const std::string& bytes) {
  auto zip = Zip::open(bytes);
  return zip ? std::string("opened") : zip.error();
}

std::string read_error(const std::string& archive, std::string_view name) {
  auto zip = Zip::open(archive);
  if (!zip) return "not opened: " + zip.error();
  auto part = zip->bytes(name);
  return part ? std::string("read") : part.error();
}

TEST(OfficeZip, RefusesWhatIsNotAnArchive) {
  const std::string archive = ZipWriter().add("a.xml", "<a/>").finish();
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"21 bytes", std::string(21, 'P')},
      {"plain text", "Dear team, the minutes of Tuesday's meeting follow.\n"},
      {"an end record alone, 21 bytes of it", archive.substr(archive.size() - 21)},
      {"directory offset past the end", [&] {
         std::string s = archive;
         s[s.size() - 6] = '\x7F';
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), kNotAZip) << c.what;
}

TEST(OfficeZip, EndRecordIsLookedForOnlyWithinTheLongestComment) {
  std::string longest = ZipWriter().add("a.xml", "<a/>").comment(std::string(65'535, 'c')).finish();
  auto zip = Zip::open(longest);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->names(), std::vector<std::string>{"a.xml"});
  // One byte more after the comment puts the end record 65,558 bytes before the end.
  longest.push_back('c');
  EXPECT_EQ(open_error(longest), kNotAZip);
}

TEST(OfficeZip, EntryCountLimitAndZip64) {
  ZipWriter most;
  for (int i = 0; i < 10'000; ++i) most.add("p" + std::to_string(i), "", ZipWriter::Method::Stored);
  const std::string archive = most.finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->entries().size(), 10'000u);

  most.add("one-more", "", ZipWriter::Method::Stored);
  EXPECT_EQ(open_error(most.finish()), kTooManyParts);
  // Refused on the count alone, before any record is read.
  EXPECT_EQ(open_error(ZipWriter().stated_count(10'001).finish()), kTooManyParts);
  EXPECT_EQ(open_error(ZipWriter().stated_count(0xFFFF).finish()), kZip64);
}

TEST(OfficeZip, EmptyArchiveHasNoParts) {
  const std::string archive = ZipWriter().finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip) << zip.error();
  auto part = zip->bytes("word/document.xml");
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->has_value());
}

TEST(OfficeZip, ReadsStoredAndDeflatedPartsByExactName) {
  const std::string archive = ZipWriter()
                                  .add("word/document.xml", "first", ZipWriter::Method::Stored)
                                  .add("word/document.xml", "second")
                                  .add("Big.xml", std::string(100'000, 'x'))
                                  .finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->bytes("word/document.xml").value(), "first");  // the first of two with one name
  EXPECT_EQ(zip->bytes("Big.xml").value(), std::string(100'000, 'x'));
  EXPECT_FALSE(zip->bytes("big.xml").value().has_value());  // names are case-sensitive
  EXPECT_TRUE(zip->has("Big.xml"));
  EXPECT_FALSE(zip->has("big.xml"));
}

TEST(OfficeZip, NamesAndTextAreReadAsLossyUtf8) {
  const std::string archive = ZipWriter().add("a\xFF.xml", "caf\xC3\xA9 \xC3").finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->names().at(0), "a\uFFFD.xml");
  EXPECT_EQ(zip->text("a\uFFFD.xml").value(), "caf\u00E9 \uFFFD");
  EXPECT_EQ(zip->bytes("a\uFFFD.xml").value(), "caf\xC3\xA9 \xC3");
}

TEST(OfficeZip, PartRefusals) {
  const std::string archive =
      ZipWriter()
          .add_raw("enc.xml", "x", 0, 1)
          .add_raw("word/document.xml", "x", 14)
          .add_raw("ppt/slides/slide1.xml", "x", 12)
          .add_raw("bad.xml", "\xFF\xFF\xFF\xFF", 8)
          .add_raw("cut.xml", ZipWriter::deflate(std::string(5000, 'a')).substr(0, 6), 8, 0, 5000)
          .add_raw("huge.xml", "x", 0, 0, 64u * 1024 * 1024 + 1)
          .add("fine.xml", "<ok/>")
          .finish();
  const struct {
    const char* name;
    std::string sentence;
  } cases[] = {
      {"enc.xml", std::string(kEncrypted)},
      {"word/document.xml", "word/document.xml uses compression method 14, which NOXEL does not read"},
      {"ppt/slides/slide1.xml", "ppt/slides/slide1.xml uses compression method 12, which NOXEL does not read"},
      {"bad.xml", std::string(kNotAZip)},
      {"cut.xml", std::string(kNotAZip)},
      {"huge.xml", "huge.xml is too large to read"},
      // Damaged parts stop only the reader that asks for them.
      {"fine.xml", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(archive, c.name), c.sentence) << c.name;
}

TEST(OfficeZip, BrokenLocalHeaderOrDataPastTheEnd) {
  const std::string good = ZipWriter().add("a.xml", "hello", ZipWriter::Method::Stored).finish();
  std::string bad_signature = good;
  bad_signature[0] = 'X';
  EXPECT_EQ(read_error(bad_signature, "a.xml"), kNotAZip);

  // The central directory claims more data than the file holds.
  std::string past_end = ZipWriter().add_raw("a.xml", "hello", 0).finish();
  const std::size_t directory = past_end.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  past_end[directory + 20] = '\x7F';
  past_end[directory + 21] = '\x7F';
  EXPECT_EQ(read_error(past_end, "a.xml"), kNotAZip);
}

TEST(OfficeZip, SixtyFourMebibytesIsTheMostOnePartMayHold) {
  const std::size_t limit = 64u * 1024 * 1024;
  std::string content(limit, 'a');
  {
    const std::string archive = ZipWriter().add("exact.xml", content, ZipWriter::Method::Stored).finish();
    auto zip = Zip::open(archive);
    ASSERT_TRUE(zip);
    auto part = zip->bytes("exact.xml");
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ((*part)->size(), limit);
  }
  content.push_back('a');
  // A deflated part that declares a small size but expands past the limit.
  const std::string bomb = ZipWriter().add_raw("word/document.xml", ZipWriter::deflate(content), 8, 0, 1000).finish();
  EXPECT_EQ(read_error(bomb, "word/document.xml"), "word/document.xml is too large to read");
  EXPECT_EQ(read_error(ZipWriter().add("one-more.xml", content, ZipWriter::Method::Stored).finish(), "one-more.xml"),
            "one-more.xml is too large to read");
}

TEST(OfficeZip, ShortOrWrongDeclaredSizeIsAccepted) {
  const std::string archive = ZipWriter().add_raw("a.xml", ZipWriter::deflate("hello world"), 8, 0, 50'000'000).finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->bytes("a.xml").value(), "hello world");
}

}  // namespace
}  // namespace noxel_core::office
