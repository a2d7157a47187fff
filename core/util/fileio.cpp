/*
 * Reads whole files under a size cap and a link rule, and turns failures into text. The
 * `read_file` variants go through `read`, which leaves opening and checking to fd::read_regular,
 * then through `told` for the wording. No state is kept between calls.
 */
#include "util/fileio.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace noxel_core::fileio {

namespace {

// Every sentence of this module.
namespace say {
std::string linked(std::string_view name) { return fmt::format("{} is a symbolic link and was not read", name); }
std::string not_regular(std::string_view name) {
  return fmt::format("{} is not a regular file and was not read", name);
}
std::string too_large(std::string_view name, std::size_t most) {
  return fmt::format("{} is larger than {} bytes and was not read", name, most);
}
}  // namespace say

// ELOOP counts as a refused link only under Links::Refuse; when links are followed it can mean a
// cycle of links, and stays a system error.
bool link_refused(const fd::ReadFailure& failure, Bound bound) {
  return bound.links == Links::Refuse && failure.kind == fd::ReadError::System && failure.error == ELOOP;
}

}  // namespace

std::expected<std::string, fd::ReadFailure> read(const std::filesystem::path& path, Bound bound) {
  return fd::read_regular(path, fd::ReadLimit{bound.most}, bound.links);
}

// Must stay in step with the branches of `told` that name the file, or callers would name it twice
// or not at all.
bool refused(const fd::ReadFailure& failure, Bound bound) {
  return failure.kind == fd::ReadError::TooLarge || failure.kind == fd::ReadError::NotRegular ||
         link_refused(failure, bound);
}

// Pass the bound the read used: the cap quoted comes from it, not from `failure`.
std::string told(std::string_view name, const fd::ReadFailure& failure, Bound bound) {
  if (failure.kind == fd::ReadError::TooLarge) return say::too_large(name, bound.most);
  if (failure.kind == fd::ReadError::NotRegular) return say::not_regular(name);
  if (link_refused(failure, bound)) return say::linked(name);
  return failure.message;
}

Result<std::string> read_file(const std::filesystem::path& path, Bound bound) {
  auto bytes = read(path, bound);
  if (!bytes) return fail(told(path.string(), bytes.error(), bound));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, Bound bound) {
  auto bytes = read(path, bound);
  // An empty file gives an engaged optional holding "", distinct from a missing one.
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A followed dangling link also ends here, as ENOENT.
  if (bytes.error().kind == fd::ReadError::System && bytes.error().error == ENOENT) return std::optional<std::string>();
  return fail(told(path.string(), bytes.error(), bound));
}

Result<std::string> read_file(const std::filesystem::path& path) { return read_file(path, kStateFile); }

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  return read_file_if_exists(path, kStateFile);
}

}  // namespace noxel_core::fileio
