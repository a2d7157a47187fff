#include "outbound/write_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"

namespace noxel_core::writes {

namespace {

// Every sentence of the lock.
namespace lock_say {
constexpr const char* busy = "another change to the writes is in progress. Try again";
std::string at(const fs::path& p, std::string_view err) { return fmt::format("{}: {}", p.string(), err); }
}  // namespace lock_say

// 32 hex digits from the system's random source.
Result<std::string> new_token() { return random::random_hex(16); }

// Up to `limit` bytes of a regular file (never through a link), or nothing when it cannot be read
// or holds more.
std::optional<std::string> read_token(const fs::path& path, std::size_t limit) {
  auto bytes = fd::read_regular(path, fd::ReadLimit{limit});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

Lock::Lock(Lock&& other) noexcept : path_(std::move(other.path_)), token_(std::move(other.token_)) {
  other.token_.clear();
}

Lock::~Lock() {
  if (token_.empty()) return;
  // Another waiter may have judged this lock stale and taken it over; its file is not ours.
  auto held = read_token(path_, token_.size() + 1);
  if (held && *held == token_) (void)fd::remove_file(path_);
}

Result<Lock> take_lock(const fs::path& path, const Pacing& pacing) {
  auto now = pacing.now ? pacing.now : [] { return std::chrono::system_clock::now(); };
  auto sleep = pacing.sleep ? pacing.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto token = new_token();
  if (!token) return fail(lock_say::at(path, token.error()));
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    auto created = fd::open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, fd::kDataFile);
    if (created) {
      auto written = fd::write_all(created->get(), *token);
      created->reset();
      if (!written) {
        (void)fd::remove_file(path);
        return fail(lock_say::at(path, written.error()));
      }
      return Lock(path, *token);
    }
    if (errno != EEXIST) return fail(lock_say::at(path, created.error()));
    if (auto st = fd::status(path)) {
      auto t = now();
      auto since = modified(*st);
      // A holder that has kept the lock this long died; exactly 30 s is not yet stale.
      if (t > since && t - since > kLockStale) (void)fd::remove_file(path);
    }
    sleep(kLockPause);
  }
  return fail(lock_say::busy);
}

}  // namespace noxel_core::writes
