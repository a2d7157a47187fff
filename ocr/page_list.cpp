/*
 * Walks the list comma by comma, keeping each piece made only of digits as a number.
 */
#include "page_list.hpp"

#include <limits>

namespace noxel_ocr {

std::vector<std::uint64_t> read_page_list(std::string_view list) {
  std::vector<std::uint64_t> pages;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = list.substr(0, comma);
    bool digits = !piece.empty();
    std::uint64_t number = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      constexpr auto most = std::numeric_limits<std::uint64_t>::max();
      // Compared before multiplying, so the sum cannot wrap; once at the largest value, further
      // digits leave it there.
      number = number > (most - digit) / 10 ? most : number * 10 + digit;
    }
    if (digits) pages.push_back(number);
    // Without this stop, npos + 1 would wrap to 0 and repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return pages;
}

}  // namespace noxel_ocr
