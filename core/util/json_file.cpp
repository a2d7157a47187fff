/*
 * Loads one JSON document from a size-capped file and turns a failure into a sentence that may
 * begin with the file's name. The bytes go from the bounded read through an optional UTF-8 check
 * to the parser, and the step that failed decides, with the caller's options, whether the name is
 * put in front. Reading a unit variant stands apart: it maps a parsed value to an index in a list
 * of names.
 */
#include "util/json.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "util/fileio.hpp"
#include "util/text.hpp"

// State files of JSON: read whole, named in their errors as the caller asks.
namespace noxel_core::json {

namespace {

enum class Step { Read, Encoding, Content };

std::string named(const std::filesystem::path& path, const FileOptions& options, Step step, std::string_view reason) {
  using Named = FileOptions::Named;
  // An encoding failure counts as both bytes and content, so Named::Bytes and Named::Content each
  // name it. A parse failure under Named::Bytes stays bare, as does a system read failure under
  // Named::Content.
  bool name = options.named == Named::All || (options.named == Named::Bytes && step != Step::Content) ||
              (options.named == Named::Content && step != Step::Read);
  if (!name) return std::string(reason);
  if (options.name.empty()) return fmt::format("{}: {}", path.string(), reason);
  return fmt::format("{}: {}", options.name, reason);
}

Result<Value> parse_file(const std::filesystem::path& path, const FileOptions& options, std::string_view bytes) {
  // Checked before parsing, so a bad byte is told as a fault of the whole stream; without the
  // check the parser reports it with a position.
  if (options.check_utf8 && !text::is_valid_utf8(bytes))
    return fail(named(path, options, Step::Encoding, text::kNotUtf8));
  auto value = parse(bytes, {.refuse_duplicates = options.refuse_duplicates});
  if (!value) return fail(named(path, options, Step::Content, value.error()));
  return value;
}

// A failure to read the file: a refusal names the file itself (by the name failures use); the
// system's reason is named as `options` says.
std::string read_failure(const std::filesystem::path& path, const FileOptions& options, const fd::ReadFailure& failure,
                         fileio::Bound bound) {
  if (fileio::refused(failure, bound))
    return fileio::told(options.name.empty() ? path.string() : std::string(options.name), failure, bound);
  return named(path, options, Step::Read, failure.message);
}

}  // namespace

std::string content_failure(const std::filesystem::path& path, const FileOptions& options, std::string_view reason) {
  return named(path, options, Step::Content, reason);
}

Result<std::optional<Value>> read_file(const std::filesystem::path& path, std::size_t most, const FileOptions& options) {
  const fileio::Bound bound{most, fileio::Links::Refuse};
  auto bytes = fileio::read(path, bound);
  if (!bytes) {
    // Only ENOENT means absent. ENOTDIR, as for a path below a regular file, is still a failure.
    if (bytes.error().kind == fd::ReadError::System && bytes.error().error == ENOENT) return std::optional<Value>();
    return fail(read_failure(path, options, bytes.error(), bound));
  }
  return std::optional<Value>(TRY(parse_file(path, options, *bytes)));
}

Result<Value> read_file_required(const std::filesystem::path& path, std::size_t most, const FileOptions& options) {
  const fileio::Bound bound{most, fileio::Links::Refuse};
  auto bytes = fileio::read(path, bound);
  if (!bytes) return fail(read_failure(path, options, bytes.error(), bound));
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
    // The name is looked up before the payload is checked, so {"x": 1} with an unknown x reports
    // the variant, not the integer.
    auto idx = TRY(find(it.key()));
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit variant"));
    return idx;
  }
  return fail(invalid_type(v, "string or map"));
}

}  // namespace noxel_core::json
