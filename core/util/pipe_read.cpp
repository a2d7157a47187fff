/*
 * Waits for one pipe while emptying another. `wait_readable` polls both descriptors and calls
 * `Tail::drain` on the second whenever it stirs, so its writer is not held up.
 */
#include "util/pipe_read.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "util/oserror.hpp"

namespace noxel_core::pipe_read {

Tail::Tail(fd::Fd pipe, std::size_t keep) : pipe_(std::move(pipe)), keep_(keep) {
  if (!pipe_.ok()) return;
  if (!fd::set_blocking(pipe_.get(), false)) pipe_.reset();
}

void Tail::drain() {
  char buffer[16384];
  while (pipe_.ok()) {
    const ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // Closing turns `fd()` into -1, which poll ignores; left open, an ended pipe would wake
      // every wait at once.
      pipe_.reset();
      return;
    }
    kept_.append(buffer, static_cast<std::size_t>(n));
    // Trimming only past twice `keep_` spares moving the kept bytes after every small read.
    if (kept_.size() > 2 * keep_) kept_.erase(0, kept_.size() - keep_);
  }
}

std::string Tail::text() {
  drain();
  if (kept_.size() > keep_) kept_.erase(0, kept_.size() - keep_);
  return kept_;
}

Result<Waited> wait_readable(int fd, std::chrono::milliseconds timeout, Tail* aside) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline, so repeated polls do not lengthen the wait.
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Rounded up: a remaining 0.4 ms becomes 1, not an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Waited::TimedOut;
    struct pollfd watch[2] = {{fd, POLLIN, 0}, {aside != nullptr ? aside->fd() : -1, POLLIN, 0}};
    // poll takes an int of milliseconds: a longer wait is made of several.
    const int ready = ::poll(watch, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(oserror::last());
    if (watch[1].revents != 0) aside->drain();
    if (watch[0].revents != 0) return Waited::Readable;
  }
}

}  // namespace noxel_core::pipe_read
