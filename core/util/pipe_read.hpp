// Reading from a pipe or channel end that another process writes: waiting until it has something
// (with a deadline), and keeping the last bytes of a second pipe read alongside (a helper's error
// output), so that the helper never stops on a full pipe and what it said last can be told.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::pipe_read {

// The last `keep` bytes a pipe brought. It owns the pipe's read end, which it makes non-blocking:
// `drain` takes what is there now and never waits.
class Tail {
 public:
  Tail() = default;
  Tail(fd::Fd pipe, std::size_t keep);
  Tail(Tail&&) noexcept = default;
  Tail& operator=(Tail&&) noexcept = default;

  // The read end (-1 for none).
  int fd() const { return pipe_.get(); }
  // Reads what the pipe holds now; older bytes past `keep` are let go. At the pipe's end (or an
  // error) the pipe is closed and `fd` is -1.
  void drain();
  // What was kept, oldest first, after draining what is there now.
  std::string text();

 private:
  fd::Fd pipe_;
  std::size_t keep_ = 0;
  std::string kept_;  // at most twice `keep_` between trims
};

// How a wait ended.
enum class Waited { Readable, TimedOut };

// Waits at most `timeout` until `fd` can be read from: bytes came, or the writer closed its end
// (the next read gives 0). A signal that interrupts the wait does not end it early. While it waits,
// `aside` (when given and open) is drained as its bytes come. Fails with the system's error text.
Result<Waited> wait_readable(int fd, std::chrono::milliseconds timeout, Tail* aside = nullptr);

}  // namespace noxel_core::pipe_read
