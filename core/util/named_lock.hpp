// A value behind a mutex that has a name ("app lock", "project book", ...) and that breaks for good
// when a holder fails: a thread that leaves the held section by an exception may have left the
// value half changed, so nobody may rely on it again. Every later `with` or `lock` stops with a
// std::runtime_error whose text is the lock's name, and `try_lock` reports the lock as broken.
// That stop is a programming error by design; callers that must turn it into a sentence catch it
// at their own boundary.
//
// The lock is neither copied nor moved: it is shared by reference (or through a shared_ptr).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace noxel_core {

template <typename T>
class NamedLock {
 public:
  // Why `try_lock` could not take the lock.
  enum class Refusal {
    Busy,    // another holder has it now
    Broken,  // a holder failed while holding it
  };

  // Access to the value while the lock is held. Releasing it while an exception thrown during
  // the hold is on its way out (one that was not in flight when the guard was taken) breaks
  // the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), failures_(other.failures_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > failures_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class NamedLock;
    Guard(NamedLock& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), failures_(std::uncaught_exceptions()) {}

    NamedLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int failures_;
  };

  template <typename... Args>
  explicit NamedLock(std::string_view name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}

  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::string& name() const { return name_; }

  // Whether a holder failed while holding the lock. A hint only: it may become true right after.
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  // Waits for the lock. Throws std::runtime_error(name) when the lock is broken.
  Guard lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (broken()) throw std::runtime_error(name_);
    return Guard(*this, std::move(held));
  }

  // Takes the lock only when it is free at once and not broken.
  std::expected<Guard, Refusal> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::unexpected(Refusal::Busy);
    if (broken()) return std::unexpected(Refusal::Broken);
    return Guard(*this, std::move(held));
  }

  // Runs `f` on the value under the lock and gives its result. An exception that leaves `f`
  // breaks the lock and goes on to the caller.
  template <typename F>
  decltype(auto) with(F&& f) {
    Guard held = lock();
    return std::forward<F>(f)(*held);
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace noxel_core
