#include "util/users.hpp"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace noxel_core::users {

std::string named(uid_t uid) {
  // getpwuid_r with a buffer that grows while the entry does not fit (ERANGE).
  std::vector<char> buffer(1024);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int failed = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (failed == 0 && found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0')
      return fmt::format("the user {}", found->pw_name);
    break;
  }
  return fmt::format("the user with id {}", uid);
}

}  // namespace noxel_core::users
