/*
 * Decodes UTF-8 one character at a time and builds counting, cutting, trimming, splitting, case
 * mapping and quoting on that one decoder, next to byte-level helpers for base64, percent escapes
 * and digit grouping. The character loops hold a byte offset that next_scalar moves on by at least
 * one byte, so they end on malformed input too. Character classes and case mapping come from ICU.
 * No state is kept between calls. The trimming and splitting functions return views into the
 * caller's text, which must outlive them; the others that return text build new strings.
 */
#include "util/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

namespace noxel_core::text {

// The caller must pass `pos` below s.size(), since the first byte is read unchecked. Every failure
// moves on by one byte only, so the bytes after a bad lead are read afresh: E2 followed by 'A'
// gives U+FFFD and then 'A'.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms and F5 upwards only values above 10FFFF, so they
  // fall to the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; c = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; c = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; c = b0 & 0x07; min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Must come before the loop below, which reads up to len - 1 bytes past `pos`.
  if (pos + len > n) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = p[pos + i];
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: E0 80 80 has the right shape but decodes to 0, below 0x800. The
  // upper bound is needed for F4 90 80 80, which decodes to 0x110000, and surrogates are no scalar
  // values.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

// Does not check `c`: it must be a scalar value, as next_scalar returns. U+00E9 takes the two-byte
// branch: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  // Each scalar takes at least one byte, so the byte count is an upper bound and the vector never
  // regrows.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_scalar(s, i));
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t before = i;
    char32_t c = next_scalar(s, i);
    // A U+FFFD really present in the text takes three bytes (EF BF BD), so one that moved the
    // offset by a single byte can only stand for a bad byte.
    if (c == 0xFFFD && i - before == 1 && static_cast<unsigned char>(s[before]) >= 0x80) return false;
  }
  return true;
}

std::string valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Only a first guess: each bad byte grows from one byte to three, and the string regrows when
  // there are many.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
  return out;
}

std::size_t scalar_count(std::string_view s) {
  // Eight bytes at a time while they are all ASCII, one scalar each: most text is, and a long text
  // is counted in full where only its opening is kept.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t eight;
      // Copied because the text may start at any address. The mask is the same in all eight bytes,
      // so byte order does not matter.
      std::memcpy(&eight, s.data() + i, sizeof eight);
      if ((eight & kHighBits) == 0) {
        i += sizeof eight;
        count += sizeof eight;
        continue;
      }
    }
    // Reached for a block holding a non-ASCII byte and for the last few bytes. One scalar is read
    // and the block test is tried again from there, so `i` always stands where a forward reading
    // would begin a scalar.
    next_scalar(s, i);
    ++count;
  }
  return count;
}

// Finds the byte offset after `n` scalars, then repairs only that prefix. The result can be longer
// in bytes than the prefix: cutting "a\xff" to 2 gives four bytes.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_scalar(s, i);
  return valid_utf8(s.substr(0, i));
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Wider than the digits 0 to 9: letter numbers such as Roman numerals and fractions count too.
bool is_numeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes with a copy of the offset, so that `i` still points at the first character to keep
    // when the loop breaks.
    std::size_t j = i;
    char32_t c = next_scalar(s, j);
    if (!is_white_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walks back from the end, one character at a time. A byte that is not a continuation byte
  // always begins a character when the text is read forward (a character never takes such a byte
  // as its own), so the last character begins at the last such byte, when that byte and the rest
  // make one whole character; otherwise the last byte is read as U+FFFD on its own, which is not
  // white space.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    // The view is cut at `end` so the decoder cannot take in bytes already trimmed. For
    // "a\xC2\x85", `start` steps back to C2, the decoder reaches 3, which equals `end`, and U+0085
    // is white space, so `end` becomes 1.
    const char32_t c = next_scalar(s.substr(0, end), at);
    if (at != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
std::string map_case(std::string_view s, bool upper) {
  // Repaired first, so that bad bytes follow this file's rule of one U+FFFD each before ICU sees
  // the text.
  std::string valid = valid_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, false); }
std::string to_upper(std::string_view s) { return map_case(s, true); }

// Bytes of multi-byte characters are all 0x80 or above and never match the range, so UTF-8 stays
// intact and the length is unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives one piece more than there are separators found: "a,,b" on "," gives "a", "" and "b", and
// an empty text gives one empty piece. Matches do not overlap, as the search resumes after each.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Turns each four characters into 24 bits and then up to three bytes. "aGk=" has the values 26, 6,
// 36 and 0, making 0x686900: 0x68 and 0x69 come out as "hi", and the padding drops the third byte.
// An empty text gives an empty string, not none.
std::optional<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts as padding only in the last two places of the last group. Anywhere else it
      // reaches base64_value, which gives -1, and the text is refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a character after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t group = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Bits that padding leaves over must be zero, so every byte string has one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no word is open; otherwise this is the offset where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = next_scalar(s, i);
    if (is_white_space(c)) {
      // `at` is where the white space begins, while `i` is already past it, so a space of several
      // bytes stays out of the piece.
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {
bool printable(char32_t c) {
  // Must come before the switch, where the plain space would be refused as a space separator.
  if (c == ' ') return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  switch (t) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_scalar(s, i);
    // `continue` inside the switch goes on with the enclosing for loop, so an escaped character
    // skips the code below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (!printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that b >> 4 is an index from 0 to 15 for bytes above 0x7F as well: C3 gives
    // "%C3".
    auto b = static_cast<unsigned char>(ch);
    bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_escape_at(std::string_view s, std::size_t at) {
  // The length test comes first, so neither digit is read past the end: in "a%4F" an escape at 1
  // needs index 3, the last one.
  return at + 2 < s.size() && s[at] == '%' && hex_digit(s[at + 1]) >= 0 && hex_digit(s[at + 2]) >= 0;
}

namespace {

enum class PercentRest { Keep, Form, Strict };

// The one decoder behind the three variants.
std::optional<std::string> text_percent_decode(std::string_view s, PercentRest rest) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (percent_escape_at(s, i)) {
      // "%41" gives 4 * 16 + 1 = 65, 'A'.
      const char byte = static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      if (byte == '\0' && rest == PercentRest::Strict) return std::nullopt;
      out.push_back(byte);
      // With the loop's own step this passes all three characters, so a decoded byte is not
      // examined again.
      i += 2;
    } else if (s[i] == '%' && rest == PercentRest::Strict) {
      return std::nullopt;
    } else if (s[i] == '+' && rest == PercentRest::Form) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Only Strict makes the decoder return none, so the optional holds a value here and in
// form_decode.
std::string percent_decode(std::string_view s) { return *text_percent_decode(s, PercentRest::Keep); }

std::string form_decode(std::string_view s) { return *text_percent_decode(s, PercentRest::Form); }

std::optional<std::string> percent_decode_strict(std::string_view s) { return text_percent_decode(s, PercentRest::Strict); }

std::string grouped(std::uint64_t n) { return grouped_digits(std::to_string(n)); }

std::string grouped_digits(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: "1234567" gets one at 1 (six
    // left) and at 4 (three left). The test i > 0 keeps "123" from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace noxel_core::text
