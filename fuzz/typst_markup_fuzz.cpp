// Markdown to Typst markup, over any text (results, reports, titles). Outside a code block's
// string, no output line holds a character at which Typst ends a line other than the line feed
// that ends it, so nothing after such a character can start a heading or a list item; and a line
// escaped for markup never starts one either.
#include <string>

#include "documents/typst.hpp"
#include "support.hpp"

using namespace noxel_core;

namespace {

// A character at which Typst ends a line, other than the line feed.
bool has_other_line_end(std::string_view line) {
  return line.find_first_of("\r\v\f") != std::string_view::npos || line.find("\xC2\x85") != std::string_view::npos ||
         line.find("\xE2\x80\xA8") != std::string_view::npos || line.find("\xE2\x80\xA9") != std::string_view::npos;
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
    if (!line.starts_with("#raw(block: true, \""))
      fuzz::check(!has_other_line_end(line), "no line end but the line feed outside code");
    start = end + 1;
  }
  const std::string escaped = typst::inline_text(text);
  fuzz::check(!has_other_line_end(escaped) && escaped.find('\n') == std::string::npos, "escaped text is one line");
  fuzz::check(!escaped.starts_with('-') && !escaped.starts_with('=') && !escaped.starts_with('+'),
              "escaped text starts no list item or heading");
  return 0;
}
