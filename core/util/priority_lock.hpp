// A value behind a named lock that has two kinds of holder: callers someone is waiting on (a
// command of the page) and background work (the notice poller, the tray). A caller of `lock` goes
// before every background holder that waits, so it waits at most for the one background holder it
// found; `lock_behind` waits as long as any `lock` caller waits or holds. Background work is meant
// to hold the lock for short turns, so that bound is short.
//
// Like NamedLock, the lock breaks for good when a holder leaves its hold by an exception: every
// later `lock`, `lock_behind` or `with` stops with a std::runtime_error whose text is the name.
//
// The lock is neither copied nor moved: it is shared by reference (or through a shared_ptr).
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace noxel_core {

template <typename T>
class PriorityLock {
 public:
  // Access to the value while the lock is held.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), failures_(other.failures_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(std::uncaught_exceptions() > failures_);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PriorityLock;
    explicit Guard(PriorityLock& owner) : owner_(&owner), failures_(std::uncaught_exceptions()) {}

    PriorityLock* owner_;
    int failures_;
  };

  template <typename... Args>
  explicit PriorityLock(std::string_view name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}

  PriorityLock(const PriorityLock&) = delete;
  PriorityLock& operator=(const PriorityLock&) = delete;

  const std::string& name() const { return name_; }

  // Waits for the holder of the moment only, ahead of background holders.
  Guard lock() {
    std::unique_lock<std::mutex> held(mutex_);
    ++first_;
    changed_.wait(held, [&] { return !held_ || broken_; });
    --first_;
    if (broken_) {
      changed_.notify_all();
      throw std::runtime_error(name_);
    }
    held_ = true;
    return Guard(*this);
  }

  // Waits until the lock is free and no `lock` caller waits for it.
  Guard lock_behind() {
    std::unique_lock<std::mutex> held(mutex_);
    changed_.wait(held, [&] { return (!held_ && first_ == 0) || broken_; });
    if (broken_) throw std::runtime_error(name_);
    held_ = true;
    return Guard(*this);
  }

  // Runs `f` on the value under `lock` and gives its result.
  template <typename F>
  decltype(auto) with(F&& f) {
    Guard held = lock();
    return std::forward<F>(f)(*held);
  }

  // Runs `f` on the value under `lock_behind` and gives its result.
  template <typename F>
  decltype(auto) with_behind(F&& f) {
    Guard held = lock_behind();
    return std::forward<F>(f)(*held);
  }

  // The number of `lock` callers waiting now. A hint only, for tests that wait for a caller to
  // queue up.
  int waiting_first() {
    std::lock_guard<std::mutex> held(mutex_);
    return first_;
  }

 private:
  void release(bool failed) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      held_ = false;
      if (failed) broken_ = true;
    }
    changed_.notify_all();
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool broken_ = false;
  int first_ = 0;  // `lock` callers waiting
  T value_;
};

}  // namespace noxel_core
