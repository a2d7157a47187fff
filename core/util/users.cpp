#include "util/users.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace noxel_core::users {
namespace {

// A field of the password database's entry of `uid`: getpwuid_r with a buffer that grows while the
// entry does not fit (ERANGE).
template <typename Field>
std::optional<std::string> user_field(uid_t uid, Field field) {
  std::vector<char> buffer(1024);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int failed = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (failed == 0 && found != nullptr && found->*field != nullptr && *(found->*field) != '\0')
      return std::string(found->*field);
    break;
  }
  return std::nullopt;
}

std::optional<std::string> user_name(uid_t uid) { return user_field(uid, &passwd::pw_name); }

// What the group database says of `gid`: its name and its listed members; nothing when it does not
// know the group.
struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

std::optional<GroupEntry> group_entry(gid_t gid) {
  std::vector<char> buffer(4096);
  for (int tries = 0; tries < 10; ++tries) {
    struct group entry {};
    struct group* found = nullptr;
    const int failed = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (failed != 0 || found == nullptr) return std::nullopt;
    GroupEntry out;
    out.name = found->gr_name != nullptr ? found->gr_name : "";
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) out.members.emplace_back(*member);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string home(uid_t uid) { return user_field(uid, &passwd::pw_dir).value_or(std::string()); }

std::string named(uid_t uid) {
  if (auto name = user_name(uid)) return fmt::format("the user {}", *name);
  return fmt::format("the user with id {}", uid);
}

std::string login(uid_t uid) { return user_name(uid).value_or(std::to_string(uid)); }

std::string group_named(gid_t gid) {
  if (auto entry = group_entry(gid); entry && !entry->name.empty()) return fmt::format("the group {}", entry->name);
  return fmt::format("the group with id {}", gid);
}

std::string group_login(gid_t gid) {
  if (auto entry = group_entry(gid); entry && !entry->name.empty()) return entry->name;
  return std::to_string(gid);
}

bool only_member(gid_t gid, uid_t uid) {
  const std::optional<std::string> own = user_name(uid);
  if (auto entry = group_entry(gid)) {
    for (const std::string& member : entry->members)
      if (!own || member != *own) return false;
  }
  // The accounts whose own group it is. The database is walked by one thread at a time: its
  // position is the process's.
  static std::mutex walking;
  const std::lock_guard hold(walking);
  ::setpwent();
  bool alone = true;
  std::vector<char> buffer(4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int failed = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE) {
      buffer.resize(buffer.size() * 4);
      if (buffer.size() > (std::size_t{1} << 20)) break;
      continue;
    }
    if (failed != 0 || found == nullptr) break;
    if (found->pw_gid == gid && found->pw_uid != uid) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

}  // namespace noxel_core::users
