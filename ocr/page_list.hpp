// The page list on the helper's command line: numbers counted from 1, separated by commas.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace noxel_ocr {

// The numbers in `list` in their order. Pieces that are empty or not decimal whole numbers
// (digits only) are dropped; a number too large for 64 bits reads as the largest value, which
// names no page. "3,,x,5" gives 3 and 5.
std::vector<std::uint64_t> read_page_list(std::string_view list);

}  // namespace noxel_ocr
