#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/oserror.hpp"

namespace noxel_core::fd {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  // EINTR from close leaves the descriptor closed on Linux; nothing to retry.
  if (rc != 0 && errno != EINTR) return fail(oserror::last());
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(oserror::last());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, ReadFailure> read_all(int fd, ReadLimit limit) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > limit.bytes - out.size())
        return std::unexpected(ReadFailure{ReadError::TooLarge, {}});
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    return std::unexpected(ReadFailure{ReadError::System, oserror::last()});
  }
}

Result<std::string> read_all_text(int fd, ReadLimit limit) {
  auto r = read_all(fd, limit);
  if (r) return std::move(*r);
  if (r.error().kind == ReadError::TooLarge) return fail(fmt::format("file is larger than {} bytes", limit.bytes));
  return fail(std::move(r.error().message));
}

Result<void> sync(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(oserror::last());
  return {};
}

Result<Fd> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(oserror::last());
  return Fd(fd);
}

Result<Fd> open_at_nofollow(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(oserror::last());
  return Fd(fd);
}

Result<Fd> open_dir(const std::filesystem::path& path) {
  return open_nofollow(path, O_RDONLY | O_DIRECTORY);
}

}  // namespace noxel_core::fd
