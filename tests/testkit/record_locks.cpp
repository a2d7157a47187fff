/*
 * Forks a child that queries the lock and passes its answer back through the exit status, which
 * the parent turns into yes, no or nothing.
 */
#include "testkit/record_locks.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testkit {

std::optional<bool> locked_to_others(const std::filesystem::path& path, off_t start, off_t length) {
  // Only async-signal-safe calls in the child: the test process has threads.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct flock lock {};
    // A write lock conflicts with read locks too, so asking about one finds both kinds.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(3);
    ::_exit(lock.l_type == F_UNLCK ? 0 : 1);
  }
  if (child < 0) return std::nullopt;
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  // Exit 0 means unlocked and 1 locked; 2 and 3 mean that open or fcntl failed.
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

}  // namespace testkit
