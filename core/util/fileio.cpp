#include "util/fileio.hpp"

#include <fcntl.h>

#include <cerrno>

#include "util/fd.hpp"
#include "util/held_files.hpp"
#include "util/oserror.hpp"

namespace noxel_core::fileio {

namespace {
// An open for reading that follows links (a link is read as its target); a file that a database
// connection holds is refused as held_files::admit says. errno is the failure's.
Result<fd::Fd> open_for_reading(const std::filesystem::path& path) {
  const bool judged = held_files::judging(O_RDONLY);
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(oserror::last());
  if (judged) TRY_VOID(held_files::admit(raw, O_RDONLY));
  return fd::Fd(raw);
}
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const fd::Fd in = TRY(open_for_reading(path));
  return fd::read_all_text(in.get());
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  auto in = open_for_reading(path);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(in).error());
  }
  return std::optional<std::string>(TRY(fd::read_all_text(in->get())));
}

}  // namespace noxel_core::fileio
