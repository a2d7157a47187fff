// Reading a Notion page into Markdown.
//
// A person pastes a page's link; `page_id` takes the id out of it and `read` asks the Notion API
// for the page and its blocks, one request at a time, through a fetch function given by the
// caller, and turns them into one Markdown text with a title and notes on what was left out. The
// reader knows nothing of hosts, keys or connections: `through_connector` makes the fetch function
// the application uses, which goes through the read-only connector "notion".
//
// Limits: 100 blocks a request, at most 1,000 blocks for one page (all levels together), and
// blocks at nesting depths 0 (the page's own), 1 and 2. The blocks of one level are all fetched
// before any of them is descended into.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sources/connector.hpp"
#include "util/result.hpp"

namespace noxel_core::notion_page {

inline constexpr std::size_t kPageSize = 100;
inline constexpr std::uint64_t kMaxBlocks = 1000;
inline constexpr int kMaxDepth = 2;
inline constexpr std::string_view kUntitled = "Untitled Notion page";

// The result of reading a page.
struct Read {
  std::string title;               // the page title, or "Untitled Notion page"
  std::string text;                // the Markdown, ending in exactly one line feed
  std::vector<std::string> notes;  // the left-out note, then the cut-short note (each optional)
};

// The running counts of one reading, passed down through every level of blocks.
struct Tally {
  std::uint64_t blocks = 0;   // blocks taken so far, over all levels
  std::uint64_t skipped = 0;  // blocks left out because they have no text this reader shows
  bool cut = false;           // a block limit or the nesting limit stopped reading
};

// Asks for one API path (beginning "/v1/") and gives the parsed JSON answer or an error sentence.
using Fetch = std::function<Result<nlohmann::json>(const std::string& path)>;

// The 32-digit lower-case hexadecimal page id of a link or id, or none.
std::optional<std::string> page_id(std::string_view link);

// Reads the page and its blocks. Any fetch failure ends the reading with that sentence, unchanged;
// answers of an unexpected shape never fail, they give less.
Result<Read> read(const Fetch& fetch, std::string_view id);

// The steps of `read`, for tests and tools.
// The title of a page answer: the plain text of the first "title" property (properties in name
// order), or "Untitled Notion page" when there is none or it is blank.
std::string title(const nlohmann::json& page);
// The Markdown lines of one block's children at `depth`, descending into theirs.
Result<std::vector<std::string>> children(const Fetch& fetch, std::string_view block_id, int depth, Tally& tally);
// The `plain_text` of each rich-text element joined; not a list (or none) gives "".
std::string plain(const nlohmann::json* rich_text);

// The fetch function that reads through the connector "notion" of `connectors` and parses the
// answer; it fails with "Notion could not be read: {}" (the connector's failure in its text form)
// or "Notion's answer was not readable: {}" (the JSON reader's sentence). The objects must outlive
// the function.
Fetch through_connector(connector::Connectors& connectors, const connector::Transport& transport,
                        const connector::Credentials& credentials);

}  // namespace noxel_core::notion_page
