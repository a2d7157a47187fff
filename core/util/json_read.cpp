/*
 * Turns parsed values into C++ types and words the failures. The integer readers check the value's
 * kind first and its range second, which yields an "invalid type" or an "invalid value" sentence;
 * both sentences take their description of what was found from unexpected(). read_record() drives
 * a table of fields, handing each known member's value to that field's own reader and passing on
 * its failure.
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

// Typed reading of parsed values, with errors that say what was found and what was expected.
namespace noxel_core::json {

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
    // Binary and discarded values have no JSON form of their own and are told as null.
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

// Words a list by its size: two names read "`a` or `b`", three read "one of `a`, `b`, `c`".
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
  // True for both integer kinds, so only floats and non-numbers fail here.
  if (!v.is_number_integer()) return fail(invalid_type(v, name));
  // The kind is tested first because a large unsigned value read as int64 would look negative:
  // 18446744073709551615 would become -1.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return fail(invalid_value(v, name));
  auto n = v.get<std::uint64_t>();
  // For 300 read as u8 the limit is 255, so it fails; for u64 this never triggers.
  if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
  return static_cast<T>(n);
}
}  // namespace

Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }

Result<std::int64_t> read_i64(const Value& v) {
  // is_number_integer() also holds for unsigned values, which need the range check below.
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
  // Tested before the signed kind, since is_number_integer() holds for both. Integers beyond 2^53
  // may be rounded.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return fail(invalid_type(v, "f64"));
}

Result<std::vector<std::string>> read_strings(const Value& v) {
  return read_seq<std::string>(v, [](const Value& e) { return read_string(e); });
}

// Reads `v` through the table of fields. An object matches by name in the object's own order, an
// array by position. Field readers run one by one as their values are met, so after a failure some
// targets may already have changed. `name` serves only the messages.
Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                         RecordOptions options) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      // One past the last field stands for "not found".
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
    // Required fields are checked after the members have been read, so a wrong type in a present
    // member is reported ahead of a missing one.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
    return {};
  }
  if (v.is_array() && options.positional) {
    // Element i belongs to field i, so the order of the table is part of this form. A short array
    // is accepted as long as the fields left over are optional.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required)
          return fail(invalid_length(i, fmt::format("{} with {} elements", name, fields.size())));
        continue;
      }
      TRY_VOID(fields[i].read(v[i]));
    }
    // Surplus elements are refused last, after the known fields have been read.
    if (v.size() > fields.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(v, name));
}

}  // namespace noxel_core::json
