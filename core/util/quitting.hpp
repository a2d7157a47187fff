// The program's quitting switch: thrown once when the program is told to stop (Ctrl+C or a
// termination signal) and never reset. Work that could otherwise keep a stopping program waiting
// for minutes, a transfer over the network above all, watches a switch and ends as soon as it is
// thrown, so that the work's owner can settle what it did (books, journal) before the exit.
//
// The program has one switch (`program()`), which every client it makes watches; tests make
// switches of their own and hand them to what they test.
#pragma once

#include <atomic>
#include <chrono>

namespace noxel_core::quitting {

class Switch {
 public:
  Switch() = default;
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // Throws the switch; it stays thrown.
  void now() { thrown_.store(true, std::memory_order_seq_cst); }
  bool thrown() const { return thrown_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> thrown_{false};
};

// How often a wait that watches a switch looks at it: a stop is heard within about this long.
inline constexpr std::chrono::milliseconds kLook{100};

// The program's own switch.
Switch& program();

}  // namespace noxel_core::quitting
