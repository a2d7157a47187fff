/*
 * Turns a Notion page into Markdown text, working on JSON that it gets through a fetch function
 * handed in by the caller. Reading starts with the page's title and then walks the block tree
 * depth first, turning each block into at most one entry of lines. One tally is passed by
 * reference through the whole recursion, so the block limit holds for the page and not for each
 * list, and it later decides which notes go with the text. The error of a failed fetch is handed
 * up, so a page is never returned half read.
 */
#include "sources/notion_page.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_core::notion_page {

namespace {

using Json = nlohmann::json;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty string passes this test, so the caller checks for emptiness itself.
bool is_cursor(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_block_id(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return is_hex(c) || c == '-'; });
}

// The member `key` of an object, or null when `v` is not an object or has no such member.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::string string_or_empty(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// The Markdown line of one block, or none when the reader has nothing to show for it.
std::optional<std::string> line_of(const Json& block, const std::string& indent) {
  // A block keeps its content under a member named after its type, as in {"type": "quote",
  // "quote": {"rich_text": [...]}}.
  const Json* type_value = member(block, "type");
  if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
  const std::string type = type_value->get<std::string>();
  const Json* content = member(block, type);
  const Json empty_object = Json::object();
  const Json& body = content != nullptr ? *content : empty_object;
  const std::string words = plain(member(body, "rich_text"));

  if (type == "paragraph") return indent + words;
  // Headings move down one level because the page's title takes the single "#". They get no
  // indent, even in a nested block.
  if (type == "heading_1") return "## " + words;
  if (type == "heading_2") return "### " + words;
  if (type == "heading_3") return "#### " + words;
  if (type == "bulleted_list_item" || type == "toggle") return indent + "- " + words;
  // Each item is written as "1."; Markdown numbers a list from its first item, so the position
  // need not be known here.
  if (type == "numbered_list_item") return indent + "1. " + words;
  if (type == "to_do") return fmt::format("{}- [{}] {}", indent, is_true(member(body, "checked")) ? "x" : " ", words);
  if (type == "quote" || type == "callout") return indent + "> " + words;
  if (type == "code") return fmt::format("```{}\n{}\n```", string_or_empty(member(body, "language")), words);
  if (type == "divider") return std::string("---");
  if (type == "child_page") return indent + "- Page: " + string_or_empty(member(body, "title"));
  return std::nullopt;
}

// Whether a block's children are to be read: it says it has some, its id looks like an id, and it
// is not a sub-page (those are listed, never read).
bool has_readable_children(const Json& block) {
  if (!is_true(member(block, "has_children"))) return false;
  const Json* id = member(block, "id");
  if (id == nullptr || !id->is_string() || !is_block_id(id->get_ref<const std::string&>())) return false;
  const Json* type = member(block, "type");
  return !(type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "child_page");
}

}  // namespace

// The query and fragment are cut off first, so their hex digits cannot be mistaken for the id. In
// "Plan-" followed by 32 hex digits, the piece after the last "-" is the id.
std::optional<std::string> page_id(std::string_view link) {
  const std::string_view head = link.substr(0, link.find_first_of("#?"));
  const std::size_t last_cut = head.find_last_of("/-");
  const std::string_view last = last_cut == std::string_view::npos ? head : head.substr(last_cut + 1);
  std::string id;
  if (last.size() == 32 && std::ranges::all_of(last, is_hex)) {
    id = last;
  } else {
    // An id written with hyphens (8-4-4-4-12) leaves only 12 digits in the last piece. All hex
    // digits are gathered instead and the last 32 kept, which drops letters such as the "a" of
    // "Plan" before the id.
    std::string digits;
    for (char c : head)
      if (is_hex(c)) digits.push_back(c);
    if (digits.size() < 32) return std::nullopt;
    id = digits.substr(digits.size() - 32);
  }
  return text::ascii_lower(id);
}

// Joins the pieces' plain text with nothing between them; bold, links and other styling are lost.
std::string plain(const Json* rich_text) {
  std::string out;
  if (rich_text == nullptr || !rich_text->is_array()) return out;
  for (const auto& element : *rich_text) {
    const Json* piece = member(element, "plain_text");
    if (piece != nullptr && piece->is_string()) out += piece->get_ref<const std::string&>();
  }
  return out;
}

// The title property is found by its type, since its name can differ from page to page.
std::string title(const Json& page) {
  const Json* properties = member(page, "properties");
  if (properties == nullptr || !properties->is_object()) return std::string(kUntitled);
  // Object members iterate in byte order of their names.
  for (const auto& [name, property] : properties->items()) {
    const Json* type = member(property, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "title") continue;
    std::string name_text = plain(member(property, "title"));
    if (text::trim(name_text).empty()) return std::string(kUntitled);
    return name_text;
  }
  return std::string(kUntitled);
}

// A level's whole list is fetched before any of its children, so the block limit is spent on the
// outer levels first.
Result<std::vector<std::string>> children(const Fetch& fetch, std::string_view block_id, int depth, Tally& tally) {
  // Fetching: every page of this block's list first, up to the block limit.
  std::vector<Json> kept;
  std::string path = fmt::format("/v1/blocks/{}/children?page_size={}", block_id, kPageSize);
  for (;;) {
    Json answer = TRY(fetch(path));
    const Json* results = member(answer, "results");
    bool brought = false;
    if (results != nullptr && results->is_array()) {
      for (auto& block : answer["results"]) {
        // Tested before counting, so the page is marked as cut only when a block beyond the limit
        // really arrives.
        if (tally.blocks >= kMaxBlocks) {
          tally.cut = true;
          break;
        }
        ++tally.blocks;
        brought = true;
        kept.push_back(std::move(block));
      }
    }
    if (tally.cut) break;
    // Paging goes on only with a cursor that is safe to put into a path, and only while answers
    // bring blocks: an endless run of empty pages could otherwise never end.
    const Json* cursor = member(answer, "next_cursor");
    if (!brought || !is_true(member(answer, "has_more")) || cursor == nullptr || !cursor->is_string()) break;
    const std::string& next = cursor->get_ref<const std::string&>();
    if (next.empty() || !is_cursor(next)) break;
    path = fmt::format("/v1/blocks/{}/children?page_size={}&start_cursor={}", block_id, kPageSize, next);
  }

  // Converting, and descending right after each block's line.
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::vector<std::string> lines;
  for (const auto& block : kept) {
    if (auto line = line_of(block, indent)) {
      lines.push_back(std::move(*line));
    } else {
      // A block without a line is only counted; its children are still read below.
      ++tally.skipped;
    }
    if (!has_readable_children(block)) continue;
    // Once the cut is set, no further children are fetched, but blocks already kept still give
    // their lines.
    if (depth >= kMaxDepth || tally.cut) {
      tally.cut = true;
      continue;
    }
    // The id can be used without a check because has_readable_children has found it to be a
    // string. Nested lines go in right after their parent's line.
    auto nested = TRY(children(fetch, member(block, "id")->get_ref<const std::string&>(), depth + 1, tally));
    lines.insert(lines.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
  }
  return lines;
}

Result<Read> read(const Fetch& fetch, std::string_view id) {
  const Json page = TRY(fetch(fmt::format("/v1/pages/{}", id)));
  Read out;
  out.title = title(page);
  std::vector<std::string> lines = {"# " + out.title, ""};
  Tally tally;
  auto blocks = TRY(children(fetch, id, 0, tally));
  lines.insert(lines.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));

  if (tally.skipped > 0) {
    const bool one = tally.skipped == 1;
    out.notes.push_back(fmt::format("{} block{} with no text (pictures, embeds or databases) {} left out",
                                    tally.skipped, one ? "" : "s", one ? "was" : "were"));
  }
  if (tally.cut)
    out.notes.push_back(fmt::format(
        "The page is long or deeply nested, so only the first {} blocks and two levels of nesting were read",
        kMaxBlocks));

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  // The text ends in exactly one line end; a page without blocks gives just its title line.
  out.text = std::string(text::trim_end(joined));
  out.text.push_back('\n');
  return out;
}

// The returned function holds references, so all three arguments must outlive it.
Fetch through_connector(connector::Connectors& connectors, const connector::Transport& transport,
                        const connector::Credentials& credentials) {
  return [&connectors, &transport, &credentials](const std::string& path) -> Result<Json> {
    auto body = connectors.read(transport, credentials, "notion", path);
    if (!body) return fail(fmt::format("Notion could not be read: {}", body.error().to_string()));
    auto parsed = noxel_core::json::parse(*body);
    if (!parsed) return fail(fmt::format("Notion's answer was not readable: {}", parsed.error()));
    return std::move(*parsed);
  };
}

}  // namespace noxel_core::notion_page
