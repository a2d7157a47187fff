/*
 * Turns user input into what Notion's API takes, without any network access. One half reduces a
 * pasted page address or bare id to the dashed id, or gives a refusal sentence; the other reads a
 * body line by line and makes one JSON block of each line that has text. The block builders share
 * one helper that cuts long text into pieces, and each piece is built by the public single-piece
 * function.
 */
#include "outbound/notion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::writes {

namespace {

// Notion's two web domains, each with and without "www.".
constexpr std::string_view kNotionHosts[] = {"notion.so", "www.notion.so", "notion.site", "www.notion.site"};

namespace say {
constexpr const char* not_a_page = "paste the address of a Notion page, or its 32-character id";
constexpr const char* not_notion = "that is not a Notion address (notion.so or notion.site)";
}  // namespace say

// A list of text pieces of at most 2,000 characters each.
json::Value rich_text(std::string_view text) {
  constexpr std::size_t kPiece = 2000;
  json::Value pieces = json::Value::array();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // Counts characters, not bytes, so a cut never falls inside a multi-byte one: 4,500 characters
    // give pieces of 2,000, 2,000 and 500. Empty text gives an empty list.
    for (std::size_t n = 0; n < kPiece && pos < text.size(); ++n) text::next_scalar(text, pos);
    pieces.push_back(notion_piece(text.substr(start, pos - start)));
  }
  return pieces;
}

json::Value text_block(std::string_view type, std::string_view text) {
  json::Value block = json::Value::object();
  block["object"] = "block";
  block["type"] = type;
  // The content sits under a key named after the block's own type.
  block[std::string(type)] = json::Value{{"rich_text", rich_text(text)}};
  return block;
}

bool ascii_digits(std::string_view s) {
  // An empty string is refused, so a line such as ". lone" is no numbered item.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

json::Value notion_piece(std::string_view text) {
  json::Value piece = json::Value::object();
  piece["text"]["content"] = std::string(text);
  piece["type"] = "text";
  return piece;
}

Result<std::string> notion_page_id(std::string_view input) {
  std::string_view text = text::trim(input);
  std::string_view candidate;
  constexpr std::string_view scheme = "https://";
  if (text.starts_with(scheme)) {
    std::string_view rest = text.substr(scheme.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail(say::not_a_page);
    std::string_view host = rest.substr(0, slash);
    bool known = false;
    // The host must match in full, so "acme.notion.site" and "notion.so.example.com" are both
    // refused.
    for (auto h : kNotionHosts) known = known || host == h;
    if (!known) return fail(say::not_notion);
    std::string_view path = rest.substr(slash);
    // The query and fragment go first, or a slash inside them would be taken for the last one of
    // the path.
    path = path.substr(0, path.find_first_of("?#"));
    candidate = path.substr(path.rfind('/') + 1);
  } else {
    if (text.find("://") != std::string_view::npos || text.find('/') != std::string_view::npos)
      return fail(say::not_a_page);
    candidate = text;
  }
  // Without dashes, a dashed id and a title slug ending in an id read alike: in
  // "Launch-Plan-0123…" the last 32 characters are the id.
  std::vector<char32_t> kept;
  for (char32_t c : text::scalars(candidate))
    if (c != '-') kept.push_back(c);
  // Also keeps the subtraction below from wrapping around.
  if (kept.size() < 32) return fail(say::not_a_page);
  std::string digits;
  for (std::size_t i = kept.size() - 32; i < kept.size(); ++i) {
    char32_t c = kept[i];
    // The range is tested before narrowing; otherwise U+0141 would shrink to 0x41 and pass as "A".
    if (c > 0x7F || !ascii_hex(static_cast<char>(c))) return fail(say::not_a_page);
    char ch = static_cast<char>(c);
    digits.push_back(ch >= 'A' && ch <= 'F' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
                     digits.substr(16, 4), digits.substr(20));
}

std::vector<json::Value> notion_blocks(std::string_view body) {
  std::vector<json::Value> blocks;
  for (std::size_t start = 0; start < body.size();) {
    // A last line without a line feed ends at the end of the body, and the next start then lies
    // past it, which ends the loop.
    std::size_t end = std::min(body.find('\n', start), body.size());
    // Trimming also drops the carriage return of a CRLF line end.
    std::string_view line = text::trim(body.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("### ")) {
      blocks.push_back(text_block("heading_3", line.substr(4)));
    } else if (line.starts_with("## ")) {
      blocks.push_back(text_block("heading_2", line.substr(3)));
    } else if (line.starts_with("# ")) {
      blocks.push_back(text_block("heading_1", line.substr(2)));
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      blocks.push_back(text_block("bulleted_list_item", line.substr(2)));
    } else if (line == "---") {
      blocks.push_back(json::Value{{"divider", json::Value::object()}, {"object", "block"}, {"type", "divider"}});
    } else if (std::size_t dot = line.find(". "); dot != std::string_view::npos && ascii_digits(line.substr(0, dot))) {
      // The typed number is dropped: in "12. twelve" the dot is at 2 and the text starts at 4.
      blocks.push_back(text_block("numbered_list_item", line.substr(dot + 2)));
    } else {
      blocks.push_back(text_block("paragraph", line));
    }
  }
  return blocks;
}

}  // namespace noxel_core::writes
