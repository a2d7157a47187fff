// Notion's side of an approved write, as pure functions: the page id in a page address, and the
// blocks of a Markdown-like body. The proposal checks and the sender both use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::writes {

// The dashed lower-case page id ("8-4-4-4-12" hex digits) in a Notion page address or bare id,
// or the refusal sentence.
Result<std::string> notion_page_id(std::string_view text);

// The Notion block objects of a Markdown-like body: one block per non-empty line (headings,
// bulleted and numbered items, dividers, paragraphs); text in pieces of 2,000 characters.
std::vector<json::Value> notion_blocks(std::string_view body);

// One Notion rich-text piece holding the text as given, whatever its length.
json::Value notion_piece(std::string_view text);

}  // namespace noxel_core::writes
