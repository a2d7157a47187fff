#include "documents/clientfiles.hpp"

#include "util/text.hpp"

namespace noxel_core::clientfiles {

namespace {

constexpr std::string_view kFence = "```";

bool is_backtick_fence_line(std::string_view line) { return text::trim_start(line).starts_with(kFence); }

}  // namespace

std::string document_body(std::string_view text) {
  std::string_view t = text::trim(text);
  std::size_t first_break = t.find('\n');
  std::string_view opening = t.substr(0, first_break);
  while (opening.ends_with('\r')) opening.remove_suffix(1);
  if (opening != "```md" && opening != "```markdown") return std::string(text);

  std::size_t last_break = t.rfind('\n');
  if (first_break == std::string_view::npos || last_break == first_break) return std::string(text);
  if (text::trim(t.substr(last_break + 1)) != kFence) return std::string(text);
  std::string_view inner = t.substr(first_break + 1, last_break - first_break - 1);
  if (text::trim(inner).empty()) return std::string(text);

  std::size_t start = 0;
  while (start <= inner.size()) {
    std::size_t end = inner.find('\n', start);
    std::string_view line = inner.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (is_backtick_fence_line(line)) return std::string(text);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(inner);
}

}  // namespace noxel_core::clientfiles
