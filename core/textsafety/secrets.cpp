#include "textsafety/secrets.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.hpp"

namespace noxel_core::secrets {
namespace {

// Rule names, exactly as callers show them.
constexpr const char* kPrivateKey = "private key";
constexpr const char* kProviderKey = "provider key";
constexpr const char* kGithubToken = "github token";
constexpr const char* kSlackToken = "slack token";
constexpr const char* kAwsKey = "aws key";
constexpr const char* kGoogleKey = "google key";
constexpr const char* kJwt = "jwt";
constexpr const char* kHighEntropy = "high-entropy token";
constexpr const char* kBearer = "bearer token";
constexpr const char* kHomePath = "home path";
constexpr const char* kEmail = "email address";
constexpr const char* kAssignment = "secret assignment";

// Names that a secret is commonly assigned to, searched for in the lower-cased line in this order.
constexpr std::array<std::string_view, 10> kKeywords = {
    "password", "passwd",  "secret",      "token",       "api_key",
    "apikey",   "api-key", "access_key",  "private_key", "authorization",
};

// Words that mark an example or template value.
constexpr std::array<std::string_view, 8> kMarkers = {
    "your", "example", "xxxx", "redacted", "changeme", "placeholder", "****", "...",
};
// Each marker starts with its own byte, so at most one marker starts at a position of a line.
constexpr bool markers_start_apart() {
  for (std::size_t a = 0; a < kMarkers.size(); ++a)
    for (std::size_t b = a + 1; b < kMarkers.size(); ++b)
      if (kMarkers[a][0] == kMarkers[b][0]) return false;
  return true;
}
static_assert(markers_start_apart());

// Well-known credential prefixes.
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kOpenAiPrefix = "sk-";
constexpr std::array<std::string_view, 6> kGithubPrefixes = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"};
constexpr std::string_view kSlackPrefix = "xox";
constexpr std::string_view kAwsPrefix = "AKIA";
constexpr std::string_view kGooglePrefix = "AIza";
constexpr std::string_view kJwtPrefix = "eyJ";

// The pieces of a PEM private key boundary line.
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemPrivateEnd = "PRIVATE KEY-----";

constexpr bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool token_char(unsigned char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// token_char as a table, for the scans that run over long stretches of a line.
struct TokenBytes {
  bool of[256];
  constexpr TokenBytes() : of() {
    for (int b = 0; b < 256; ++b) of[b] = token_char(static_cast<unsigned char>(b));
  }
};
constexpr TokenBytes kTokenBytes;

// Eight bytes of a line from `at` on, byte k of the text in bits 8k to 8k+7.
std::uint64_t load8(const char* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
bool hex_digit(unsigned char c) { return ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool all_token(std::string_view s) {
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

bool all_hex(std::string_view s) {
  for (unsigned char c : s)
    if (!hex_digit(c)) return false;
  return true;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_digit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Unicode White_Space outside ASCII.
bool wide_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode white space at byte `i` of `s`: its length in bytes, or 0 when the character there is
// not white space.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  std::size_t j = i;
  return wide_space(text::next_scalar(s, j)) ? j - i : 0;
}

// Byte classes for splitting a line into words in one pass.
enum : unsigned char {
  kPlain = 0,
  kSpace = 1,     // ASCII white space
  kWide = 2,      // first byte of a non-ASCII character (which may be white space)
  kEquals = 4,
  kAt = 8,
  kSlash = 16,
  kColon = 32,
};

struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (int b = 0; b < 256; ++b) {
      unsigned char c = kPlain;
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) c = kSpace;
      if (b >= 0x80) c = kWide;
      if (b == '=') c = kEquals;
      if (b == '@') c = kAt;
      if (b == '/') c = kSlash;
      if (b == ':') c = kColon;
      of[b] = c;
    }
  }
};
constexpr ByteClasses kBytes;

bool word_trim_char(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>':
      return true;
    default:
      return false;
  }
}

std::string_view trim_word(std::string_view w) {
  while (!w.empty() && word_trim_char(w.front())) w.remove_prefix(1);
  while (!w.empty() && word_trim_char(w.back())) w.remove_suffix(1);
  return w;
}

// The excerpt of a match whose first four bytes are ASCII, written into `buffer`: the same text
// `excerpt` makes, without allocating, for comparing before a finding is kept.
std::string_view short_excerpt(std::string_view matched, char (&buffer)[7]) {
  if (matched.size() < 4) return {};
  for (std::size_t k = 0; k < 4; ++k) {
    if (static_cast<unsigned char>(matched[k]) >= 0x80) return {};
    buffer[k] = matched[k];
  }
  buffer[4] = buffer[5] = buffer[6] = '*';
  return {buffer, 7};
}

std::string excerpt(std::string_view matched) {
  // Four ASCII characters are four bytes: the usual case, taken without decoding.
  if (matched.size() >= 4 &&
      std::all_of(matched.begin(), matched.begin() + 4, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(matched.substr(0, 4)) + "***";
  return text::cut(matched, 4) + "***";
}

// The token tests for one candidate of at least 3 bytes: the rule that names it, or none.
const char* token_rule(std::string_view x, bool after_bearer) {
  const std::size_t n = x.size();
  const bool bearer = after_bearer && n >= 20 && !placeholder(x);
  const char* bearer_or_nothing = bearer ? kBearer : nullptr;

  if (n >= 20 && x.starts_with(kAnthropicPrefix)) return kProviderKey;
  if (n >= 32 && x.starts_with(kOpenAiPrefix) && all_token(x.substr(kOpenAiPrefix.size()))) return kProviderKey;
  if (n <= 14) return bearer_or_nothing;
  if (n >= 30)
    for (auto prefix : kGithubPrefixes)
      if (x.starts_with(prefix)) return kGithubToken;
  if (x.starts_with(kSlackPrefix) && std::string_view("abprs").find(x[3]) != std::string_view::npos && x[4] == '-')
    return kSlackToken;
  if (n == 20) {
    if (x.starts_with(kAwsPrefix)) {
      bool upper_or_digit = true;
      for (unsigned char c : x)
        if (!((c >= 'A' && c <= 'Z') || ascii_digit(c))) upper_or_digit = false;
      if (upper_or_digit) return kAwsKey;
    }
    return bearer_or_nothing;
  }
  if (n >= 39 && x.starts_with(kGooglePrefix) && all_token(x.substr(kGooglePrefix.size()))) return kGoogleKey;
  if (n >= 30 && x.starts_with(kJwtPrefix)) {
    std::size_t a = x.find('.');
    std::size_t b = a == std::string_view::npos ? a : x.find('.', a + 1);
    if (a != std::string_view::npos && b != std::string_view::npos && x.find('.', b + 1) == std::string_view::npos &&
        a > 0 && b > a + 1 && b + 1 < n)
      return kJwt;
  }
  if ((n == 32 || n == 40 || n == 64 || n == 128) && all_hex(x)) return bearer_or_nothing;
  if (n < 32 || !all_token(x)) return bearer_or_nothing;
  if (is_uuid(x)) return bearer_or_nothing;
  bool digit = false, letter = false;
  for (unsigned char c : x) {
    digit = digit || ascii_digit(c);
    letter = letter || ascii_letter(c);
  }
  if (digit && letter) return bearer ? kBearer : kHighEntropy;
  return bearer_or_nothing;
}

// Up to this many findings or flagged words of one line are compared one by one; beyond it, a
// hash set keeps each comparison cheap however many a long line has.
constexpr std::size_t kFew = 8;

// Collects the findings of one scan, refusing a repeated (line, rule, excerpt). Findings of
// earlier lines differ by their line number, so only this line's are compared: one by one while
// they are few, then through a hash set of their positions in the output.
class Collector {
 public:
  explicit Collector(std::vector<Finding>& out) : out_(out), seen_(fresh_set()) {}

  void start_line(std::uint64_t line) {
    line_ = line;
    line_start_ = out_.size();
    // A new set, not a cleared one: clearing costs as much as the largest set ever was.
    if (!seen_.empty()) seen_ = fresh_set();
  }

  void add(std::string_view matched, const char* rule, bool personal) {
    char buffer[7];
    std::string_view quick = short_excerpt(matched, buffer);
    std::string made;
    if (quick.empty()) {
      made = excerpt(matched);
      quick = made;
    }
    const Key key{rule, quick};
    if (out_.size() - line_start_ <= kFew) {
      for (std::size_t i = line_start_; i < out_.size(); ++i)
        if (key_of(out_, i) == key) return;
    } else {
      if (seen_.empty())
        for (std::size_t i = line_start_; i < out_.size(); ++i) seen_.insert(i);
      if (seen_.find(key) != seen_.end()) return;
    }
    out_.push_back(Finding{made.empty() ? std::string(quick) : std::move(made), rule, line_, personal});
    if (!seen_.empty()) seen_.insert(out_.size() - 1);
  }

 private:
  struct Key {
    std::string_view rule;
    std::string_view excerpt;
    bool operator==(const Key&) const = default;
  };
  static Key key_of(const std::vector<Finding>& out, std::size_t i) { return {out[i].rule, out[i].excerpt}; }

  struct Hash {
    using is_transparent = void;
    const std::vector<Finding>* out;
    std::size_t operator()(const Key& k) const {
      const std::size_t h = std::hash<std::string_view>{}(k.excerpt);
      return h ^ (std::hash<std::string_view>{}(k.rule) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
    std::size_t operator()(std::size_t i) const { return (*this)(key_of(*out, i)); }
  };
  struct Same {
    using is_transparent = void;
    const std::vector<Finding>* out;
    Key key(const Key& k) const { return k; }
    Key key(std::size_t i) const { return key_of(*out, i); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  using Set = std::unordered_set<std::size_t, Hash, Same>;
  Set fresh_set() const { return Set(0, Hash{&out_}, Same{&out_}); }

  std::vector<Finding>& out_;
  Set seen_;
  std::uint64_t line_ = 0;
  std::size_t line_start_ = 0;
};

void home_path(std::string_view c, Collector& found) {
  std::size_t at = c.find("/Users/");
  std::size_t skip = 7;
  if (at == std::string_view::npos) {
    at = c.find("/home/");
    skip = 6;
  }
  if (at == std::string_view::npos) return;
  std::string_view rest = c.substr(at);
  std::string_view user = rest.substr(skip);
  user = user.substr(0, user.find('/'));
  if (!user.empty() && user.front() != '.') found.add(rest, kHomePath, true);
}

void email(std::string_view c, Collector& found) {
  std::size_t at = c.find('@');
  if (at == std::string_view::npos || at == 0) return;
  if (c.find('.', at + 1) == std::string_view::npos) return;
  if (c.back() == '.') return;
  if (c.substr(0, at).find('/') != std::string_view::npos) return;
  found.add(c, kEmail, true);
}

// The ASCII bytes that end a value; a byte from 0x80 may start wide white space, which does too.
struct ValueEndBytes {
  unsigned char of[256];  // 0 no, 1 yes, 2 look at the character
  constexpr ValueEndBytes() : of() {
    for (int c = 0; c < 256; ++c)
      of[c] = c >= 0x80 ? 2
              : (c == '"' || c == '\'' || c == ',' || c == ';' || c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1
                                                                                                        : 0;
  }
};
constexpr ValueEndBytes kValueEnds;

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether one of eight loaded bytes is below `bound` (at most 0x80); may also say so for a byte
// above one that is, which the byte-wise look that follows sorts out.
bool some_byte_below(std::uint64_t v, unsigned char bound) { return ((v - kEveryByte * bound) & ~v & kHighBits) != 0; }

// The bytes of eight loaded ones that are `b`, each as its high bit; exact, unlike the test above.
std::uint64_t bytes_equal_to(std::uint64_t v, unsigned char b) {
  const std::uint64_t x = v ^ (kEveryByte * b);
  return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

// Whether one of eight loaded bytes is `b`.
bool some_byte_is(std::uint64_t v, unsigned char b) { return some_byte_below(v ^ (kEveryByte * b), 1); }

// The first value end at or after `i`, or the line's end; eight bytes at a time while there is none.
std::size_t next_value_end(std::string_view line, std::size_t i) {
  const std::size_t n = line.size();
  while (i < n) {
    if (i + 8 <= n) {
      const std::uint64_t v = load8(line.data() + i);
      if (!(v & kHighBits) && !some_byte_below(v, 0x0E) && !some_byte_is(v, ' ') && !some_byte_is(v, '"') &&
          !some_byte_is(v, '\'') && !some_byte_is(v, ',') && !some_byte_is(v, ';')) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t stop = std::min(i + 8, n); i < stop; ++i) {
      const unsigned char kind = kValueEnds.of[static_cast<unsigned char>(line[i])];
      if (kind == 1 || (kind == 2 && space_at(line, i) > 0)) return i;
    }
  }
  return n;
}

// The first "=" or ":" at or after `i`, or the line's end; eight bytes at a time.
std::size_t next_sign(std::string_view line, std::size_t i) {
  const std::size_t n = line.size();
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = load8(line.data() + i);
    if (const std::uint64_t signs = bytes_equal_to(v, '=') | bytes_equal_to(v, ':'))
      return i + static_cast<std::size_t>(std::countr_zero(signs)) / 8;
  }
  while (i < n && line[i] != '=' && line[i] != ':') ++i;
  return i;
}

bool quote_or_blank(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

bool same_letters(const char* at, std::string_view keyword) {
  for (std::size_t k = 0; k < keyword.size(); ++k) {
    char c = at[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[k]) return false;
  }
  return true;
}

// Up to the first eight bytes of a keyword or marker, for comparing them with one 8-byte load of a
// line: byte k of the load is byte k of the text. Letters compare in either case (an input byte
// with 0x20 set is that lower-case letter only when it was the letter in one case or the other);
// other bytes compare exactly, and bytes past the word are masked out.
struct Prefix8 {
  std::uint64_t fold = 0;
  std::uint64_t mask = 0;
  std::uint64_t bytes = 0;
};

constexpr Prefix8 prefix8_of(std::string_view word) {
  Prefix8 p;
  for (std::size_t k = 0; k < word.size() && k < 8; ++k) {
    auto b = static_cast<unsigned char>(word[k]);
    const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
    if (letter) {
      b = static_cast<unsigned char>(b | 0x20);
      p.fold |= std::uint64_t{0x20} << (8 * k);
    }
    p.mask |= std::uint64_t{0xFF} << (8 * k);
    p.bytes |= std::uint64_t{b} << (8 * k);
  }
  return p;
}

template <std::size_t N>
constexpr std::array<Prefix8, N> prefixes_of(const std::array<std::string_view, N>& words) {
  std::array<Prefix8, N> out{};
  for (std::size_t k = 0; k < N; ++k) out[k] = prefix8_of(words[k]);
  return out;
}

constexpr auto kKeywordPrefixes = prefixes_of(kKeywords);
constexpr auto kMarkerPrefixes = prefixes_of(kMarkers);

// Whether `word` (in either case) starts at `at`, given the 8 bytes loaded there.
bool word_at(const char* at, std::uint64_t loaded, const Prefix8& prefix, std::string_view word) {
  if (((loaded | prefix.fold) & prefix.mask) != prefix.bytes) return false;
  return word.size() <= 8 || same_letters(at + 8, word.substr(8));
}

// The keywords that start with a byte (in either case), as bits of kKeywords.
struct KeywordFirstBytes {
  std::uint32_t of[256];
  constexpr KeywordFirstBytes() : of() {
    for (std::size_t k = 0; k < kKeywords.size(); ++k) {
      const auto first = static_cast<unsigned char>(kKeywords[k][0]);
      of[first] |= 1u << k;
      if (first >= 'a' && first <= 'z') of[first - 'a' + 'A'] |= 1u << k;
    }
  }
};
constexpr KeywordFirstBytes kKeywordsByFirstByte;

// The first four bytes of a word with 0x20 set in each: the same value for the word in any case.
// Other bytes can share it, so a match only says which keywords to compare in full.
constexpr std::uint32_t folded4(std::string_view word) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v |= std::uint32_t{static_cast<unsigned char>(word[k] | 0x20)} << (8 * k);
  return v;
}

// The keywords (bits of kKeywords) that may start with four bytes, given with 0x20 set in each.
constexpr std::uint32_t keywords_starting(std::uint32_t four) {
  switch (four) {
    case folded4("pass"): return 0b11;  // password, passwd
    case folded4("secr"): return 1u << 2;
    case folded4("toke"): return 1u << 3;
    case folded4("api_"): return 1u << 4;
    case folded4("apik"): return 1u << 5;
    case folded4("api-"): return 1u << 6;
    case folded4("acce"): return 1u << 7;
    case folded4("priv"): return 1u << 8;
    case folded4("auth"): return 1u << 9;
    default: return 0;
  }
}

// Every keyword has at least five bytes and is found through its first four.
constexpr bool keywords_start_as_listed() {
  for (std::size_t k = 0; k < kKeywords.size(); ++k)
    if (kKeywords[k].size() < 5 || !(keywords_starting(folded4(kKeywords[k])) & (1u << k))) return false;
  return true;
}
static_assert(keywords_start_as_listed());

// The keywords (bits of kKeywords) that occur, in any case, within the bytes [from, to) of a line.
std::uint32_t keywords_in(std::string_view line, std::size_t from, std::size_t to) {
  std::uint32_t found = 0;
  for (std::size_t at = from; at + 5 <= to; ++at) {
    const char* here = line.data() + at;
    if (at + 8 <= line.size()) {
      const std::uint64_t loaded = load8(here);
      std::uint32_t maybe = keywords_starting(static_cast<std::uint32_t>(loaded | 0x20202020u)) & ~found;
      while (maybe) {
        const auto k = static_cast<std::size_t>(std::countr_zero(maybe));
        maybe &= maybe - 1;
        if (at + kKeywords[k].size() <= to && word_at(here, loaded, kKeywordPrefixes[k], kKeywords[k])) found |= 1u << k;
      }
      continue;
    }
    std::uint32_t maybe = kKeywordsByFirstByte.of[static_cast<unsigned char>(line[at])] & ~found;
    while (maybe) {
      const auto k = static_cast<std::size_t>(std::countr_zero(maybe));
      maybe &= maybe - 1;
      if (at + kKeywords[k].size() <= to && same_letters(here, kKeywords[k])) found |= 1u << k;
    }
  }
  return found;
}

// The marker that starts with a byte (in either case), or -1.
struct MarkerFirstBytes {
  signed char of[256];
  constexpr MarkerFirstBytes() : of() {
    for (int b = 0; b < 256; ++b) of[b] = -1;
    for (std::size_t k = 0; k < kMarkers.size(); ++k) {
      const auto first = static_cast<unsigned char>(kMarkers[k][0]);
      of[first] = static_cast<signed char>(k);
      if (first >= 'a' && first <= 'z') of[first - 'a' + 'A'] = static_cast<signed char>(k);
    }
  }
};
constexpr MarkerFirstBytes kMarkerByFirstByte;

// Where the marker words of example values (kMarkers) occur in one line, found once so that every
// value taken from the line is checked without being copied or searched again.
class MarkerIndex {
 public:
  explicit MarkerIndex(std::string_view line) {
    std::size_t p = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time: only where the first two bytes of a marker stand is it looked
    // for in full. Letters compare in either case: a byte with 0x20 set is a lower-case letter
    // only when it was that letter in one case or the other.
    for (; p + 17 <= line.size(); p += 16) {
      const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + p));
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + p + 1));
      const __m128i case_bit = _mm_set1_epi8(0x20);
      const __m128i first_folded = _mm_or_si128(first, case_bit);
      const __m128i second_folded = _mm_or_si128(second, case_bit);
      auto pair = [](__m128i one, __m128i two, char a, char b) {
        return _mm_and_si128(_mm_cmpeq_epi8(one, _mm_set1_epi8(a)), _mm_cmpeq_epi8(two, _mm_set1_epi8(b)));
      };
      static_assert(kMarkers[0].starts_with("yo") && kMarkers[1].starts_with("ex") && kMarkers[2].starts_with("xx") &&
                    kMarkers[3].starts_with("re") && kMarkers[4].starts_with("ch") && kMarkers[5].starts_with("pl") &&
                    kMarkers[6].starts_with("**") && kMarkers[7].starts_with(".."));
      const __m128i starts = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(pair(first_folded, second_folded, 'y', 'o'), pair(first_folded, second_folded, 'e', 'x')),
                       _mm_or_si128(pair(first_folded, second_folded, 'x', 'x'), pair(first_folded, second_folded, 'r', 'e'))),
          _mm_or_si128(_mm_or_si128(pair(first_folded, second_folded, 'c', 'h'), pair(first_folded, second_folded, 'p', 'l')),
                       _mm_or_si128(pair(first, second, '*', '*'), pair(first, second, '.', '.'))));
      for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(starts)); bits; bits &= bits - 1)
        look_at(line, p + static_cast<std::size_t>(std::countr_zero(bits)));
    }
#endif
    for (; p < line.size(); ++p) look_at(line, p);
    // ends_[k] becomes the smallest end of the markers starting at starts_[k] or later.
    for (std::size_t k = ends_.size(); k-- > 1;) ends_[k - 1] = std::min(ends_[k - 1], ends_[k]);
  }

  // Whether a marker lies wholly inside the bytes [from, to) of the line.
  bool inside(std::size_t from, std::size_t to) const {
    auto k = static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), from) - starts_.begin());
    return k < starts_.size() && ends_[k] <= to;
  }

 private:
  // Notes the marker that starts at byte `p` of the line, if one does.
  void look_at(std::string_view line, std::size_t p) {
    const int k = kMarkerByFirstByte.of[static_cast<unsigned char>(line[p])];
    if (k < 0) return;
    const auto marker = kMarkers[static_cast<std::size_t>(k)];
    if (p + marker.size() > line.size()) return;
    const char* here = line.data() + p;
    const bool found = p + 8 <= line.size()
                           ? word_at(here, load8(here), kMarkerPrefixes[static_cast<std::size_t>(k)], marker)
                           : same_letters(here, marker);
    if (found) {
      starts_.push_back(p);
      ends_.push_back(p + marker.size());
    }
  }

  std::vector<std::size_t> starts_;
  std::vector<std::size_t> ends_;
};

// Whether every character of a non-empty value is the same one.
bool one_character(std::string_view value) {
  // An ASCII first character is one byte: a different second byte settles it.
  if (value.size() >= 2 && static_cast<unsigned char>(value[0]) < 0x80 && value[1] != value[0]) return false;
  std::size_t i = 0;
  const char32_t first = text::next_scalar(value, i);
  while (i < value.size())
    if (text::next_scalar(value, i) != first) return false;
  return true;
}

// `placeholder` for the value at bytes [from, to) of a line whose markers are indexed.
bool placeholder_at(std::string_view line, std::size_t from, std::size_t to, const MarkerIndex& markers) {
  if (from >= to) return true;
  switch (line[from]) {
    case '[': case '{': case '$': case '%': case '<':
      return true;
    default:
      break;
  }
  return markers.inside(from, to) || one_character(line.substr(from, to - from));
}

// Whether two runs of a line hold the same bytes; short ones compared in one load.
bool same_run(std::string_view line, std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* end = line.data() + line.size();
  if (a.size() <= 8 && a.data() + 8 <= end && b.data() + 8 <= end) {
    const std::uint64_t mask = a.size() == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * a.size())) - 1;
    return ((load8(a.data()) ^ load8(b.data())) & mask) == 0;
  }
  return a == b;
}

// A value assigned on a line, with the keywords it is assigned to.
struct Assigned {
  std::uint32_t keywords = 0;  // bit k: keyword k occurs in the run before the sign
  std::string_view value;
};

// The values assigned to the keywords on one line, in the order of their signs, each with the
// keywords it is assigned to.
//
// An occurrence of a keyword counts when the token characters after it, then spaces, tabs and
// quotes, lead to "=" or ":". Keywords are made of token characters, so the occurrences that lead
// to a given sign are exactly those inside the run of token characters that ends before the
// blanks in front of that sign. The scan therefore starts from the signs and looks for keywords
// only in those runs.
//
// The work stays linear in the line however many signs it has: the runs before the signs do not
// overlap, a value starts no earlier than the value of an earlier sign, so the value end found for
// one sign serves every later value that starts before it, and the markers are indexed once. The
// one-character check stops at the first different character, which comes at the latest at the
// next qualifying sign (its keyword and sign are not one repeated character).
//
// Kept out of line: it runs only for lines with a sign, and inlined it slows the word pass that
// every line goes through.
[[gnu::noinline]] std::vector<Assigned> assignments(std::string_view line) {
  std::vector<Assigned> signs;
  std::optional<MarkerIndex> markers;
  // No value end lies in [clear_from, end_at), and end_at is a value end or the line's end.
  std::size_t clear_from = 0;
  std::size_t end_at = 0;
  // The last run looked at for keywords, and the keywords in it.
  std::string_view last_run;
  std::uint32_t last_keywords = 0;
  const std::size_t n = line.size();
  for (std::size_t s = next_sign(line, 0); s < n; s = next_sign(line, s + 1)) {
    std::size_t e = s;
    while (e > 0 && quote_or_blank(line[e - 1])) --e;
    std::size_t r = e;
    while (r > 0 && kTokenBytes.of[static_cast<unsigned char>(line[r - 1])]) --r;
    if (e - r < 5) continue;  // shorter than every keyword
    Assigned sign;
    // Lines of repeated assignments ask about the same run again and again.
    const std::string_view run = line.substr(r, e - r);
    if (!same_run(line, run, last_run)) {
      last_run = run;
      last_keywords = keywords_in(line, r, e);
    }
    sign.keywords = last_keywords;
    if (!sign.keywords) continue;
    std::size_t i = s + 1;
    while (i < n && (quote_or_blank(line[i]) || line[i] == '=')) ++i;
    const std::size_t start = i;
    if (start < clear_from || start > end_at) {
      clear_from = start;
      end_at = next_value_end(line, start);
    }
    if (end_at - start < 8) continue;
    if (!markers) markers.emplace(line);
    if (placeholder_at(line, start, end_at, *markers)) continue;
    sign.value = line.substr(start, end_at - start);
    signs.push_back(sign);
  }
  return signs;
}

void scan_line(std::string_view line, Collector& found) {
  const std::size_t n = line.size();

  // 1. A PEM private key boundary.
  if (std::memchr(line.data(), '-', n) && ::memmem(line.data(), n, kPemBegin.data(), kPemBegin.size()) &&
      ::memmem(line.data(), n, kPemPrivateEnd.data(), kPemPrivateEnd.size()))
    found.add(kPemBegin.substr(0, kPemBegin.size() - 1), kPrivateKey, false);

  // 2. Word rules.
  std::vector<std::string_view> flagged;
  std::string_view previous;
  unsigned char line_classes = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t sp;
    while (i < n && (sp = space_at(line, i)) > 0) i += sp;
    if (i >= n) break;
    const std::size_t start = i;
    unsigned char classes = 0;
    while (i < n) {
#if defined(__SSE2__)
      // Sixteen bytes at a time up to the first that may end the word (white space or a byte from
      // 0x80), taking the classes of "=", "@", "/" and ":" on the way.
      if (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
        const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x09)), _mm_min_epu8(v, _mm_set1_epi8(0x0D)));
        const auto stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(controls, _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))), v)));
        const unsigned before = stops ? (1u << std::countr_zero(stops)) - 1 : 0xFFFFu;
        auto any = [&](char b) { return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(b)))) & before) != 0; };
        if (any('=')) classes |= kEquals;
        if (any('@')) classes |= kAt;
        if (any('/')) classes |= kSlash;
        if (any(':')) classes |= kColon;
        if (!stops) {
          i += 16;
          continue;
        }
        i += static_cast<std::size_t>(std::countr_zero(stops));
      }
#endif
      unsigned char c = kBytes.of[static_cast<unsigned char>(line[i])];
      if (c == kPlain) {
        ++i;
      } else if (c == kSpace) {
        break;
      } else if (c == kWide) {
        std::size_t j = i;
        if (wide_space(text::next_scalar(line, j))) break;
        i = j;
      } else {
        classes |= c;
        ++i;
      }
    }
    std::string_view word = line.substr(start, i - start);
    line_classes |= classes;

    std::string_view c = trim_word(word);
    const bool after_bearer = previous == "Bearer";
    auto test = [&](std::string_view x) {
      // Under 15 bytes only a bearer token could be named, and that needs 20.
      if (x.size() < 15) return;
      if (const char* rule = token_rule(x, after_bearer)) {
        found.add(x, rule, false);
        flagged.push_back(x);
      }
    };
    test(c);
    if (classes & kEquals) test(trim_word(c.substr(c.find('=') + 1)));
    if (classes & kSlash) home_path(c, found);
    if (classes & kAt) email(c, found);
    previous = word;
  }

  // 3. Values assigned to password-like names, which need an "=" or ":". A value that a word rule
  // already flagged is not named again. Values can be long and overlap (each runs to the next value
  // end), so with many flagged words only the values as long as one of them are looked up.
  if (!(line_classes & (kEquals | kColon))) return;
  const std::vector<Assigned> assigned = assignments(line);
  if (assigned.empty()) return;
  std::vector<bool> named(flagged.empty() ? 0 : assigned.size());
  if (flagged.empty()) {
    // Nothing named: every value is looked at.
  } else if (flagged.size() <= kFew) {
    for (std::size_t a = 0; a < assigned.size(); ++a)
      named[a] = std::find(flagged.begin(), flagged.end(), assigned[a].value) != flagged.end();
  } else {
    const std::unordered_set<std::string_view> words(flagged.begin(), flagged.end());
    std::unordered_set<std::size_t> sizes;
    for (std::string_view f : flagged) sizes.insert(f.size());
    for (std::size_t a = 0; a < assigned.size(); ++a)
      named[a] = sizes.contains(assigned[a].value.size()) && words.contains(assigned[a].value);
  }
  // In keyword order and, for each keyword, in the order of its occurrences.
  std::uint32_t present = 0;
  for (const Assigned& a : assigned) present |= a.keywords;
  for (; present; present &= present - 1) {
    const std::uint32_t bit = 1u << std::countr_zero(present);
    // A value whose first four bytes are ASCII and equal the last one's has its excerpt, so is
    // already listed. (Values have at least eight bytes.) Four bytes that are not all ASCII hold
    // fewer than four characters, and the excerpt takes the bytes after them too.
    constexpr std::uint32_t kHighBits4 = 0x80808080u;
    std::uint32_t last = kHighBits4;  // none: no ASCII value starts so
    for (std::size_t a = 0; a < assigned.size(); ++a) {
      if (!(assigned[a].keywords & bit) || (!named.empty() && named[a])) continue;
      const std::string_view value = assigned[a].value;
      std::uint32_t first4;
      std::memcpy(&first4, value.data(), 4);
      const bool ascii = (first4 & kHighBits4) == 0;
      if (ascii && first4 == last) continue;
      found.add(value, kAssignment, false);
      last = ascii ? first4 : kHighBits4;
    }
  }
}

}  // namespace

bool placeholder(std::string_view value) { return placeholder_at(value, 0, value.size(), MarkerIndex(value)); }

std::vector<Finding> scan(std::string_view text) {
  std::vector<Finding> out;
  Collector found(out);
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    found.start_line(++number);
    scan_line(line, found);
    pos = end + 1;
  }
  return out;
}

}  // namespace noxel_core::secrets
