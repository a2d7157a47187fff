#include "store/secrets.hpp"

#include <array>
#include <cstring>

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

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool token_char(unsigned char c) { return ascii_alnum(c) || c == '-' || c == '_'; }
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

std::string excerpt(std::string_view matched) { return text::cut(matched, 4) + "***"; }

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

// Collects the findings of one scan, refusing a repeated (line, rule, excerpt).
class Collector {
 public:
  explicit Collector(std::vector<Finding>& out) : out_(out) {}

  void start_line(std::uint64_t line) {
    line_ = line;
    line_start_ = out_.size();
  }

  void add(std::string_view matched, const char* rule, bool personal) {
    std::string ex = excerpt(matched);
    // Findings of earlier lines differ by their line number, so only this line's can repeat.
    for (std::size_t i = line_start_; i < out_.size(); ++i)
      if (out_[i].rule == rule && out_[i].excerpt == ex) return;
    out_.push_back(Finding{std::move(ex), rule, line_, personal});
  }

 private:
  std::vector<Finding>& out_;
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

bool value_end(std::string_view line, std::size_t i) {
  char c = line[i];
  return c == '"' || c == '\'' || c == ',' || c == ';' || space_at(line, i) > 0;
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

// Values assigned to the keywords on one line, in keyword order and, for each keyword, in the
// order of its occurrences.
//
// An occurrence of a keyword counts when the token characters after it, then spaces, tabs and
// quotes, lead to "=" or ":". Keywords are made of token characters, so the occurrences that lead
// to a given sign are exactly those inside the run of token characters that ends before the
// blanks in front of that sign. The scan therefore starts from the signs and looks for keywords
// only in those runs.
std::vector<std::string_view> assignments(std::string_view line) {
  struct Sign {
    std::uint32_t keywords = 0;  // bit k: keyword k occurs in the run before the sign
    std::string_view value;
  };
  std::vector<Sign> signs;
  const std::size_t n = line.size();
  for (std::size_t s = 0; s < n; ++s) {
    if (line[s] != '=' && line[s] != ':') continue;
    std::size_t e = s;
    while (e > 0 && quote_or_blank(line[e - 1])) --e;
    std::size_t r = e;
    while (r > 0 && token_char(static_cast<unsigned char>(line[r - 1]))) --r;
    if (e - r < 5) continue;  // shorter than every keyword
    Sign sign;
    for (std::size_t k = 0; k < kKeywords.size(); ++k) {
      const auto keyword = kKeywords[k];
      for (std::size_t at = r; at + keyword.size() <= e; ++at)
        if (same_letters(line.data() + at, keyword)) {
          sign.keywords |= 1u << k;
          break;
        }
    }
    if (!sign.keywords) continue;
    std::size_t i = s + 1;
    while (i < n && (quote_or_blank(line[i]) || line[i] == '=')) ++i;
    std::size_t start = i;
    while (i < n && !value_end(line, i)) ++i;
    sign.value = line.substr(start, i - start);
    if (sign.value.size() >= 8 && !placeholder(sign.value)) signs.push_back(sign);
  }
  std::vector<std::string_view> values;
  for (std::size_t k = 0; k < kKeywords.size(); ++k)
    for (const auto& sign : signs)
      if (sign.keywords & (1u << k)) values.push_back(sign.value);
  return values;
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

  // 3. Values assigned to password-like names, which need an "=" or ":".
  if (!(line_classes & (kEquals | kColon))) return;
  for (std::string_view value : assignments(line)) {
    bool already = false;
    for (std::string_view f : flagged)
      if (f == value) already = true;
    if (!already) found.add(value, kAssignment, false);
  }
}

}  // namespace

bool placeholder(std::string_view value) {
  if (value.empty()) return true;
  switch (value.front()) {
    case '[': case '{': case '$': case '%': case '<':
      return true;
    default:
      break;
  }
  std::string lower(value);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto marker : kMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  std::size_t i = 0;
  const char32_t first = text::next_scalar(value, i);
  while (i < value.size())
    if (text::next_scalar(value, i) != first) return false;
  return true;
}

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
