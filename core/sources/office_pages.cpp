#include "sources/office_pages.hpp"

#include <fmt/format.h>

namespace noxel_core::office {

void add_count_note(std::vector<std::string>& notes, std::uint64_t count, std::string_view one, std::string_view many) {
  if (count == 0) return;
  notes.push_back(count == 1 ? std::string(one) : fmt::format(fmt::runtime(many), count));
}

}  // namespace noxel_core::office
