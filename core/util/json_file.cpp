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

// State files of JSON: read whole, named in their errors as the caller asks.
namespace noxel_core::json {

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
