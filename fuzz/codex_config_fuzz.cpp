// The codex tool's config.toml, of which only the MCP server table headers are read. Every name
// is listed once, none is empty.
#include <set>

#include "code/codex.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = codex::mcp_server_names(fuzz::text_of(data, size));
  std::set<std::string> seen;
  for (const auto& name : names) fuzz::check(seen.insert(name).second, "each server is named once");
  return 0;
}
