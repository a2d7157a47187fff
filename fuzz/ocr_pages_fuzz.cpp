// The page list on the character-recognition helper's command line ("3,,x,5"). The numbers read,
// joined with commas again, read back as the same numbers, and there are never more numbers than
// pieces between commas.
#include "../ocr/page_list.cpp"
#include "sources/ocr.hpp"
#include "support.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::vector<std::uint64_t> pages = noxel_ocr::read_page_list(text);
  const auto pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  fuzz::check(pages.size() <= pieces, "at most one number a piece");
  const std::string joined = noxel_core::ocr::page_argument(pages);
  fuzz::check(noxel_ocr::read_page_list(joined) == pages, "the joined numbers read back as the same list");
  return 0;
}
