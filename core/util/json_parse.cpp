/*
 * Reads JSON text by recursive descent: document() asks value() for one value, which picks a
 * reader by its first byte, and the array and object readers call value() again for what they
 * hold. The cursor i_, the count of values and the error text are shared by these readers. A
 * reader that fails writes the error text and returns false, and its caller must return false at
 * once, so the first failure is the one reported. One template builds either object kind, sorted
 * or in written order.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "util/fileio.hpp"
#include "util/text.hpp"

// Reading JSON text into values, strictly, within the limits the caller gives.
namespace noxel_core::json {

namespace {

template <typename J>
class Parser {
 public:
  Parser(std::string_view s, ParseOptions o) : s_(s), opts_(o) {}

  Result<J> document() {
    J v;
    // A container lowers the depth by one on entry and fails on reaching 0, so 127 nested
    // containers read and the 128th is refused. This bounds the recursion.
    if (!value(v, 128)) return fail(err_);
    skip_ws();
    if (i_ < s_.size()) return fail(at_peek("trailing characters"));
    return v;
  }

 private:
  std::string_view s_;
  ParseOptions opts_;
  std::size_t i_ = 0;
  // Values begun so far in the whole text, nested ones included; keys do not count.
  std::size_t values_ = 0;
  std::string err_;

  // `at` is a count of bytes from the start of the text and must not pass its end. Columns count
  // bytes after the last newline, so a position just past one is column 0. The scan from the start
  // runs only on failure.
  std::string position_text(std::size_t at) const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    return fmt::format("at line {} column {}", line, at - start_of_line);
  }
  std::string at_here(std::string_view msg) const { return fmt::format("{} {}", msg, position_text(i_)); }
  // For a byte looked at but not consumed: it is counted too, capped at the end of the text. On
  // "x" with i_ at 0 this gives column 1, and on empty text column 0.
  std::string at_peek(std::string_view msg) const {
    return fmt::format("{} {}", msg, position_text(std::min(s_.size(), i_ + 1)));
  }
  bool error_here(std::string_view msg) {
    err_ = at_here(msg);
    return false;
  }
  bool error_peek(std::string_view msg) {
    err_ = at_peek(msg);
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // The caller has consumed the first letter. A mismatching byte is consumed before the report, so
  // "trux" fails at column 4.
  bool ident(std::string_view rest) {
    for (char c : rest) {
      if (i_ >= s_.size()) return error_here("EOF while parsing a value");
      if (s_[i_++] != c) return error_here("expected ident");
    }
    return true;
  }

  bool value(J& out, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return error_peek("EOF while parsing a value");
    // Compared before the count grows, so exactly most_values values pass. With a bound of 3,
    // `[1,2,3]` fails at its last element, since the array itself was the first value.
    if (values_++ == opts_.most_values) return error_peek(fmt::format("more than {} values", opts_.most_values));
    char c = s_[i_];
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out = false;
        return true;
      case '"': {
        ++i_;
        std::string str;
        if (!string_body(str)) return false;
        out = std::move(str);
        return true;
      }
      case '[':
        if (--depth == 0) return error_peek("recursion limit exceeded");
        ++i_;
        return array(out, depth);
      case '{':
        if (--depth == 0) return error_peek("recursion limit exceeded");
        ++i_;
        return object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return error_peek("expected value");
    }
  }

  bool array(J& out, int depth) {
    out = J::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      J elem;
      if (!value(elem, depth)) return false;
      out.push_back(std::move(elem));
      skip_ws();
      if (i_ >= s_.size()) return error_peek("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return error_peek("expected `,` or `]`");
      ++i_;
      skip_ws();
      // Caught here for its own message; value() would only say that a value was expected.
      if (i_ < s_.size() && s_[i_] == ']') return error_peek("trailing comma");
    }
  }

  bool object(J& out, int depth) {
    out = J::object();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    // Where each key sits among the members read so far. An ordered object is a plain list,
    // so members are appended and repeats found here, never by searching the list.
    std::unordered_map<std::string, std::size_t> seen;
    constexpr bool ordered = !std::is_same_v<J, Value>;
    // Direct access to the container inside `out`, which must already be an object, or get_ptr
    // would give null.
    auto& members = *out.template get_ptr<typename J::object_t*>();
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return error_peek("EOF while parsing a value");
      if (s_[i_] != '"') return error_peek("key must be a string");
      ++i_;
      std::string key;
      if (!string_body(key)) return false;
      [[maybe_unused]] std::size_t* earlier = nullptr;
      if (ordered || opts_.refuse_duplicates) {
        // In an ordered object each new key adds one member, so the size of `seen` before the
        // insertion is the index its member will get. The key is copied, since the original is
        // moved into the member later.
        auto [at, fresh] = seen.try_emplace(key, seen.size());
        if (!fresh) {
          // Refused before its value is read: `{"a":1,"a":2}` fails at column 10, the second key's
          // closing quote.
          if (opts_.refuse_duplicates) return error_here(fmt::format("duplicate field `{}`", key));
          earlier = &at->second;
        }
      }
      skip_ws();
      if (i_ >= s_.size()) return error_peek("EOF while parsing an object");
      if (s_[i_] != ':') return error_peek("expected `:`");
      ++i_;
      J member;
      if (!value(member, depth)) return false;
      // A repeated key keeps its first place and takes the last value.
      if constexpr (ordered) {
        if (earlier)
          (members.begin() + static_cast<std::ptrdiff_t>(*earlier))->second = std::move(member);
        else
          members.emplace_back(std::move(key), std::move(member));
      } else {
        members.insert_or_assign(std::move(key), std::move(member));
      }
      skip_ws();
      if (i_ >= s_.size()) return error_peek("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return error_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return error_peek("trailing comma");
    }
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return error_here("EOF while parsing a string");
      char c = s_[i_++];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return error_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Starts just after the opening quote and consumes the closing one; `out` gets the decoded text.
  // Keys and string values both come through here.
  bool string_body(std::string& out) {
    // Room for the raw text up to the next quote at once, so a long string is not regrown as it
    // is copied: an escape-free string needs exactly that, one with escapes about as much.
    if (const void* quote = std::memchr(s_.data() + i_, '"', s_.size() - i_))
      out.reserve(static_cast<std::size_t>(static_cast<const char*>(quote) - (s_.data() + i_)));
    while (true) {
      if (i_ >= s_.size()) return error_here("EOF while parsing a string");
      unsigned char b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return true;
      }
      if (b == '\\') {
        ++i_;
        if (i_ >= s_.size()) return error_here("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return error_here("EOF while parsing a string");
                return error_here("unexpected end of hex escape");
              }
              i_ += 2;
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return error_here("invalid escape");
        }
        continue;
      }
      if (b < 0x20) {
        // Consumed first, so a raw newline is reported on the next line at column 0.
        ++i_;
        return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (b < 0x80) {
        // Copy the whole run of plain characters at once.
        std::size_t end = i_ + 1;
        while (end < s_.size()) {
          unsigned char c = static_cast<unsigned char>(s_[end]);
          if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
          ++end;
        }
        out.append(s_.substr(i_, end - i_));
        i_ = end;
        continue;
      }
      std::size_t start = i_;
      char32_t c = text::next_scalar(s_, i_);
      // U+FFFD itself takes three bytes in UTF-8, so getting it for a single byte means that byte
      // was malformed.
      if (c == 0xFFFD && i_ - start == 1) return error_here("invalid unicode code point");
      out.append(s_.substr(start, i_ - start));
    }
  }

  bool digits_follow() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Whether a well-formed number that is not zero lies below 1 in magnitude: the power of ten
  // of its first non-zero digit, plus its exponent, is negative. A number out of range is tiny
  // exactly when this holds, however many digits or zeros it is written with.
  static bool below_one(std::string_view tok) {
    std::size_t e = tok.find_first_of("eE");
    std::string_view mantissa = tok.substr(0, e);
    if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
    std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    std::size_t first = mantissa.find_first_of("123456789");
    // No digit is other than zero, so the value is zero whatever the exponent, as in "0.0e99999".
    if (first == std::string_view::npos) return true;
    // Counts are bounded by the text's length and the exponent is clamped, so nothing overflows.
    constexpr std::int64_t kClamp = std::int64_t{1} << 40;
    // In "0.001e-400" the first non-zero digit is 3 places after the point, so the power is -3 and
    // the sum -403. For 1 with 400 zeros and e-10 the sum is 390: too large, not too small.
    std::int64_t power = first < point ? static_cast<std::int64_t>(point - first - 1)
                                       : -static_cast<std::int64_t>(first - point);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = tok.substr(e + 1);
      bool minus = digits.starts_with('-');
      if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
      for (char c : digits) exponent = std::min(kClamp, exponent * 10 + (c - '0'));
      if (minus) exponent = -exponent;
    }
    return power + exponent < 0;
  }

  // The grammar is checked by hand before from_chars sees the token, because from_chars alone
  // would accept forms JSON refuses, such as leading zeros. The caller guarantees that the first
  // byte is `-` or a digit.
  bool number(J& out) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
      if (i_ >= s_.size()) return error_peek("EOF while parsing a value");
      if (!digits_follow()) {
        ++i_;
        return error_here("invalid number");
      }
    }
    if (s_[i_] == '0') {
      ++i_;
      if (digits_follow()) return error_peek("invalid number");
    } else {
      while (digits_follow()) ++i_;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return error_peek("EOF while parsing a value");
      if (!digits_follow()) return error_peek("invalid number");
      while (digits_follow()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return error_peek("EOF while parsing a value");
      if (!digits_follow()) return error_peek("invalid number");
      while (digits_follow()) ++i_;
    }
    std::string_view tok = s_.substr(start, i_ - start);
    // Integers are kept exact where 64 bits hold them: negative ones signed, the others unsigned.
    // One that does not fit falls through and is read as a double, so 18446744073709551616 becomes
    // a float.
    if (!is_float) {
      if (negative) {
        std::int64_t n;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), n);
        if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
          // An integer has no negative zero, so -0 is stored as a float to keep its sign.
          if (n == 0)
            out = -0.0;
          else
            out = n;
          return true;
        }
      } else {
        std::uint64_t n;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), n);
        if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
          out = n;
          return true;
        }
      }
    }
    double d;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    // from_chars leaves `d` unset for both overflow and underflow, so the token's text has to tell
    // them apart.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      if (below_one(tok)) {
        out = negative ? -0.0 : 0.0;
        return true;
      }
      return error_here("number out of range");
    }
    if (r.ec != std::errc() || !std::isfinite(d)) return error_here("number out of range");
    out = d;
    return true;
  }
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
  return Parser<Value>(text, options).document();
}

// Members stay in the order written, where parse() gives them sorted by key; the limits and error
// sentences are the same.
Result<Ordered> parse_ordered(std::string_view text, ParseOptions options) {
  return Parser<Ordered>(text, options).document();
}

}  // namespace noxel_core::json
