#include "util/fileio.hpp"

#include <fcntl.h>

#include <cerrno>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace noxel_core::fileio {

namespace {
// An open for reading that follows links (a link is read as its target); -1 with errno on failure.
fd::Fd open_for_reading(const std::filesystem::path& path) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  return fd::Fd(raw);
}
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  fd::Fd in = open_for_reading(path);
  if (!in.ok()) return fail(oserror::last());
  return fd::read_all_text(in.get());
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  fd::Fd in = open_for_reading(path);
  if (!in.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(oserror::last());
  }
  return std::optional<std::string>(TRY(fd::read_all_text(in.get())));
}

}  // namespace noxel_core::fileio
