/*
 * Decodes the text one character at a time and writes exactly one byte for each, so a multi-byte
 * character becomes a single '-'.
 */
#include "util/artifact_name.hpp"

#include "util/text.hpp"

namespace noxel_core::app {

std::string artifact_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = text::next_scalar(s, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

}  // namespace noxel_core::app
