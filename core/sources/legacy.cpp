#include "sources/legacy.hpp"

#include <fmt/format.h>

namespace noxel_core::legacy {

Result<office::DocText> read(std::string_view extension, std::string_view bytes) {
  return fail(fmt::format(".{} files cannot be read yet. Save it in the current Office format and add that file",
                          extension));
}

}  // namespace noxel_core::legacy
