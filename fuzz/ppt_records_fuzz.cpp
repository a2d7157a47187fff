// The PowerPoint 97-2003 record walk on the two streams it reads. Bytes 0-1 (little-endian) give
// the length of the "Current User" stream that follows them (0xFFFF: there is none); the rest is
// the "PowerPoint Document" stream. The text of all pages stays within the 4 MiB budget, every
// page is UTF-8, and the speaker-notes note comes last but for the note that the text was cut.
#include <optional>
#include <string>

#include "sources/legacy_ppt.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t stated = static_cast<std::size_t>(data[0] | (data[1] << 8));
  const std::string_view rest = fuzz::text_of(data + 2, size - 2);
  std::optional<std::string> current_user;
  std::string_view document = rest;
  if (stated != 0xFFFF) {
    const std::size_t n = std::min(stated, rest.size());
    current_user = std::string(rest.substr(0, n));
    document = rest.substr(n);
  }
  const auto read = legacy::ppt_text(document, current_user);
  if (!read) {
    fuzz::check(!read.error().empty(), "a refusal says why");
    return 0;
  }
  std::size_t total = 0;
  for (const auto& page : read->pages) {
    fuzz::check(text::is_valid_utf8(page), "pages are UTF-8");
    total += page.size();
  }
  fuzz::check(total <= legacy::kPptTextBudget, "all pages keep the text budget");
  // The speaker-notes note ends the notes, followed only by the cut note when the text was cut.
  auto notes = read->notes;
  if (!notes.empty() && notes.back() == office::kTextCutNote) notes.pop_back();
  fuzz::check(!notes.empty() && notes.back().starts_with("Speaker notes"), "the notes end as they must");
  return 0;
}
