// What the application reads of the `codex` command-line tool's settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::codex {

// The MCP server names a config.toml text declares, in order of first appearance, each once. Only
// table headers count: a trimmed line "[mcp_servers.NAME]" (NAME up to the first "]" or ".") or
// "[mcp_servers."NAME"]" (NAME up to the next double quote, dots kept). A server's sub-table
// names it again. Nothing else of the text is read.
std::vector<std::string> mcp_server_names(std::string_view text);

}  // namespace noxel_core::codex
