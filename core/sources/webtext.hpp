// HTML to text: turns a web page or an HTML file into readable plain text with a light Markdown
// structure (headings as "#" lines, list items as "- " lines, table cells joined by " | "), the
// page's title, and the number of hidden pieces of text that were left out.
//
// Text a reader of the page would not see (elements hidden by attributes or inline styles, HTML
// comments with words in them) never enters the text, so it never reaches a model; it is counted
// instead. Scripts, style sheets, frames, objects and drawings are dropped without being counted.
//
// Every function here is pure and forgiving: it never fails, whatever the input, and its work is
// linear in the length of the input. The tag reader and the entity decoder are shared with the
// Office XML tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noxel_core::webtext {

struct PageText {
  // The first non-empty title of the page, white space collapsed to single spaces.
  std::string title;
  // Paragraphs separated by one blank line, lines by one line feed; no leading or trailing
  // line feed, no trailing white space on any line.
  std::string text;
  // Hidden elements holding text, and comments with words in them, that were left out.
  std::uint64_t hidden = 0;
};

struct Tag {
  // ASCII-lower-cased.
  std::string name;
  // In document order; names ASCII-lower-cased, values exactly as written (not decoded).
  std::vector<std::pair<std::string, std::string>> attributes;
  // Just after the closing '>', or the end of the text when the tag is not closed.
  std::size_t end = 0;
  // The tag began with "</".
  bool closing = false;
  // The last character before the closing '>' that was not part of an attribute was '/'.
  bool self_closing = false;
};

// Reads the tag that starts at `pos`, the position just after a '<', looking no further than
// `end` (at most `text.size()`). Nothing when no tag starts there: the next character (after an
// optional '/') must be an ASCII letter. Tab, line feed, form feed, carriage return and space
// separate; a vertical tab does not. Only the first `max_attributes` attributes are kept; the
// rest are read past without being copied, so a tag of a million attributes costs its length.
std::optional<Tag> read_tag(std::string_view text, std::size_t end, std::size_t pos,
                            std::size_t max_attributes = SIZE_MAX);

// The text with character references (&#65; &#x41; &#+65;) and the named references of a small
// table (&lt; &gt; &amp; &quot; &apos; &nbsp; &copy; &bull; &mdash; &ndash; &lsquo; &rsquo;
// &ldquo; &rdquo; &hellip;) replaced, one level deep. Names are case-sensitive; a reference that
// is unknown, malformed, too long (ten or more characters before the ';'), a surrogate or beyond
// U+10FFFF stays as written. &nbsp; gives a plain space.
std::string decode(std::string_view text);

// True when an inline style (the value of a style attribute) hides the element: with white space
// removed and lower-cased it holds display:none, visibility:hidden, color:transparent, left:-999,
// top:-999 or text-indent:-999 anywhere (also inside longer properties); or font-size:0 or
// opacity:0 not followed by '.' or a digit; or such a height:0 together with overflow:hidden.
bool hidden_by_style(std::string_view style);

// The text being built. Besides ordinary characters it holds two markers, U+0001 for a paragraph
// break and U+0002 for a line break, which `html_to_text` replaces at the end.
class Writer {
 public:
  static constexpr char kParagraph = '\x01';
  static constexpr char kLine = '\x02';

  // Appends text. Preformatted text is appended as it is, with CR LF turned into LF. Otherwise
  // every run of white space becomes one space, and no space is written at the start or right
  // after a break.
  void text(std::string_view s, bool preformatted);
  // Appends a break marker and forgets pending white space.
  void brk(char marker);

  // Makes room for `n` bytes of text up front.
  void reserve(std::size_t n) { out_.reserve(n); }

  const std::string& out() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool space_pending_ = false;
};

// Converts a page. Never fails.
PageText html_to_text(std::string_view html);

}  // namespace noxel_core::webtext
