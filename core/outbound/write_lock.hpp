// The lock file of the writes store (`writes.lock` beside `writes.json`). It carries a random
// token of its holder, and release removes it only while it still holds that token. A lock file
// older than 30 seconds belongs to a holder that died and is taken over.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "util/result.hpp"

namespace noxel_core::writes {

namespace fs = std::filesystem;

// How long a busy lock is waited for: the lock is tried 150 times, 20 ms apart, and a lock file
// whose modification time is more than 30 s before `now` is removed. Tests pass their own clock
// and sleep; empty functions mean the system clock and a real sleep.
struct Pacing {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr int kLockTries = 150;
inline constexpr std::chrono::milliseconds kLockPause{20};
inline constexpr std::chrono::seconds kLockStale{30};

// The held lock file. Releasing (at destruction) removes the file only while it still carries
// this holder's token; a failure to remove it is ignored.
class Lock {
 public:
  Lock(fs::path path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
  ~Lock();
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&&) = delete;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  const fs::path& path() const { return path_; }
  const std::string& token() const { return token_; }

 private:
  fs::path path_;
  std::string token_;
};

// Takes the lock file at `path`, waiting as `pacing` says. Fails with "{path}: {system error}",
// or with "another change to the writes is in progress. Try again" when it stays busy.
Result<Lock> take_lock(const fs::path& path, const Pacing& pacing);

}  // namespace noxel_core::writes
