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

namespace noxel_core::json {

// ---------------------------------------------------------------- writing

void write_string(std::string& out, std::string_view s) {
  static constexpr char hexdig[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Copy a run of bytes that need no escaping in one go.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t start = i;
      char32_t c = text::next_scalar(s, i);
      if (c == 0xFFFD && i - start == 1)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(hexdig[b >> 4]);
          out.push_back(hexdig[b & 15]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out.push_back('"');
}

std::string float_text(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+02": split into sign, digits and exponent.
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = std::stoi(sci.substr(e + 1));
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

namespace {

// The binary subtype that marks a `written` record: its bytes are the record's compact text.
constexpr std::uint8_t kWrittenRecord = 0x4a;

std::optional<Ordered> record_of(const Value::binary_t& bytes) {
  if (!bytes.has_subtype() || bytes.subtype() != kWrittenRecord) return std::nullopt;
  auto read = parse_ordered(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read) return std::nullopt;
  return std::move(*read);
}

template <typename J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += float_text(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const std::optional<Ordered> record = record_of(v.get_binary());
      if (record)
        write_value(out, *record, indent, depth);
      else
        out += "null";
      break;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write_string(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Value written(const Ordered& record) {
  const std::string text = compact(record);
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenRecord);
}

std::optional<Ordered> written_record(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  return record_of(value.get_binary());
}

std::string compact(const Value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}
std::string compact(const Ordered& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}
std::string pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}
std::string pretty(const Ordered& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

// ---------------------------------------------------------------- parsing

namespace {

template <typename J>
class Parser {
 public:
  Parser(std::string_view s, ParseOptions o) : s_(s), opts_(o) {}

  Result<J> document() {
    J v;
    if (!value(v, 128)) return fail(err_);
    skip_ws();
    if (i_ < s_.size()) return fail(at_peek("trailing characters"));
    return v;
  }

 private:
  std::string_view s_;
  ParseOptions opts_;
  std::size_t i_ = 0;
  std::string err_;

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
        auto [at, fresh] = seen.try_emplace(key, seen.size());
        if (!fresh) {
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
    if (first == std::string_view::npos) return true;
    // Counts are bounded by the text's length and the exponent is clamped, so nothing overflows.
    constexpr std::int64_t kClamp = std::int64_t{1} << 40;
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
    if (!is_float) {
      if (negative) {
        std::int64_t n;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), n);
        if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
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

Result<Ordered> parse_ordered(std::string_view text, ParseOptions options) {
  return Parser<Ordered>(text, options).document();
}

// ---------------------------------------------------------------- typed reading

namespace {
std::string float_display(double d) {
  // Decimal notation without exponent, with a decimal point for whole numbers.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = float_text(d);
  if (s.find('e') == std::string::npos) return s;
  // Expand exponent form into plain decimals.
  return fmt::format("{:f}", d);
}
}  // namespace

std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_display(v.get<double>()));
    case Value::value_t::string: return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "null";
  }
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(found), expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// Any integer that fits: a value built in memory holds a non-negative `int` as a signed
// integer, the parser as an unsigned one.
template <typename T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  if (!v.is_number_integer()) return fail(invalid_type(v, name));
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return fail(invalid_value(v, name));
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
  return static_cast<T>(n);
}
}  // namespace

Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }

Result<std::int64_t> read_i64(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(n);
  }
  return fail(invalid_type(v, "i64"));
}

Result<double> read_f64(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return fail(invalid_type(v, "f64"));
}

Result<std::vector<std::string>> read_strings(const Value& v) {
  return read_seq<std::string>(v, [](const Value& e) { return read_string(e); });
}

Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                         RecordOptions options) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      if (idx == fields.size()) {
        if (options.deny_unknown) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) names.push_back(f.name);
          return fail(unknown_field(key, names));
        }
        continue;
      }
      seen[idx] = true;
      TRY_VOID(fields[idx].read(it.value()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
    return {};
  }
  if (v.is_array() && options.positional) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required)
          return fail(invalid_length(i, fmt::format("{} with {} elements", name, fields.size())));
        continue;
      }
      TRY_VOID(fields[i].read(v[i]));
    }
    if (v.size() > fields.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(v, name));
}

// ---------------------------------------------------------------- state files

namespace {

enum class Step { Read, Encoding, Content };

std::string named(const std::filesystem::path& path, const FileOptions& options, Step step, std::string_view reason) {
  using Named = FileOptions::Named;
  bool name = options.named == Named::All || (options.named == Named::Bytes && step != Step::Content) ||
              (options.named == Named::Content && step != Step::Read);
  if (!name) return std::string(reason);
  if (options.name.empty()) return fmt::format("{}: {}", path.string(), reason);
  return fmt::format("{}: {}", options.name, reason);
}

Result<Value> parse_file(const std::filesystem::path& path, const FileOptions& options, std::string_view bytes) {
  if (options.check_utf8 && !text::is_valid_utf8(bytes))
    return fail(named(path, options, Step::Encoding, text::kNotUtf8));
  auto value = parse(bytes, {.refuse_duplicates = options.refuse_duplicates});
  if (!value) return fail(named(path, options, Step::Content, value.error()));
  return value;
}

}  // namespace

std::string content_failure(const std::filesystem::path& path, const FileOptions& options, std::string_view reason) {
  return named(path, options, Step::Content, reason);
}

Result<std::optional<Value>> read_file(const std::filesystem::path& path, const FileOptions& options) {
  auto bytes = fileio::read_file_if_exists(path);
  if (!bytes) return fail(named(path, options, Step::Read, bytes.error()));
  if (!*bytes) return std::optional<Value>();
  return std::optional<Value>(TRY(parse_file(path, options, **bytes)));
}

Result<Value> read_file_required(const std::filesystem::path& path, const FileOptions& options) {
  auto bytes = fileio::read_file(path);
  if (!bytes) return fail(named(path, options, Step::Read, bytes.error()));
  return parse_file(path, options, *bytes);
}

Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto find = [&](const std::string& s) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return fail(unknown_variant(s, names));
  };
  if (v.is_string()) return find(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto idx = TRY(find(it.key()));
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit variant"));
    return idx;
  }
  return fail(invalid_type(v, "string or map"));
}

}  // namespace noxel_core::json
