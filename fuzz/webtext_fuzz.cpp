// What a web page reader reads from outside: the HTML of a page. The whole input is the page,
// read as the page reader reads it (made valid UTF-8 first) and also as raw bytes.
#include <string>
#include <string_view>

#include "sources/webtext.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

void check_page(std::string_view html, const webtext::PageText& page, bool valid_input) {
  if (valid_input) {
    fuzz::check(text::is_valid_utf8(page.text), "the text is valid UTF-8");
    fuzz::check(text::is_valid_utf8(page.title), "the title is valid UTF-8");
  }
  const std::string& t = page.text;
  fuzz::check(t.find(webtext::Writer::kParagraph) == std::string::npos &&
                  t.find(webtext::Writer::kLine) == std::string::npos,
              "no break marker is left in the text");
  fuzz::check(t.empty() || (t.front() != '\n' && t.back() != '\n'), "no line feed at either end of the text");
  fuzz::check(t.find("\n\n\n") == std::string::npos, "at most one blank line between lines");
  for (std::size_t start = 0; start <= t.size();) {
    std::size_t stop = t.find('\n', start);
    if (stop == std::string::npos) stop = t.size();
    std::string_view line = std::string_view(t).substr(start, stop - start);
    if (valid_input) fuzz::check(text::trim_end(line) == line, "no line ends in white space");
    start = stop + 1;
  }
  fuzz::check(page.title.find('\n') == std::string::npos && page.title.find("  ") == std::string::npos,
              "the title's white space is collapsed");
  if (valid_input) fuzz::check(text::trim(page.title) == page.title, "the title is trimmed");
  fuzz::check(page.hidden <= html.size(), "every hidden piece counted takes some of the input");
  // Headings, list items and cells add a few characters for a tag of four or more.
  fuzz::check(t.size() <= 3 * html.size() + 16, "the text grows at most a small factor over the page");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::text_of(data, size);
  check_page(raw, webtext::html_to_text(raw), text::is_valid_utf8(raw));
  const std::string valid = text::valid_utf8(raw);
  const webtext::PageText page = webtext::html_to_text(valid);
  check_page(valid, page, true);
  return 0;
}
