/*
 * Finds the shared folder by taking the first path's folder parts and shortening that list against
 * each further path. The parts are views into the caller's strings, which must stay unchanged
 * until the result is joined.
 */
#include "util/common_dir.hpp"

#include <string_view>
#include <vector>

namespace noxel_core::app {

namespace {

// The folder parts of a path: every "/"-separated part but the last.
std::vector<std::string_view> folders(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::string common_dir(std::span<const std::string> paths) {
  if (paths.empty()) return {};
  std::vector<std::string_view> shared = folders(paths.front());
  for (const auto& p : paths.subspan(1)) {
    std::vector<std::string_view> mine = folders(p);
    std::size_t n = 0;
    while (n < shared.size() && n < mine.size() && shared[n] == mine[n]) ++n;
    // With "a/b/c/x" first, the list is a, b, c; "a/b/z" then cuts it to a, b.
    shared.resize(n);
  }
  std::string out;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    if (i) out.push_back('/');
    out.append(shared[i]);
  }
  return out;
}

}  // namespace noxel_core::app
