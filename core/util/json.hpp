// JSON for the whole system.
//
// In-memory values are nlohmann::json (`json::Value`), whose objects keep their keys in byte
// order. Records with a declared field order are built as `json::Ordered` and written in that
// order. The writer escapes only `"`, `\` and characters below U+0020, writes everything else as
// UTF-8 (invalid UTF-8 is replaced, never an error), writes floats in their shortest round-trip
// form ("0.1", "1.0", "1e20") and NaN or infinities as null.
//
// The reader reports problems in the form the rest of the system shows to people, for example
// "expected value at line 1 column 1" or "missing field `name`".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace noxel_core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// ---- Writing ----

std::string compact(const Value& v);
std::string compact(const Ordered& v);
// Two-space indent, ": " between key and value, [] and {} for empties, no final line feed.
std::string pretty(const Value& v);
std::string pretty(const Ordered& v);

// A record with a declared key order carried inside a `Value` (whose objects sort their keys),
// for instance through a command's answer: the writers above put it out with its keys in their
// order, as if the record stood there itself.
Value written(const Ordered& record);
// The record a `written` value carries; none for any other value.
std::optional<Ordered> written_record(const Value& value);

// A value already written out by `compact` (or by a `WrittenArray`), carried inside a `Value` as
// that text: `compact` puts the text out as it stands and `pretty` indents it as it would the value
// itself, so building, copying and writing an answer that holds a long list costs a copy of its
// bytes, not a value per element. `text` must be what `compact` wrote; nothing checks it here.
Value prewritten(std::string_view text);
// What a value stands for: the value a `prewritten` or `written` carrier holds, read back (keys in
// byte order), or the value itself for any other value. Readers of an answer that may carry
// members as written text go through this.
Value read_back(const Value& value);
// The value a `prewritten` or `written` carrier holds, its keys in the order of its text; none
// for any other value.
std::optional<Ordered> carried(const Value& value);

// The compact text of an array kept between calls and written element by element: on each `text`
// the elements from the first one marked changed on are written again, and the ones before it are
// kept as they were. What `text` gives is what `compact` gives for the array of its elements, so a
// long array whose elements are only added, or changed near its end, costs the new elements only.
class WrittenArray {
 public:
  // Element `index` and every one after it are to be written again on the next `text`.
  void changed(std::size_t index) {
    if (index < valid_) valid_ = index;
  }
  // Forgets every element written: the next `text` writes them all.
  void clear() { valid_ = 0; }
  // The array of `count` elements, element i being `element(i)`, as compact text.
  const std::string& text(std::size_t count, const std::function<Value(std::size_t)>& element);

 private:
  std::string text_ = "[]";
  std::vector<std::size_t> ends_;  // where the text of each element written ends
  std::size_t valid_ = 0;          // the elements whose text is up to date
};

// Adds a member to an object (made one when null), looking first at the object's end: a record
// built in the byte order of its keys costs no search and no temporary, which counts where views
// write a row per task. A key already there keeps its value.
void add_member(Value& object, std::string_view key, Value value);

// Appends `s` as a JSON string literal (with quotes).
void write_string(std::string& out, std::string_view s);
// Appends what stands between the quotes of that literal. A valid UTF-8 text cut between two
// characters gives, piece after piece, the same bytes as the whole.
void write_escaped(std::string& out, std::string_view s);

// Appends the pretty text of `v` as it stands `depth` levels deep inside a larger pretty text:
// its inner lines are indented for that depth, and its first line is not (the caller has written
// what stands before it). At depth 0 it appends what `pretty` gives.
void append_pretty(std::string& out, const Value& v, int depth);

// The shortest text that reads back as `d`, in the system's float form ("1.0", "0.0042", "1e20").
std::string float_text(double d);

// ---- Parsing ----

struct ParseOptions {
  // Refuse an object that names one key twice ("duplicate field `x` at line L column C").
  bool refuse_duplicates = false;
  // The most values (scalars, arrays and objects, members and elements included) the document may
  // hold: one more fails ("more than N values at line L column C") before it is built. A reader of
  // a file that may be large bounds the memory its values take with it, not just the file's bytes.
  std::size_t most_values = std::numeric_limits<std::size_t>::max();
};

// Parses exactly one JSON document (surrounding white space allowed). Integers stay integers
// (unsigned when non-negative), numbers with a fraction or exponent are floats.
Result<Value> parse(std::string_view text, ParseOptions options = {});
// The same, keeping object members in document order.
Result<Ordered> parse_ordered(std::string_view text, ParseOptions options = {});

// ---- Typed reading ----
//
// Sentences for reading records out of JSON values, in the reader's usual words:
//   invalid type: string "x", expected a boolean
//   missing field `name`
//   unknown variant `x`, expected `a` or `b`
//   invalid length 2, expected struct Stage with 6 elements

// How a found value is named in "invalid type" sentences: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected(const Value& v);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint8_t> read_u8(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<double> read_f64(const Value& v);

template <typename T, typename F>
Result<std::vector<T>> read_seq(const Value& v, F&& element) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = element(e);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<std::string>> read_strings(const Value& v);

// A field of a record: its name, whether it must be present, and how to read its value.
struct Field {
  std::string_view name;
  bool required;
  std::function<Result<void>(const Value&)> read;
};

struct RecordOptions {
  // Refuse keys that name no field ("unknown field `x`, expected ...").
  bool deny_unknown = false;
  // Accept an array holding the values positionally, in field order.
  bool positional = true;
};

// Reads a record given as an object (members read in key order, then every required field that
// was absent is named) or, when allowed, as an array of its values in field order (optional
// values may be left off the end). `name` is how the record is named, e.g. "struct Plan".
Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                         RecordOptions options = {});
inline Result<void> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                                RecordOptions options = {}) {
  return read_record(v, name, std::span<const Field>(fields.begin(), fields.size()), options);
}

// Reads a field-less variant name given as a string or as a one-key object whose value is null.
// `names` are the accepted spellings; gives the index of the one found.
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

// ---- Record fields ----

// A field reader that stores what `read` gives (a Result) into `target`, which must outlive the
// reading: {"name", true, into(record.name, read_string)}.
template <typename T, typename F>
std::function<Result<void>(const Value&)> into(T& target, F read) {
  return [&target, read](const Value& v) -> Result<void> {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r).error());
    target = std::move(*r);
    return {};
  };
}

// The same for an optional member: null leaves it empty, any other value is read with `read`.
template <typename T, typename F>
std::function<Result<void>(const Value&)> into_optional(std::optional<T>& target, F read) {
  return [&target, read](const Value& v) -> Result<void> {
    if (v.is_null()) {
      target.reset();
      return {};
    }
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r).error());
    target = std::move(*r);
    return {};
  };
}

// ---- State files ----
//
// A JSON state file is read whole, checked to be UTF-8, parsed as one document and, when asked,
// read into a record. A failure is the file's name and the reason: "{name}: {reason}". The file is
// read as fileio reads the program's own files, with the cap `most` (in bytes) of its kind: a link
// in its place, a FIFO, a device or a folder, and a file larger than the cap are refused at once
// with one sentence that names the file (fileio::told), whatever `named` says.

struct FileOptions {
  // Refuse an object that names one key twice.
  bool refuse_duplicates = false;
  // Refuse bytes that are not UTF-8 (text::kNotUtf8) before parsing. Without it only the parser
  // looks, and it finds them inside strings only ("invalid unicode code point at line L column C").
  bool check_utf8 = true;
  // How a failure names the file; the path as given when empty.
  std::string_view name = {};
  // Which failures carry the name. A few files have always shown some reasons bare: `Bytes`
  // names only a failure to read the file or its encoding (the parser's and the record's
  // descriptions stand alone); `Content` names every failure but one to read the file.
  enum class Named { All, Bytes, Content };
  Named named = Named::All;
};

// The file's document, or none when the file does not exist.
Result<std::optional<Value>> read_file(const std::filesystem::path& path, std::size_t most,
                                       const FileOptions& options = {});
// The same for a file that must exist: a missing one fails like any unreadable file
// ("{name}: No such file or directory (os error 2)").
Result<Value> read_file_required(const std::filesystem::path& path, std::size_t most,
                                 const FileOptions& options = {});

// A description of what the file holds (the parser's or a record reader's), named as
// `options` says.
std::string content_failure(const std::filesystem::path& path, const FileOptions& options, std::string_view reason);

// The file's document read with `read` (const Value& -> Result<T>), or none when the file does
// not exist; the reader's failure is named like the parser's.
template <typename F>
auto read_file(const std::filesystem::path& path, std::size_t most, const FileOptions& options, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Value&>::value_type;
  auto value = read_file(path, most, options);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<T>();
  auto record = read(**value);
  if (!record) return fail(content_failure(path, options, record.error()));
  return std::optional<T>(std::move(*record));
}

// The same for a file that must exist.
template <typename F>
auto read_file_required(const std::filesystem::path& path, std::size_t most, const FileOptions& options, F&& read)
    -> Result<typename std::invoke_result_t<F&, const Value&>::value_type> {
  auto value = read_file_required(path, most, options);
  if (!value) return std::unexpected(std::move(value).error());
  auto record = read(*value);
  if (!record) return fail(content_failure(path, options, record.error()));
  return std::move(*record);
}

}  // namespace noxel_core::json
