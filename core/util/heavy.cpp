/*
 * Limits how many heavy jobs run at once, as a counting semaphore held by scope. Constructing a
 * Turn blocks until a slot is free, and destroying it returns the slot and wakes a waiter. The
 * limit is worked out once per process from cores and memory.
 */
#include "util/heavy.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace noxel_core::heavy {
namespace {

struct Slots {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t held = 0;
  std::size_t most = 0;
};

Slots& shared() {
  // Never destroyed: a turn may be given back on another thread while the process ends.
  static auto* kept = new Slots();
  return *kept;
}

}  // namespace

std::size_t slots_for(std::size_t cores, std::uint64_t memory) {
  const std::uint64_t by_memory = memory / kMemoryPerSlot;
  // The scarcer resource decides, but never below one: 8 cores with memory for 3 slots give 3.
  return std::max<std::size_t>(1, std::min<std::uint64_t>(std::max<std::size_t>(cores, 1), by_memory));
}

std::size_t slots() {
  static const std::size_t count = [] {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    struct sysinfo info {};
    // If sysinfo fails, memory counts as one slot's worth, so the limit is 1.
    const std::uint64_t memory =
        ::sysinfo(&info) == 0 ? static_cast<std::uint64_t>(info.totalram) * info.mem_unit : kMemoryPerSlot;
    return slots_for(cores > 0 ? static_cast<std::size_t>(cores) : 1, memory);
  }();
  return count;
}

Turn::Turn() {
  Slots& all = shared();
  const std::size_t most = slots();
  std::unique_lock hold(all.mutex);
  all.freed.wait(hold, [&] { return all.held < most; });
  ++all.held;
  all.most = std::max(all.most, all.held);
}

Turn::~Turn() {
  Slots& all = shared();
  {
    std::lock_guard hold(all.mutex);
    --all.held;
  }
  // One slot came free, so one waiter is enough; it is woken after the mutex is released.
  all.freed.notify_one();
}

std::size_t held() {
  Slots& all = shared();
  std::lock_guard hold(all.mutex);
  return all.held;
}

std::size_t most_held() {
  Slots& all = shared();
  std::lock_guard hold(all.mutex);
  return all.most;
}

}  // namespace noxel_core::heavy
