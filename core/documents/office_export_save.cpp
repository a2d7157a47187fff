// The saver every Office file goes through: a new file only, never over anything.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "documents/office_export.hpp"
#include "util/fd.hpp"

namespace noxel_core::office_export {

Result<void> save(std::string_view bytes, const std::filesystem::path& path) {
  if (bytes.size() > kMaxOfficeBytes) return fail(std::string(kOutputTooLarge));
  // O_EXCL with O_CREAT fails on anything at the path, a symbolic link included (never followed).
  auto file = fd::open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, fd::kDataFile);
  if (!file) return fail(std::string(kCannotCreate));
  bool written = fd::write_all(file->get(), bytes).has_value() && fd::sync(file->get()).has_value() &&
                 file->close().has_value();
  if (!written) {
    file->reset();
    (void)fd::remove_file(path);
    return fail(std::string(kCannotFinish));
  }
  return {};
}

}  // namespace noxel_core::office_export
