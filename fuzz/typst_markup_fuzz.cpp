// Markdown to Typst markup, over any text (results, reports, titles). Outside a code block's
// string, no output line holds a character at which Typst ends a line other than the line feed
// that ends it, so nothing after such a character can start a heading or a list item; and a line
// escaped for markup never starts one either, nor does the text after a line's own marker (a
// heading's "=", an item's "-" or "+"), also after blanks.
#include <string>

#include "documents/typst.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

// A character at which Typst ends a line, other than the line feed.
bool has_other_line_end(std::string_view line) {
  return line.find_first_of("\r\v\f") != std::string_view::npos || line.find("\xC2\x85") != std::string_view::npos ||
         line.find("\xE2\x80\xA8") != std::string_view::npos || line.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Whether Typst would read the start of `line` as markup: after white space, a list item, a
// numbered item or a heading ("-", "+", "=", or digits and a dot).
bool starts_markup(std::string_view line) {
  line = text::trim_start(line);
  if (line.empty()) return false;
  if (line[0] == '-' || line[0] == '+' || line[0] == '=') return true;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits < line.size() && line[digits] == '.';
}

// The text of a line of markup after its own marker, if it has one: "- " or "+ " for an item,
// one to six "=" and a space for a heading.
std::string_view after_marker(std::string_view line) {
  if (line.starts_with("- ") || line.starts_with("+ ")) return line.substr(2);
  std::size_t level = 0;
  while (level < line.size() && level < 6 && line[level] == '=') ++level;
  if (level > 0 && level < line.size() && line[level] == ' ') return line.substr(level + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::string markup = typst::markdown_to_typst(text);
  for (std::size_t start = 0; start < markup.size();) {
    std::size_t end = markup.find('\n', start);
    if (end == std::string::npos) end = markup.size();
    const std::string_view line = std::string_view(markup).substr(start, end - start);
    // A code block is one string literal on one line, its text kept as written.
    if (!line.starts_with("#raw(block: true, \"")) {
      fuzz::check(!has_other_line_end(line), "no line end but the line feed outside code");
      fuzz::check(!starts_markup(after_marker(line)), "a line's text starts no markup of its own");
    }
    start = end + 1;
  }
  const std::string escaped = typst::inline_text(text);
  fuzz::check(!has_other_line_end(escaped) && escaped.find('\n') == std::string::npos, "escaped text is one line");
  fuzz::check(!starts_markup(escaped), "escaped text starts no list item, numbered item or heading");
  return 0;
}
