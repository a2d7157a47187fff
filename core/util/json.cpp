/*
 * Writes JSON values as compact or pretty text through one recursive template, write_value, which
 * serves both the key-sorted Value and the order-keeping Ordered. Records with their own key
 * order, and text written earlier, travel inside a Value as binary nodes whose subtype tells the
 * two apart. The writer puts the content of such nodes in their place, and the reading functions
 * turn them back into values with the parser. WrittenArray keeps an array's text between calls and
 * rewrites only its tail.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "util/fileio.hpp"
#include "util/text.hpp"

// Writing JSON: compact and pretty text, numbers in their shortest exact form, and records that
// keep their key order inside a value.
namespace noxel_core::json {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  write_escaped(out, s);
  out.push_back('"');
}

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hexdig[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    // Copy a run of bytes that need no escaping in one go.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up need no escape but still end the run, because they must be decoded to
      // find invalid UTF-8.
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
      // A genuine U+FFFD takes three bytes in UTF-8, so this result after a single byte marks an
      // invalid one, and the replacement character is written for it. Other sequences are copied
      // from the source unchanged.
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
}

// Lets to_chars find the shortest digits that read back as `d`, then only places the decimal
// point. The result has a ".0" or an exponent where there is no fraction, so a reader still takes
// it for a float.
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
  // For 123.45 the digits are 12345 and exp10 is 2, so k = 2 - 4 = -2 and kk = 5 - 2 = 3: the
  // point goes after the third digit.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  // 1e15 has kk = 16 and is written out as "1000000000000000.0"; 1e16 has kk = 17 and falls
  // through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.0042 the digits are 42 and kk is -2, so two zeros follow the point. At kk = -5, as for
    // 1e-6, the exponent form takes over.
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
// The binary subtype that marks a `prewritten` value: its bytes are the value's compact text.
constexpr std::uint8_t kPrewritten = 0x4b;

std::string_view text_of(const Value::binary_t& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<Ordered> record_of(const Value::binary_t& bytes) {
  if (!bytes.has_subtype() || bytes.subtype() != kWrittenRecord) return std::nullopt;
  auto read = parse_ordered(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// `indent` is both the width of a level and the switch for pretty text: 0 gives compact text.
// `depth` is the level of `v` itself, so its members go one level deeper and its closing bracket
// returns to `depth`. The first line is never indented here, since the caller has already placed
// it. Each nested level is one more call on the stack.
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
      fmt::format_to(std::back_inserter(out), "{}", v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += float_text(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = v.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == kPrewritten) {
        // Compact text goes out as it stands; pretty text is the value's, indented for its depth.
        if (!indent) {
          out += text_of(bytes);
          break;
        }
        // Pretty text needs the value's structure, so the text is parsed again, in document order
        // to keep its keys as written. Text that does not parse becomes null, which keeps the
        // surrounding document well formed.
        if (auto read = parse_ordered(text_of(bytes))) {
          write_value(out, *read, indent, depth);
          break;
        }
        out += "null";
        break;
      }
      // Binary values with another subtype or none give no record and come out as null, since JSON
      // has no form for raw bytes.
      const std::optional<Ordered> record = record_of(bytes);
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

void add_member(Value& object, std::string_view key, Value value) {
  // Null has to become an object first: get_ref throws when the value is of any other type.
  if (object.is_null()) object = Value::object();
  auto& members = object.get_ref<Value::object_t&>();
  members.emplace_hint(members.end(), key, std::move(value));
}

Value written(const Ordered& record) {
  // The record is stored as text because converting it to a Value would sort its keys.
  const std::string text = compact(record);
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenRecord);
}

std::optional<Ordered> written_record(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  return record_of(value.get_binary());
}

Value prewritten(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kPrewritten);
}

std::optional<Ordered> carried(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  // Everything but prewritten text is left to record_of, which gives none for a subtype it does
  // not know.
  if (!bytes.has_subtype() || bytes.subtype() != kPrewritten) return record_of(bytes);
  auto read = parse_ordered(text_of(bytes));
  if (!read) return std::nullopt;
  return std::move(*read);
}

Value read_back(const Value& value) {
  if (!value.is_binary()) return value;
  const auto& bytes = value.get_binary();
  if (bytes.has_subtype() && bytes.subtype() == kPrewritten) {
    auto read = parse(text_of(bytes));
    // A prewritten text that does not parse reads back as null, while a record that does not parse
    // is given back below as the binary value it was.
    return read ? std::move(*read) : Value(nullptr);
  }
  if (auto record = record_of(bytes)) return Value(*record);
  return value;
}

const std::string& WrittenArray::text(std::size_t count, const std::function<Value(std::size_t)>& element) {
  // An element's text can stay only if it is unchanged, was written before and is still within
  // `count`. After five elements and changed(3), a call with count 6 keeps three and writes
  // elements 3, 4 and 5.
  const std::size_t kept = std::min({valid_, ends_.size(), count});
  // Cuts right after the last kept element, which also drops the old "]". "[1,22,3]" has the ends
  // 2, 5 and 7, so keeping two leaves "[1,22". With none kept only "[" stays, which relies on
  // `text_` never being empty.
  text_.resize(kept == 0 ? 1 : ends_[kept - 1]);
  ends_.resize(kept);
  for (std::size_t i = kept; i < count; ++i) {
    if (i > 0) text_.push_back(',');
    write_value(text_, element(i), 0, 0);
    ends_.push_back(text_.size());
  }
  text_.push_back(']');
  // The "]" lies beyond the last recorded end, so the next call can cut it off. The reference
  // returned is to the kept buffer, whose content the next call may change.
  valid_ = count;
  return text_;
}

std::string compact(const Value& v) {
  std::string out;
  // Room for the text carried by the value's members, at once: an answer that carries megabytes
  // of rows as text is then written into one buffer instead of a chain of ever larger ones.
  if (v.is_object() || v.is_array()) {
    std::size_t carried_bytes = 0;
    for (const auto& member : v)
      if (member.is_binary()) carried_bytes += member.get_binary().size();
    // An estimate, not a limit: only direct members are counted, and longer text simply makes the
    // buffer grow.
    if (carried_bytes > 0) out.reserve(carried_bytes + 4096);
  }
  write_value(out, v, 0, 0);
  return out;
}
std::string compact(const Ordered& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}
// At depth 1 the members start after 4 spaces and the closing bracket after 2, matching what
// `pretty` writes at that level.
void append_pretty(std::string& out, const Value& v, int depth) { write_value(out, v, 2, depth); }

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

}  // namespace noxel_core::json
