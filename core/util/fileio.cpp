#include "util/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/oserror.hpp"

namespace noxel_core::fileio {

namespace {
// Reads to the end and closes the descriptor; gives 0 or the errno of the failed read.
int read_all(int fd, std::string& out) {
  char chunk[65536];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(oserror::last());
  std::string bytes;
  if (int error = read_all(fd, bytes)) return fail(oserror::text(error));
  return bytes;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(oserror::last());
  }
  std::string bytes;
  if (int error = read_all(fd, bytes)) return fail(oserror::text(error));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace noxel_core::fileio
