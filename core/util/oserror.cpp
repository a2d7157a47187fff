#include "util/oserror.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace noxel_core::oserror {

std::string text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

std::string last() { return text(errno); }

std::string failed(std::string_view operation, std::string_view path, std::string_view reason) {
  return fmt::format("cannot {} {}: {}", operation, path, reason);
}

std::string failed(std::string_view operation, std::string_view path, int code) {
  return failed(operation, path, std::string_view(text(code)));
}

std::string failed(std::string_view operation, std::string_view path, const std::error_code& ec) {
  return failed(operation, path, std::string_view(text(ec)));
}

std::string text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return text(ec.value());
  return ec.message();
}

}  // namespace noxel_core::oserror
