// The Office ZIP container: opening any bytes, then reading every part it lists. A part is never
// longer than the per-part limit, all parts together keep the archive's decoding budget, text is
// always valid UTF-8, and the entry list keeps its limit.
#include <string>

#include "sources/office_zip.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  const auto zip = office::Zip::open(bytes);
  if (!zip) {
    fuzz::check(!zip.error().empty(), "a refusal says why");
    return 0;
  }
  fuzz::check(zip->entries().size() <= office::kMaxEntries, "at most 10,000 entries");
  std::uint64_t decoded = 0;
  for (const auto& entry : zip->entries()) {
    fuzz::check(text::is_valid_utf8(entry.name), "names are UTF-8");
    const auto part = zip->bytes(entry.name);
    if (!part) {
      fuzz::check(!part.error().empty(), "a part refusal says why");
      continue;
    }
    fuzz::check(part->has_value(), "a listed name is found");
    fuzz::check((*part)->size() <= office::kMaxPartBytes, "a part keeps the size limit");
    decoded += (*part)->size();
    fuzz::check(decoded <= office::kDecodeBudget, "the parts keep the archive's decoding budget");
    const auto text = zip->text(entry.name);
    fuzz::check(text.has_value() && text->has_value() && text::is_valid_utf8(**text), "text is UTF-8");
  }
  return 0;
}
