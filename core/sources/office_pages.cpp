#include "sources/office_pages.hpp"

#include <fmt/format.h>

namespace noxel_core::office {

void add_count_note(std::vector<std::string>& notes, std::uint64_t count, std::string_view one, std::string_view many) {
  if (count == 0) return;
  notes.push_back(count == 1 ? std::string(one) : fmt::format(fmt::runtime(many), count));
}

std::string csv_cell(std::string_view s) {
  if (s.find_first_of("\n\r\",") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace noxel_core::office
