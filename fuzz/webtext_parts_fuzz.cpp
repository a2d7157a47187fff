// The pieces of the HTML reader that other readers share: the tag reader, the entity decoder and
// the rule that judges an inline style hidden. Byte 0 picks the piece: 0 the tag reader (bytes 1
// and 2 give where reading starts and where it must stop), 1 the decoder, anything else the style
// rule (byte 1 gives where the style is cut in two).
#include <string>
#include <string_view>

#include "sources/webtext.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool separates(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void tag_reader(std::uint8_t start, std::uint8_t stop, std::string_view text) {
  const std::size_t pos = start % (text.size() + 1);
  const std::size_t end = stop == 0xFF ? text.size() : stop % (text.size() + 1);
  const auto tag = webtext::read_tag(text, end, pos);
  if (!tag) return;
  fuzz::check(tag->end > pos && tag->end <= std::min(end, text.size()), "a tag ends after it starts and by the limit");
  fuzz::check(!tag->name.empty() && tag->name.front() >= 'a' && tag->name.front() <= 'z',
              "a tag name starts with a lower-case letter");
  for (char c : tag->name)
    fuzz::check(!is_upper(c) && !separates(c) && c != '/' && c != '>', "a tag name is lower case and unbroken");
  for (const auto& [name, value] : tag->attributes)
    for (char c : name) fuzz::check(!is_upper(c), "attribute names are lower case");
  fuzz::check(tag->closing == (text[pos] == '/'), "a closing tag starts with '/'");
  // Reading again with the tag's own end as the limit gives the same tag.
  const auto again = webtext::read_tag(text, tag->end, pos);
  fuzz::check(again && again->name == tag->name && again->attributes == tag->attributes &&
                  again->end == tag->end && again->closing == tag->closing &&
                  again->self_closing == tag->self_closing,
              "a tag reads the same within its own end");
}

void decoder(std::string_view text) {
  const std::string out = webtext::decode(text);
  fuzz::check(out.size() <= text.size(), "a reference is never shorter than what it stands for");
  if (text.find('&') == std::string_view::npos) fuzz::check(out == text, "text without '&' is unchanged");
  if (text::is_valid_utf8(text)) fuzz::check(text::is_valid_utf8(out), "valid UTF-8 stays valid");
}

void style_rule(std::uint8_t cut, std::string_view style) {
  const bool hidden = webtext::hidden_by_style(style);
  std::string upper(style);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  fuzz::check(webtext::hidden_by_style(upper) == hidden, "the rule ignores ASCII case");
  // Whatever follows another declaration cannot make a hidden style visible again.
  const std::size_t at = cut % (style.size() + 1);
  const std::string_view head = style.substr(0, at);
  if (webtext::hidden_by_style(head))
    fuzz::check(webtext::hidden_by_style(std::string(head) + ";" + std::string(style.substr(at))),
                "a later declaration does not unhide a style");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest = fuzz::text_of(data + 3, size - 3);
  switch (data[0]) {
    case 0:
      tag_reader(data[1], data[2], rest);
      return 0;
    case 1:
      decoder(fuzz::text_of(data + 1, size - 1));
      return 0;
    default:
      style_rule(data[1], fuzz::text_of(data + 2, size - 2));
      return 0;
  }
}
