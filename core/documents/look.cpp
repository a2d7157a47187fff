#include "documents/look.hpp"

namespace noxel_core::look {

std::string instructions(const std::filesystem::path&, bool) { return {}; }

}  // namespace noxel_core::look
