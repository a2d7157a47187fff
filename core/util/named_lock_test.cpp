/*
 * Checks with GoogleTest that NamedLock hands out its value to one holder at a time and breaks
 * only when a holder fails. Each test builds its own lock, takes it through with, lock or
 * try_lock, then looks at the value and at broken(). Failures are provoked by throwing during a
 * hold, and contention by a second thread.
 */
#include "util/named_lock.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

using Refusal = NamedLock<int>::Refusal;

// The message of the runtime_error that `f` throws, or "" when it throws none.
template <typename F>
std::string stop_message(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(NamedLock, RunsUnderTheLockAndGivesTheResult) {
  NamedLock<std::vector<int>> lock("test lock", std::vector<int>{1, 2});
  EXPECT_EQ(lock.name(), "test lock");
  EXPECT_EQ(lock.with([](std::vector<int>& v) {
    v.push_back(3);
    return v.size();
  }), 3u);
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->back(), 3);
  // broken() reads an atomic and not the mutex, so asking while held still owns the lock cannot
  // block.
  EXPECT_FALSE(lock.broken());
}

TEST(NamedLock, AFailedHolderBreaksTheLockForGood) {
  // A failure inside `with` and one while a guard from `try_lock` is held break it alike.
  for (bool through_try : {false, true}) {
    NamedLock<int> lock("app lock", 0);
    EXPECT_THROW(
        {
          if (through_try) {
            auto held = lock.try_lock();
            ASSERT_TRUE(held);
            **held = 1;
            throw std::logic_error("half done");
          }
          lock.with([](int& v) {
            v = 1;
            throw std::logic_error("half done");
          });
        },
        std::logic_error);
    // The guard recorded 0 exceptions in flight; unwinding destroys it with 1, and 1 > 0 sets the
    // flag.
    EXPECT_TRUE(lock.broken());
    EXPECT_EQ(stop_message([&] { lock.with([](int&) {}); }), "app lock");
    EXPECT_EQ(stop_message([&] { (void)lock.lock(); }), "app lock");
    // The failed holder did release the mutex, so the refusal here is Broken and not Busy, which
    // try_lock tests first.
    auto again = lock.try_lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Refusal::Broken);
  }
}

TEST(NamedLock, TryLockReportsAHeldLockAsBusyAndTakesItOnceFree) {
  NamedLock<int> lock("spend lock", 7);
  {
    auto held = lock.lock();
    // Starts as Broken so that the Busy check below passes only if the thread really wrote its
    // result.
    std::expected<int, Refusal> seen = std::unexpected(Refusal::Broken);
    // A second thread is needed because calling try_lock on a std::mutex the same thread already
    // owns is undefined.
    std::thread other([&] {
      auto attempt = lock.try_lock();
      seen = attempt ? std::expected<int, Refusal>(**attempt) : std::unexpected(attempt.error());
    });
    other.join();
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error(), Refusal::Busy);
  }
  auto free = lock.try_lock();
  ASSERT_TRUE(free);
  EXPECT_EQ(**free, 7);
}

TEST(NamedLock, AHoldTakenWhileAnotherFailureUnwindsAndEndingNormallyKeepsItWhole) {
  // A destructor that runs during unwinding may use the lock; its normal release must not be
  // mistaken for a failure of the holder.
  NamedLock<int> lock("project book", 0);
  struct Cleanup {
    NamedLock<int>& lock;
    // The guard is taken and released with 1 exception in flight; 1 > 1 is false, so the lock
    // stays whole.
    ~Cleanup() { lock.with([](int& v) { ++v; }); }
  };
  EXPECT_THROW(
      {
        Cleanup cleanup{lock};
        throw std::logic_error("unrelated");
      },
      std::logic_error);
  EXPECT_FALSE(lock.broken());
  EXPECT_EQ(lock.with([](int& v) { return v; }), 1);
}

TEST(NamedLock, AMovedGuardReleasesOnceAndBreaksOnlyThroughItsLastOwner) {
  NamedLock<int> lock("app lock", 0);
  {
    auto first = lock.lock();
    // The move leaves first with a null owner and no mutex, so its destructor does nothing.
    auto second = std::move(first);
    *second = 5;
  }
  EXPECT_FALSE(lock.broken());
  EXPECT_EQ(lock.with([](int& v) { return v; }), 5);
}

}  // namespace
}  // namespace noxel_core
