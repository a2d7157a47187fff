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

std::string text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return text(ec.value());
  return ec.message();
}

}  // namespace noxel_core::oserror
