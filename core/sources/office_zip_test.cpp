/*
 * Tests the zip reader on archives that a writer builds in memory, some sound, some damaged at
 * chosen bytes or given false sizes. Small helpers turn a failed open or read into its refusal
 * sentence, so tables of cases can compare plain strings. A `Zip` borrows the archive's bytes, so
 * the string stays in a named variable or behind a helper's reference parameter while it is read.
 * Reads spend the budget of the `Zip` they go through, so the tests of the part limit and of the
 * shared budget pass their own, and the order of reads within a block matters.
 */
#include "sources/office_zip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

using testkit::ZipWriter;

// What a part past the limit is told, after the file's name: the part, the limit once, what to do.
std::string too_large(std::string_view part) {
  return std::string(part) +
         " is too large to read (one part of a file may unpack to at most 64 MB). Split the file into smaller files "
         "and add those.";
}

// The reference parameter gives `Zip::open` a named string even when the caller passes a
// temporary, which lives until this call returns. The overload for temporaries is deleted.
std::string open_error(const std::string& bytes) {
  auto zip = Zip::open(bytes);
  return zip ? std::string("opened") : zip.error();
}

// Opens the archive anew on each call, so one case never spends another's budget. The prefix "not
// opened: " keeps a failure to open from passing for a part's refusal. "read" means only that
// `bytes` gave no error, which is also so for a name the archive lacks.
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
         // Without a comment the archive ends with its 22-byte end record, so the sixth byte from
         // the end is byte 16 of that record, the low byte of the directory's offset. 0x7F makes
         // it 127, while this archive has 108 bytes of headers and names and a few of data.
         s[s.size() - 6] = '\x7F';
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), kNotAZip) << c.what;
}

TEST(OfficeZip, EndRecordIsLookedForOnlyWithinTheLongestComment) {
  // 65,535 is the most the record's 16-bit comment length can state, so the end record starts 22 +
  // 65,535 = 65,557 bytes before the end, the first place still inside the window.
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

  // The same writer goes on after `finish`, so this archive differs from the accepted one by a
  // single entry, number 10,001.
  most.add("one-more", "", ZipWriter::Method::Stored);
  EXPECT_EQ(open_error(most.finish()), kTooManyParts);
  // Refused on the count alone, before any record is read.
  EXPECT_EQ(open_error(ZipWriter().stated_count(10'001).finish()), kTooManyParts);
  // 0xFFFF in the count field is the zip64 mark. As a number it is also above 10,000, so this
  // holds only while zip64 is checked before the entry limit.
  EXPECT_EQ(open_error(ZipWriter().stated_count(0xFFFF).finish()), kZip64);
}

TEST(OfficeZip, EmptyArchiveHasNoParts) {
  const std::string archive = ZipWriter().finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip) << zip.error();
  auto part = zip->bytes("word/document.xml");
  // A missing part is not an error: the result succeeds and the optional inside it is empty.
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
  // The name holds a byte that UTF-8 never uses. The content holds a whole two-byte character, C3
  // A9, and then a lone C3 whose second byte is missing.
  const std::string archive = ZipWriter().add("a\xFF.xml", "caf\xC3\xA9 \xC3").finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->names().at(0), "a\uFFFD.xml");
  // Parts are looked up by the name as decoded, with U+FFFD in it, not by the stored bytes. Only
  // `text` repairs the content; `bytes` below returns it as stored.
  EXPECT_EQ(zip->text("a\uFFFD.xml").value(), "caf\u00E9 \uFFFD");
  EXPECT_EQ(zip->bytes("a\uFFFD.xml").value(), "caf\xC3\xA9 \xC3");
}

TEST(OfficeZip, PartRefusals) {
  // The numbers after the data are the method, the flags and the declared size. Flag 1 marks
  // encryption. The data of bad.xml starts with a reserved deflate block type, and cut.xml keeps
  // only the first 6 bytes of its stream. The one byte in huge.xml shows that a declared size one
  // past the limit is enough for a refusal.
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
      {"huge.xml", too_large("huge.xml")},
      // Damaged parts stop only the reader that asks for them.
      {"fine.xml", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(archive, c.name), c.sentence) << c.name;
}

TEST(OfficeZip, BrokenLocalHeaderOrDataPastTheEnd) {
  const std::string good = ZipWriter().add("a.xml", "hello", ZipWriter::Method::Stored).finish();
  std::string bad_signature = good;
  // Byte 0 is the start of the first local header. The central directory is intact, so the archive
  // still opens and the refusal comes from `bytes`, without the "not opened: " prefix.
  bad_signature[0] = 'X';
  EXPECT_EQ(read_error(bad_signature, "a.xml"), kNotAZip);

  // The central directory claims more data than the file holds.
  std::string past_end = ZipWriter().add_raw("a.xml", "hello", 0).finish();
  const std::size_t directory = past_end.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  // Bytes 20 to 23 of a central record are its compressed size, low byte first. The two bytes set
  // here claim 0x7F7F = 32,639 stored bytes in an archive of little more than a hundred.
  past_end[directory + 20] = '\x7F';
  past_end[directory + 21] = '\x7F';
  EXPECT_EQ(read_error(past_end, "a.xml"), kNotAZip);
}

TEST(OfficeZip, SixtyFourMebibytesIsTheMostOnePartMayHold) {
  const std::size_t limit = 64u * 1024 * 1024;
  // The part limit holds where the decoding budget has room to see a whole part.
  const std::uint64_t room = 2 * kMaxPartBytes;
  // Does what `read_error` does, but with 128 MiB to spend. Under the default 24 MiB a longer part
  // would come back cut, not refused, and the limit would not show.
  const auto error_within_room = [&](const std::string& archive, std::string_view name) {
    auto zip = Zip::open(archive, room);
    if (!zip) return "not opened: " + zip.error();
    auto part = zip->bytes(name);
    return part ? std::string("read") : part.error();
  };
  std::string content(limit, 'a');
  {
    const std::string archive = ZipWriter().add("exact.xml", content, ZipWriter::Method::Stored).finish();
    auto zip = Zip::open(archive, room);
    ASSERT_TRUE(zip);
    auto part = zip->bytes("exact.xml");
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ((*part)->size(), limit);
  }
  content.push_back('a');
  // A deflated part that declares a small size but expands past the limit.
  const std::string bomb = ZipWriter().add_raw("word/document.xml", ZipWriter::deflate(content), 8, 0, 1000).finish();
  // The declared 1,000 bytes pass the check on the stated size, so only counting while decoding
  // can find the byte past the limit.
  EXPECT_EQ(error_within_room(bomb, "word/document.xml"), too_large("word/document.xml"));
  EXPECT_EQ(error_within_room(ZipWriter().add("one-more.xml", content, ZipWriter::Method::Stored).finish(),
                              "one-more.xml"),
            too_large("one-more.xml"));
}

// A local header of 30 bytes for a part of `size` stored bytes named `name`, as the archive
// writes it before the part's data.
std::string local_header(std::string_view name, std::uint32_t size) {
  // The signature is 4 bytes, the seven fields up to the CRC take 14, the two sizes 8 and the two
  // lengths 4, which makes 30. The case that places a record inside another part's data counts on
  // this length.
  std::string h = "PK\x03\x04";
  // Zip fields are little-endian, so the low byte goes first.
  const auto put16 = [&](std::uint32_t v) {
    h.push_back(static_cast<char>(v & 0xFF));
    h.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  put16(20);
  put16(0);
  put16(0);  // stored
  put16(0);
  put16(0);  // time and date
  put16(0);
  put16(0);  // CRC
  // Writes the compressed and then the unpacked size, equal for a stored part. Each is 32 bits
  // with the high half left at zero: 5 becomes 05 00 00 00, and a size must stay below 65,536.
  for (int i = 0; i < 2; ++i) {
    put16(size);
    put16(0);
  }
  put16(static_cast<std::uint32_t>(name.size()));
  put16(0);
  return h + std::string(name);
}

TEST(OfficeZip, PartsWhoseStoredDataOverlapAreRefused) {
  // A whole small part of 30 + 5 + 5 = 40 bytes. As the data of a.xml it starts at byte 35, after
  // that part's own header and name, which is where the alias for b.xml points. The data of b.xml
  // is then bytes 70 to 74, inside a.xml's 35 to 74.
  const std::string inner = local_header("b.xml", 5) + "inner";
  const struct {
    const char* what;
    std::string archive;
    std::vector<std::string> refused;
    std::vector<std::string> read;
  } cases[] = {
      {"two names for one stored part",
       ZipWriter().add("a.xml", "<a/>").add("c.xml", "<c/>").alias("b.xml", "a.xml").finish(),
       {"a.xml", "b.xml"},
       {"c.xml"}},
      {"many names for one stored part",
       [] {
         ZipWriter w;
         w.add("xl/worksheets/sheet1.xml", "<worksheet/>");
         // Adds 39 more names for the first sheet's data; the first and the last stand for them
         // all in the check.
         for (int i = 2; i <= 40; ++i)
           w.alias("xl/worksheets/sheet" + std::to_string(i) + ".xml", "xl/worksheets/sheet1.xml");
         return w.finish();
       }(),
       {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet40.xml"},
       {}},
      {"a record whose local header and data lie inside another part's data",
       ZipWriter()
           .add("a.xml", inner, ZipWriter::Method::Stored)
           .alias("b.xml", "a.xml", static_cast<std::uint32_t>(30 + 5), 5)
           .add("c.xml", "<c/>", ZipWriter::Method::Stored)
           .finish(),
       {"a.xml", "b.xml"},
       {"c.xml"}},
      {"empty parts share nothing",
       ZipWriter().add("a.xml", "", ZipWriter::Method::Stored).alias("b.xml", "a.xml").finish(),
       {},
       {"a.xml", "b.xml"}},
  };
  for (const auto& c : cases) {
    // Both sides of an overlap are refused, the part that was written first as well as the later
    // name for it.
    for (const std::string& name : c.refused) EXPECT_EQ(read_error(c.archive, name), kSharedData) << c.what << name;
    for (const std::string& name : c.read) EXPECT_EQ(read_error(c.archive, name), "read") << c.what << name;
  }
}

TEST(OfficeZip, AllPartsShareOneDecodingBudget) {
  const std::string sixty(60, 's');
  const std::string archive = ZipWriter()
                                  .add("one.xml", sixty, ZipWriter::Method::Stored)
                                  .add("two.xml", sixty)
                                  .add("three.xml", sixty)
                                  .add("empty.xml", "")
                                  .finish();
  // Opening an archive spends nothing; only reading parts does.
  EXPECT_EQ(Zip::open(archive).value().budget_left(), kDecodeBudget);
  {
    // Room for exactly two parts of 60 bytes. The reads below depend on their order: the empty
    // part must come after the budget reaches 0 and before three.xml sets `cut`.
    auto zip = Zip::open(archive, 120);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->bytes("one.xml").value(), sixty);
    EXPECT_EQ(zip->bytes("two.xml").value(), sixty);  // exactly what was left: whole, nothing cut
    EXPECT_FALSE(zip->cut());
    EXPECT_EQ(zip->budget_left(), 0u);
    EXPECT_EQ(zip->bytes("empty.xml").value(), "");
    EXPECT_FALSE(zip->cut());
    EXPECT_EQ(zip->bytes("three.xml").value(), "");  // present, but nothing is left to decode it
    EXPECT_TRUE(zip->cut());
  }
  {
    auto zip = Zip::open(archive, 100);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->bytes("two.xml").value(), sixty);
    // The first read took 60 of the 100 bytes, so 40 are left for this one.
    EXPECT_EQ(zip->bytes("one.xml").value(), std::string(40, 's'));  // a stored part cut to what is left
    EXPECT_TRUE(zip->cut());
  }
  {
    // Reading one part again spends the budget again.
    auto zip = Zip::open(archive, 100);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->text("three.xml").value(), sixty);
    EXPECT_EQ(zip->text("three.xml").value(), std::string(40, 's'));  // a deflated part cut likewise
    EXPECT_TRUE(zip->cut());
  }
  {
    // Each invalid byte read as U+FFFD grows by two bytes, which the budget pays for too.
    const std::string invalid = ZipWriter().add("bad.xml", "a\xFF\xFF\xFF\xFF").finish();
    // Decoding costs 5 bytes, and each of the four invalid bytes grows from 1 to 3, which costs 4
    // × 2 = 8 more.
    auto zip = Zip::open(invalid, 5 + 8);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->text("bad.xml").value(), "a\uFFFD\uFFFD\uFFFD\uFFFD");
    EXPECT_FALSE(zip->cut());
    auto short_zip = Zip::open(invalid, 5 + 7);
    ASSERT_TRUE(short_zip);
    // After the 5 decoded bytes 7 are left. Three replacements take 6, and the last byte cannot
    // pay for a fourth, so that character is dropped whole. The odd byte is not kept either: the
    // budget then reads 0.
    EXPECT_EQ(short_zip->text("bad.xml").value(), "a\uFFFD\uFFFD\uFFFD");
    EXPECT_TRUE(short_zip->cut());
    EXPECT_EQ(short_zip->budget_left(), 0u);
  }
}

TEST(OfficeZip, ShortOrWrongDeclaredSizeIsAccepted) {
  // The declared 50,000,000 bytes lie under the part limit but over the default budget of 24 MiB.
  // The part still comes back whole, as only the 11 bytes really decoded count.
  const std::string archive = ZipWriter().add_raw("a.xml", ZipWriter::deflate("hello world"), 8, 0, 50'000'000).finish();
  auto zip = Zip::open(archive);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->bytes("a.xml").value(), "hello world");

  // A declared size far too small: the whole part is read all the same, and a stream that breaks
  // off past the declared size is still refused.
  std::string long_text;
  // Counting numbers do not repeat as one letter would, so the deflated stream stays long and its
  // first half already unpacks to far more than the 3 bytes declared.
  for (int i = 0; long_text.size() < 300'000; ++i) long_text += std::to_string(i) + ' ';
  const std::string deflated = ZipWriter::deflate(long_text);
  const std::string small = ZipWriter()
                                .add_raw("small.xml", deflated, 8, 0, 3)
                                .add_raw("broken.xml", deflated.substr(0, deflated.size() / 2), 8, 0, 3)
                                .finish();
  auto zip_small = Zip::open(small);
  ASSERT_TRUE(zip_small);
  EXPECT_EQ(zip_small->bytes("small.xml").value(), long_text);
  EXPECT_EQ(read_error(small, "broken.xml"), kNotAZip);
}

}  // namespace
}  // namespace noxel_core::office
