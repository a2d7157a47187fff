#include "util/heavy.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::heavy {
namespace {

TEST(Heavy, SlotsComeFromTheCoresAndTheMemory) {
  struct Case {
    std::size_t cores;
    std::uint64_t memory;
    std::size_t slots;
  };
  const Case cases[] = {
      {8, 24ull << 30, 8},  {2, 24ull << 30, 2},  {64, 4ull << 30, 5}, {8, 512ull << 20, 1},
      {0, 24ull << 30, 1},  {4, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(slots_for(c.cores, c.memory), c.slots) << c.cores << " cores";
}

// However many want a turn at once, no more than the slots hold one; the others have theirs as
// turns are given back.
TEST(Heavy, NoMoreTurnsAreHeldAtOnceThanThereAreSlots) {
  const std::size_t want = slots() + 3;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0, done = 0;
  bool open = false;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < want; ++i) {
    threads.emplace_back([&] {
      const Turn turn;
      std::unique_lock held(mutex);
      ++inside;
      changed.notify_all();
      changed.wait(held, [&] { return open; });
      --inside;
      ++done;
    });
  }
  {
    std::unique_lock held(mutex);
    changed.wait(held, [&] { return inside == slots(); });
    // Every thread that could take a turn has: the rest wait for one.
    EXPECT_EQ(heavy::held(), slots());
    open = true;
    changed.notify_all();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done, want);
  EXPECT_LE(most_held(), slots());
  EXPECT_EQ(heavy::held(), 0u);
}

}  // namespace
}  // namespace noxel_core::heavy
