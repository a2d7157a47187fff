#include "util/text.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/hash.hpp"
#include "util/oserror.hpp"

namespace noxel_core::text {
namespace {

TEST(Text, DebugQuote) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"my project", "\"my project\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\n0\0", 8), "\"t\\tr\\rn\\n0\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\xC2\xA0", "\"\\u{a0}\""},                 // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},           // zero-width space (format)
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(Text, ScalarsCountCutAndReplaceInvalid) {
  EXPECT_EQ(scalar_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(cut("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(cut("ab", 5), "ab");
  EXPECT_EQ(scalar_count("a\xff" "b"), 3u);
  // Runs of ASCII counted eight bytes at a time give what counting one scalar at a time gives,
  // whatever falls across the runs' edges.
  const std::string pieces[] = {"abcdefgh", "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "\xff", "\xC3", "xyz"};
  std::string mixed;
  for (int i = 0; i < 200; ++i) mixed += pieces[(i * 7 + i / 3) % 7];
  for (std::size_t from = 0; from < 24; ++from) {
    const std::string_view part = std::string_view(mixed).substr(from);
    std::size_t one_by_one = 0;
    for (std::size_t at = 0; at < part.size(); ++one_by_one) next_scalar(part, at);
    EXPECT_EQ(scalar_count(part), one_by_one) << from;
  }
  EXPECT_EQ(valid_utf8("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Text, WhiteSpaceCaseAndClasses) {
  EXPECT_EQ(trim("\xE3\x80\x80 x y\n\t"), "x y");  // ideographic space counts
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(is_alphanumeric(U'\u00e9'));
  EXPECT_TRUE(is_alphanumeric(U'\u00bd'));  // vulgar fraction: numeric
  EXPECT_FALSE(is_alphanumeric(U'-'));
  auto parts = split_white_space("  a\u00a0b  c ");
  EXPECT_EQ(parts, (std::vector<std::string_view>{"a", "b", "c"}));  // no-break space separates too
}

// Trimming the end walks back from it; what it keeps must be what reading the whole text forward
// keeps, stray and cut-off bytes included (they read as U+FFFD, which is not white space).
TEST(Text, TrimEndKeepsWhatAForwardReadingKeeps) {
  const auto forward = [](std::string_view s) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
      const char32_t c = next_scalar(s, i);
      if (!is_white_space(c)) end = i;
    }
    return s.substr(0, end);
  };
  // Pieces joined in every order of three: white space of one to three bytes, letters, a stray
  // continuation byte, a cut-off lead, an overlong form, a surrogate and a four-byte character.
  const std::vector<std::string> pieces = {" ",        "\n",           "\xC2\x85",     "\xE3\x80\x80", "\xE2\x80\xA8",
                                           "a",        "\xC3\xA9",     "\x80",         "\xE3\x80",     "\xC0\xA0",
                                           "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98", "\xFF"};
  EXPECT_EQ(trim_end(""), "");
  for (const auto& a : pieces)
    for (const auto& b : pieces)
      for (const auto& c : pieces) {
        const std::string s = a + b + c;
        EXPECT_EQ(trim_end(s), forward(s)) << testing::PrintToString(s);
      }
}

TEST(Text, GroupedInThrees) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(268435456), "268,435,456");
  EXPECT_EQ(grouped(18446744073709551615ull), "18,446,744,073,709,551,615");
  EXPECT_EQ(grouped_digits("1234567"), "1,234,567");
  EXPECT_EQ(grouped_digits(""), "");
}

TEST(Text, PercentEncode) {
  struct Case {
    std::string in;
    std::string_view keep;
    std::string out;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},                        // the unreserved characters stay
      {"a b+c/d?e=f&g", "", "a%20b%2Bc%2Fd%3Fe%3Df%26g"},
      {"docs/a b/c.md", "/", "docs/a%20b/c.md"},                // kept bytes stay too
      {"a/b:c", "/:", "a/b:c"},
      {"%41", "", "%2541"},                                    // an escape is encoded again
      {"caf\xC3\xA9 \xFF", "", "caf%C3%A9%20%FF"},              // every byte of a scalar; bad bytes alike
      {std::string("\0\x1f\x7f", 3), "", "%00%1F%7F"},
      {std::string("a\0b", 3), "/", "a%00b"},                    // NUL is not among the kept bytes
      {"", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.out) << debug_quote(c.in);
}

TEST(Text, PercentDecodeVariants) {
  // One row per text: what each variant makes of it (none: the strict variant refuses it).
  struct Case {
    std::string in;
    std::string plain;
    std::string form;
    std::optional<std::string> strict;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"a%20b", "a b", "a b", "a b"},
      {"%c3%A9t%C3%a9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // either case
      {"x%41", "xA", "xA", "xA"},
      {"%2541", "%41", "%41", "%41"},  // decoded once: what an escape gives is not read again
      {"%%41", "%A", "%A", std::nullopt},
      {"100%", "100%", "100%", std::nullopt},  // a "%" at the end
      {"%4", "%4", "%4", std::nullopt},        // one digit, then the end
      {"a%zzb", "a%zzb", "a%zzb", std::nullopt},
      {"a%2", "a%2", "a%2", std::nullopt},
      {"a+b%2B", "a+b+", "a b+", "a+b+"},  // only a form makes "+" a blank, and never an escaped one
      {"a%00b", nul, nul, std::nullopt},   // an escape of NUL names no file
      {"%ff%FE", "\xff\xfe", "\xff\xfe", "\xff\xfe"},  // bytes, not checked for UTF-8
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.in));
    EXPECT_EQ(percent_decode(c.in), c.plain);
    EXPECT_EQ(form_decode(c.in), c.form);
    EXPECT_EQ(percent_decode_strict(c.in), c.strict);
  }
  // The digits, and where an escape begins.
  for (char c = 0; c < 127; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(hex_digit(c) >= 0, digit) << static_cast<int>(c);
  }
  EXPECT_EQ(hex_digit('7'), 7);
  EXPECT_EQ(hex_digit('b'), 11);
  EXPECT_EQ(hex_digit('F'), 15);
  EXPECT_EQ(hex_digit('\xc3'), -1);
  EXPECT_TRUE(percent_escape_at("a%4F", 1));
  EXPECT_FALSE(percent_escape_at("a%4F", 0));
  EXPECT_FALSE(percent_escape_at("a%4", 1));
}

TEST(Hash, Sha256AndBase64) {
  EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(engine::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  hash::Sha256 inc;
  inc.update("a");
  inc.update("bc");
  EXPECT_EQ(inc.hex_digest(), hash::sha256_hex("abc"));
  EXPECT_EQ(hash::base64("hello"), "aGVsbG8=");
}

TEST(OsError, Text) {
  EXPECT_EQ(oserror::text(17), "File exists (os error 17)");
  EXPECT_EQ(oserror::text(2), "No such file or directory (os error 2)");
}

TEST(OsError, AFailedOperationNamesItsPath) {
  EXPECT_EQ(oserror::failed("create", "/home/you/exports", 1),
            "cannot create /home/you/exports: Operation not permitted (os error 1). Check the folder's permissions, "
            "or choose another folder.");
  EXPECT_EQ(oserror::failed("remove", "/x/y", std::make_error_code(std::errc::permission_denied)),
            "cannot remove /x/y: Permission denied (os error 13). Check its permissions.");
  EXPECT_EQ(oserror::failed("read", "/x/y.pdf", std::string_view("Is a directory (os error 21)")),
            "cannot read /x/y.pdf: Is a directory (os error 21)");
}

// The advice follows the system's error, also when the reason came as text from a lower helper.
TEST(OsError, AdviceForTheFailuresAPersonCanMend) {
  struct Case {
    const char* operation;
    int code;
    const char* advice;
  };
  const Case cases[] = {
      {"write", EACCES, "Check the folder's permissions, or choose another folder."},
      {"read", EACCES, "Check its permissions."},
      {"create", ENOENT, "The folder it goes in does not exist: create it, or choose another folder."},
      {"read", ENOENT, ""},
      {"write", ENOTDIR, "A part of that path is a file, not a folder."},
      {"write", ENOSPC, "The disk is full: free some space, then try again."},
      {"write", EDQUOT, "The disk is full: free some space, then try again."},
      {"write", EROFS, "That disk is read-only: choose a folder on another disk."},
      {"write", EEXIST, ""},
      {"run", ENOENT, ""},
      {"run", EACCES, ""},
  };
  for (const auto& c : cases) {
    const std::string system = oserror::text(c.code);
    const std::string told = std::string(c.advice).empty() ? "" : std::string(". ") + c.advice;
    EXPECT_EQ(oserror::failed(c.operation, "/p", c.code), "cannot " + std::string(c.operation) + " /p: " + system + told)
        << c.code;
    EXPECT_EQ(oserror::failed(c.operation, "/p", std::string_view(system)), oserror::failed(c.operation, "/p", c.code));
  }
  // A reason that is not the system's text gets no advice, whatever number it holds.
  EXPECT_EQ(oserror::failed("write", "/p", std::string_view("13 (os error x13)")), "cannot write /p: 13 (os error x13)");
  EXPECT_EQ(oserror::failed("write", "/p", std::string_view("busy (os error 13")), "cannot write /p: busy (os error 13");
}

}  // namespace
}  // namespace noxel_core::text
