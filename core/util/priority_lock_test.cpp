/*
 * Checks the order in which PriorityLock serves its two kinds of caller, and how it breaks when a
 * holder throws. The threads append their names to the guarded vector, so its contents are the
 * order of the turns. Promises and `wait_for_first` fix when each thread moves, in place of
 * sleeps.
 */
#include "util/priority_lock.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

// Waits until `lock` has `count` callers of `lock` waiting.
void wait_for_first(PriorityLock<std::vector<std::string>>& lock, int count) {
  while (lock.waiting_first() != count) std::this_thread::yield();
}

TEST(PriorityLock, APageCallerGoesBeforeBackgroundHoldersThatWaited) {
  PriorityLock<std::vector<std::string>> lock("inbox lock");
  std::promise<void> release;
  std::promise<void> holding;
  // A background holder that keeps the lock until told to let go.
  std::thread holder([&] {
    lock.with_behind([&](std::vector<std::string>& order) {
      order.push_back("holder");
      holding.set_value();
      release.get_future().wait();
    });
  });
  // The lock is surely held from here on, so the threads started next cannot take it at once.
  holding.get_future().wait();
  // A second background turn queues up behind the holder, then the page asks.
  std::thread behind([&] { lock.with_behind([](std::vector<std::string>& order) { order.push_back("behind"); }); });
  std::thread page([&] { lock.with([](std::vector<std::string>& order) { order.push_back("page"); }); });
  // Only `lock` callers are counted, so "behind" may not have queued yet. The expected order holds
  // either way: with the page call counted, a background turn cannot go before it.
  wait_for_first(lock, 1);
  release.set_value();
  holder.join();
  page.join();
  behind.join();
  // The lambda returns the vector by value, so the copy is made while the lock is held.
  EXPECT_EQ(lock.with([](std::vector<std::string>& order) { return order; }),
            (std::vector<std::string>{"holder", "page", "behind"}));
}

TEST(PriorityLock, ABackgroundTurnWaitsWhilePageCallsQueue) {
  // Two page calls queued behind a held lock both go before a background turn that asked between
  // them.
  PriorityLock<std::vector<std::string>> lock("inbox lock");
  // Both page calls write the same word, because their order between themselves is not fixed.
  std::vector<std::string> expected{"page", "page", "behind"};
  auto held = lock.lock();
  std::thread first([&] { lock.with([](std::vector<std::string>& order) { order.push_back("page"); }); });
  wait_for_first(lock, 1);
  std::thread behind([&] { lock.with_behind([](std::vector<std::string>& order) { order.push_back("behind"); }); });
  std::thread second([&] { lock.with([](std::vector<std::string>& order) { order.push_back("page"); }); });
  // Both page calls must be queued before the guard is moved into the inner scope below, whose end
  // lets the lock go.
  wait_for_first(lock, 2);
  { auto released = std::move(held); }
  first.join();
  second.join();
  behind.join();
  EXPECT_EQ(lock.with([](std::vector<std::string>& order) { return order; }), expected);
}

TEST(PriorityLock, AFailedHolderBreaksItForEveryKindOfCaller) {
  // Each pass makes a new lock, since a broken one stays broken.
  for (bool behind : {false, true}) {
    PriorityLock<std::vector<std::string>> lock("inbox lock");
    EXPECT_THROW(
        {
          if (behind)
            lock.with_behind([](std::vector<std::string>&) { throw std::logic_error("half done"); });
          else
            lock.with([](std::vector<std::string>&) { throw std::logic_error("half done"); });
        },
        std::logic_error);
    // Tries both ways in, one after the other: the first refusal must not mend the lock for the
    // second.
    for (int caller = 0; caller < 2; ++caller) {
      try {
        if (caller == 0)
          (void)lock.lock();
        else
          (void)lock.lock_behind();
        ADD_FAILURE() << "a broken lock was taken";
      } catch (const std::runtime_error& stopped) {
        EXPECT_EQ(std::string(stopped.what()), "inbox lock");
      }
    }
  }
}

TEST(PriorityLock, APageCallerWaitingOnAHolderThatFailsStopsWithTheName) {
  PriorityLock<std::vector<std::string>> lock("inbox lock");
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    // Caught within the thread, as an exception leaving a thread's function would end the whole
    // program.
    try {
      lock.with_behind([&](std::vector<std::string>&) {
        holding.set_value();
        release.get_future().wait();
        throw std::logic_error("half done");
      });
    } catch (const std::logic_error&) {
    }
  });
  holding.get_future().wait();
  auto waiting = std::async(std::launch::async, [&]() -> std::string {
    try {
      lock.with([](std::vector<std::string>&) {});
    } catch (const std::runtime_error& stopped) {
      return stopped.what();
    }
    return "taken";
  });
  // The caller must already be waiting when the holder fails; otherwise this would only test a
  // lock found broken on arrival, not the waking of a waiter.
  wait_for_first(lock, 1);
  release.set_value();
  holder.join();
  EXPECT_EQ(waiting.get(), "inbox lock");
}

}  // namespace
}  // namespace noxel_core
