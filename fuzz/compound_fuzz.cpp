// The compound-file reader: opening any bytes, then reading every stream the directory tree
// reaches, whole and cut short. A stream never comes back longer than its declared size or the
// cap, names are UTF-8, and the tree holds no more entries than the directory can.
#include <string>

#include "sources/compound.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

// The stream's path from the root: its names joined with "/".
std::string path_of(const compound::File& file, std::uint32_t index) {
  std::string path;
  for (std::size_t steps = 0; index != 0 && steps < file.entries().size(); ++steps) {
    path = "/" + file.entries()[index].name + path;
    index = file.entries()[index].parent;
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  const auto file = compound::File::open(bytes);
  if (!file) {
    fuzz::check(!file.error().empty(), "a refusal says why");
    return 0;
  }
  fuzz::check(file->entries().size() <= size / 128 + 1, "no more entries than the directory holds");
  for (std::uint32_t i = 1; i < file->entries().size(); ++i) {
    const auto& entry = file->entries()[i];
    fuzz::check(text::is_valid_utf8(entry.name), "names are UTF-8");
    if (entry.kind != compound::File::Kind::Stream) continue;
    const std::string path = path_of(*file, i);
    const auto whole = file->stream(path);
    if (!whole) {
      fuzz::check(!whole.error().empty(), "a stream refusal says why");
      continue;
    }
    if (!*whole) continue;  // a same-named sibling earlier in the tree hides this one
    fuzz::check((*whole)->size() <= size, "a stream is never longer than the file");
    const auto cut = file->stream(path, 100);
    fuzz::check(cut.has_value() && cut->has_value() && **cut == (*whole)->substr(0, 100), "a cap cuts the same bytes");
  }
  return 0;
}
