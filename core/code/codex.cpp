/*
 * Scans line by line instead of parsing TOML: each trimmed line with the table prefix gives one
 * candidate name, kept if it is new.
 */
#include "code/codex.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace noxel_core::codex {

std::vector<std::string> mcp_server_names(std::string_view text) {
  constexpr std::string_view kPrefix = "[mcp_servers.";
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim(text.substr(start, end - start));
    start = end + 1;
    // The size check leaves at least one character after the prefix, which `rest.front()` needs.
    if (line.size() <= kPrefix.size() || !line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    std::string_view name;
    if (rest.front() == '"') {
      rest.remove_prefix(1);
      // Without a closing quote, the remainder of the line becomes the name.
      name = rest.substr(0, rest.find('"'));
    } else {
      name = rest.substr(0, rest.find_first_of("]."));
    }
    if (name.empty()) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

}  // namespace noxel_core::codex
