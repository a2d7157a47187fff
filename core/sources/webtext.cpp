/*
 * Turns HTML into plain text in one forward pass. Converter::run looks for the next '<', flushes
 * the text before it, and lets open or close change the state: a stack of open elements, an index
 * of stack positions by name, and counts of open hidden and skipped elements. Shown text goes
 * through decode into a Writer, which folds white space and stores breaks as marker bytes; run
 * finally turns the markers into line feeds. The flush has to come before a tag takes effect, or
 * the text would be judged by the wrong element. read_tag and decode keep no state and can be
 * called on their own.
 */
#include "sources/webtext.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "util/text.hpp"

namespace noxel_core::webtext {
namespace {

// Unicode white space within ASCII (tab, line feed, vertical tab, form feed, carriage return,
// space): answered without the character database, which the text's hot loops call otherwise.
bool is_ascii_white_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The separators inside a tag. Narrower than is_ascii_white_space: a vertical tab is left out and
// so stays part of a name or value.
bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

struct Named {
  std::string_view name;
  char32_t c;
};

// Looked up by exact match, so case counts. decode passes on at most nine characters between '&'
// and ';', so a longer name added here would not be found.
constexpr std::array<Named, 15> kEntities = {{
    {"lt", U'<'},
    {"gt", U'>'},
    {"amp", U'&'},
    {"quot", U'"'},
    {"apos", U'\''},
    {"nbsp", U' '},
    {"copy", U'\u00A9'},
    {"bull", U'\u2022'},
    {"mdash", U'\u2014'},
    {"ndash", U'\u2013'},
    {"lsquo", U'\u2018'},
    {"rsquo", U'\u2019'},
    {"ldquo", U'\u201C'},
    {"rdquo", U'\u201D'},
    {"hellip", U'\u2026'},
}};

// The character a reference body (what lies between '&' and ';') stands for, if any.
std::optional<char32_t> reference(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (body[0] != '#') {
    for (const auto& e : kEntities)
      if (e.name == body) return e.c;
    return std::nullopt;
  }
  std::string_view digits = body.substr(1);
  bool hex = false;
  // For #x41 the x is dropped and 41 is read as 4 * 16 + 1 = 65, the letter A.
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    hex = true;
    digits.remove_prefix(1);
  }
  // One plus sign is accepted after the '#' or the x; a minus sign fails below as a non-digit.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // At most eight digits remain, so the value cannot overflow.
  std::uint64_t code = 0;
  for (char c : digits) {
    int v = hex ? text::hex_digit(c) : (is_digit(c) ? c - '0' : -1);
    if (v < 0) return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
  }
  // Surrogates and values past the last code point are no characters. Giving nothing makes decode
  // keep the reference as written.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

// Finds "</name" (name already lower case) ignoring ASCII case, from `from`.
std::size_t find_raw_end(std::string_view s, std::size_t from, std::string_view name) {
  std::size_t i = from;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '<', s.size() - i);
    if (hit == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // The 2 stands for '<' and '/'. With the whole name counted in as well, neither the slash test
    // nor the comparison below reads past the end.
    if (i + 2 + name.size() <= s.size() && s[i + 1] == '/') {
      bool same = true;
      for (std::size_t k = 0; k < name.size(); ++k)
        if (lower(s[i + 2 + k]) != name[k]) {
          same = false;
          break;
        }
      if (same) return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

// "pattern" occurs followed by the end of the text or by a character that is neither '.' nor an
// ASCII digit.
bool has_zero(std::string_view compact, std::string_view pattern) {
  // A rejected hit does not end the search: in opacity:0.5;opacity:0 the first hit fails on the
  // '.', the second reaches the end of the text and counts.
  for (std::size_t at = compact.find(pattern); at != std::string_view::npos;
       at = compact.find(pattern, at + 1)) {
    std::size_t next = at + pattern.size();
    if (next == compact.size() || (compact[next] != '.' && !is_digit(compact[next]))) return true;
  }
  return false;
}

// Both hidden and skipped keep an element's text out of the result; only hidden text is looked at
// for the count.
enum class Kind : std::uint8_t { shown, hidden, skipped };

// A stack entry. It keeps the name so that pop can find the matching list in by_name_.
struct Open {
  std::string name;
  Kind kind;
};

// What an element name means to the conversion, as bits; looked up once per tag.
enum Trait : std::uint16_t {
  kSkippedElement = 1 << 0,         // content dropped without being counted
  // Apart from the next bit because hr has the opening break alone: a void element is never on the
  // stack to be closed.
  kBreaksWhenClosed = 1 << 1,
  kBreaksWhenOpened = 1 << 2,
  // Nothing is written when such an element closes; an item ends where the next one starts its
  // line.
  kLineWhenOpened = 1 << 3,
  kVoidElement = 1 << 4,            // never has content, so it is never open
  kRawTextElement = 1 << 5,         // title, style and script: content up to the matching end tag
};

// Expects a lower-cased name, as read_tag gives it. The table is built on the first call and kept;
// its keys view string literals, which live as long as the program. Bits are ORed in, so a name
// may stand in several lists: br gets kLineWhenOpened and kVoidElement.
std::uint16_t traits_of(std::string_view name) {
  static const std::unordered_map<std::string_view, std::uint16_t> table = [] {
    std::unordered_map<std::string_view, std::uint16_t> t;
    for (std::string_view n : {"iframe", "object", "canvas", "noscript", "template", "svg", "math"}) t[n] |= kSkippedElement;
    for (std::string_view n : {"p", "div", "main", "form", "header", "footer", "section", "article", "aside", "table",
                               "blockquote", "pre", "ul", "ol", "dl", "figure", "fieldset", "h1", "h2", "h3", "h4",
                               "h5", "h6"})
      t[n] |= kBreaksWhenClosed | kBreaksWhenOpened;
    t["hr"] |= kBreaksWhenOpened;
    for (std::string_view n : {"br", "li", "tr", "dt", "dd", "caption"}) t[n] |= kLineWhenOpened;
    for (std::string_view n : {"br", "hr", "img", "col", "wbr", "input", "embed", "meta", "link", "area", "base",
                               "source", "track", "param"})
      t[n] |= kVoidElement;
    for (std::string_view n : {"title", "style", "script"}) t[n] |= kRawTextElement;
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// The level of a heading name: "h" and a decimal number from 1 to 6, one leading '+' and leading
// zeros accepted. Zero when the name is no heading.
int heading_level(std::string_view n) {
  if (n.size() < 2 || n[0] != 'h') return 0;
  std::string_view d = n.substr(1);
  if (d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return 0;
  for (char c : d)
    if (!is_digit(c)) return 0;
  while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
  // h06 has been cut down to 6 here and gives level 6; h0, h7 and h12 give zero.
  if (d.size() != 1 || d[0] < '1' || d[0] > '6') return 0;
  return d[0] - '0';
}

// Expects decoded text, so that a hidden element holding nothing but nbsp references and blanks is
// not taken for one with words.
bool has_visible_char(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) return true;
      ++pos;
    } else if (!text::is_white_space(text::next_scalar(s, pos))) {
      return true;
    }
  }
  return false;
}

// The line without its trailing white space (as text::trim_end), in one forward walk that
// consults the character database only for characters outside ASCII.
std::string_view trim_line_end(std::string_view s) {
  // The position just after the last visible character so far: 3 for "a b" followed by two spaces.
  // A line of white space alone leaves it at 0 and gives an empty view.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      if (!is_ascii_white_space(b)) end = i;
    } else if (!text::is_white_space(text::next_scalar(s, i))) {
      end = i;
    }
  }
  return s.substr(0, end);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The element test comes first, so an svg with a hidden attribute is skipped and stays uncounted.
Kind kind_of(const Tag& tag, std::uint16_t traits) {
  if (traits & kSkippedElement) return Kind::skipped;
  for (const auto& [name, value] : tag.attributes) {
    // Presence alone decides; the value is not read.
    if (name == "hidden") return Kind::hidden;
    if (name == "aria-hidden" && ascii_iequals(text::trim(value), "true")) return Kind::hidden;
    if (name == "style" && hidden_by_style(value)) return Kind::hidden;
  }
  return Kind::shown;
}

// The conversion state: the writer, the stack of open elements with an index by name (so a closing
// tag finds its element without walking the stack), and counts of hidden and skipped elements
// open (so the text between tags is judged without walking it either).
class Converter {
 public:
  // The text is rarely longer than the page, so room for the page's size saves regrowing it.
  explicit Converter(std::string_view html) : html_(html) { w_.reserve(html.size()); }

  // To be called once per converter, since it moves the text and the title out at the end.
  PageText run();

 private:
  void flush(std::size_t q);
  // Handles an opening tag; gives the position where scanning goes on.
  std::size_t open(const Tag& tag);
  void close(const Tag& tag);
  void push(std::string name, Kind kind);
  void pop();

  // A view, so the page must outlive the converter.
  std::string_view html_;
  Writer w_;
  std::vector<Open> stack_;
  // The stack positions of the open elements of each name, in rising order, so the innermost is
  // last. A list emptied by pop stays in the map, which is why close also tests for an empty list.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  std::size_t hidden_open_ = 0;
  std::size_t skipped_open_ = 0;
  std::string title_;
  std::uint64_t hidden_ = 0;
  // Visible text was met since the outermost hidden element opened; cleared when that element
  // closes.
  bool hidden_seen_ = false;
  bool preformatted_ = false;
  // Where the text not yet flushed begins. flush does not move it; run does, once the markup has
  // been read.
  std::size_t pending_ = 0;
};

// Sends the text from pending_ up to q where the present state says: dropped inside a skipped
// element, merely checked for visible characters inside a hidden one, else written. Skipped is
// tested first, so hidden elements within a skipped one add nothing to the count.
void Converter::flush(std::size_t q) {
  if (q <= pending_) return;
  if (skipped_open_ > 0) return;
  std::string decoded = decode(html_.substr(pending_, q - pending_));
  if (hidden_open_ > 0) {
    if (!hidden_seen_ && has_visible_char(decoded)) hidden_seen_ = true;
    return;
  }
  w_.text(decoded, preformatted_);
}

// The position is recorded while stack_.size() is still the index the new element will get, and
// the name is moved away only after the map has used it.
void Converter::push(std::string name, Kind kind) {
  if (kind == Kind::hidden) ++hidden_open_;
  if (kind == Kind::skipped) ++skipped_open_;
  by_name_[name].push_back(stack_.size());
  stack_.push_back(Open{std::move(name), kind});
}

// Undoes push and needs a non-empty stack. The last position listed under the top's name is the
// top's own, because positions are added in rising order.
void Converter::pop() {
  Open& top = stack_.back();
  if (top.kind == Kind::hidden) --hidden_open_;
  if (top.kind == Kind::skipped) --skipped_open_;
  auto it = by_name_.find(top.name);
  it->second.pop_back();
  stack_.pop_back();
}

std::size_t Converter::open(const Tag& tag) {
  const std::string& name = tag.name;
  const std::uint16_t traits = traits_of(name);
  if (traits & kRawTextElement) {
    std::size_t match = find_raw_end(html_, tag.end, name);
    // Without an end tag the content runs to the end of the page, and scanning stops there.
    std::size_t content_end = match == std::string_view::npos ? html_.size() : match;
    // A title of white space alone leaves title_ empty, so a later one can still fill it.
    if (name == "title" && title_.empty()) {
      std::string decoded = decode(html_.substr(tag.end, content_end - tag.end));
      for (std::string_view word : text::split_white_space(decoded)) {
        if (!title_.empty()) title_ += ' ';
        title_ += word;
      }
    }
    if (match == std::string_view::npos) return html_.size();
    std::size_t gt = html_.find('>', match);
    return gt == std::string_view::npos ? html_.size() : gt + 1;
  }
  Kind kind = kind_of(tag, traits);
  // Structure is written only when neither this element nor one around it is hidden or skipped, so
  // no list mark or heading mark of left-out content gets into the text.
  if (kind == Kind::shown && hidden_open_ == 0 && skipped_open_ == 0) {
    if (traits & kBreaksWhenOpened) w_.brk(Writer::kParagraph);
    if (traits & kLineWhenOpened) w_.brk(Writer::kLine);
    // The Writer holds back the space at the end of the mark until visible text follows. Level 2
    // gives two '#' and a space before the heading's words.
    if (int level = heading_level(name); level > 0) w_.text(std::string(static_cast<std::size_t>(level), '#') + " ", false);
    if (name == "li") w_.text("- ", false);
    if (name == "td" || name == "th") {
      const std::string& out = w_.out();
      // A break marker at the end means the first cell of a row, which gets no separator; cells x
      // and y come out as "x | y".
      if (!out.empty() && out.back() != Writer::kParagraph && out.back() != Writer::kLine) w_.text(" | ", false);
    }
  }
  if (name == "pre") preformatted_ = true;
  // Elements without content stay off the stack; once pushed, a hidden input would hide the text
  // that follows it.
  if (!(traits & kVoidElement) && !tag.self_closing) push(name, kind);
  return tag.end;
}

// Closes the innermost open element of that name together with everything opened inside it; an end
// tag with no open partner is ignored. Each element is popped once, so the work stays linear
// however the tags are nested.
void Converter::close(const Tag& tag) {
  auto it = by_name_.find(tag.name);
  if (it == by_name_.end() || it->second.empty()) return;
  std::size_t index = it->second.back();
  bool removed_hidden = false;
  bool removed_pre = false;
  while (stack_.size() > index) {
    removed_hidden = removed_hidden || stack_.back().kind == Kind::hidden;
    removed_pre = removed_pre || stack_.back().name == "pre";
    pop();
  }
  // Counting waits until the last open hidden element is gone, so hidden elements nested in one
  // another add one together.
  if (removed_hidden && hidden_open_ == 0) {
    if (hidden_seen_) ++hidden_;
    hidden_seen_ = false;
  }
  if (removed_pre) preformatted_ = false;
  // Written for hidden blocks too, so the text before and after one stays in separate paragraphs.
  if (traits_of(tag.name) & kBreaksWhenClosed) w_.brk(Writer::kParagraph);
}

PageText Converter::run() {
  std::size_t pos = 0;
  const std::size_t n = html_.size();
  while (pos < n) {
    const void* hit = std::memchr(html_.data() + pos, '<', n - pos);
    if (hit == nullptr) break;
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - html_.data());
    // Must come before the test for '!' below, which would end the comment at its first '>'.
    if (html_.substr(q, 4) == "<!--") {
      flush(q);
      std::size_t close = html_.find("-->", q + 4);
      std::size_t content_end = close == std::string_view::npos ? n : close;
      if (!text::trim(html_.substr(q + 4, content_end - (q + 4))).empty()) ++hidden_;
      pos = close == std::string_view::npos ? n : close + 3;
      pending_ = pos;
      continue;
    }
    if (auto tag = read_tag(html_, n, q + 1)) {
      flush(q);
      // A closing tag goes on at its own end; open may jump further, past the end tag of a
      // raw-text element.
      pos = tag->closing ? (close(*tag), tag->end) : open(*tag);
      pending_ = pos;
      continue;
    }
    // Doctypes and processing instructions are dropped uncounted, up to the next '>'.
    if (q + 1 < n && (html_[q + 1] == '!' || html_[q + 1] == '?')) {
      flush(q);
      std::size_t gt = html_.find('>', q + 2);
      pos = gt == std::string_view::npos ? n : gt + 1;
      pending_ = pos;
      continue;
    }
    // No markup starts here. pending_ stays behind, so the '<' in "1 < 2" goes out as text with
    // the words around it.
    pos = q + 1;
  }
  flush(n);
  // A hidden element left open at the end of the page was never seen by close, so it is counted
  // here.
  if (hidden_seen_) ++hidden_;

  // Breaks become line feeds; lines lose trailing white space; empty lines go, and any run of
  // them becomes one blank line between the lines kept.
  std::string out = w_.take();
  std::string text;
  text.reserve(out.size());
  bool dropped = false;
  std::size_t start = 0;
  // The bound is inclusive so that the last line, with no break behind it, is handled too; start
  // then becomes out.size() + 1 and the loop ends.
  while (start <= out.size()) {
    std::size_t stop = start;
    while (stop < out.size() && out[stop] != '\n' && out[stop] != Writer::kParagraph && out[stop] != Writer::kLine)
      ++stop;
    std::string_view line = trim_line_end(std::string_view(out).substr(start, stop - start));
    bool paragraph = stop < out.size() && out[stop] == Writer::kParagraph;
    if (line.empty()) {
      dropped = true;
    } else {
      // The separator goes in front of a kept line, so the text neither starts nor ends with one.
      // With two line breaks between a and b, the empty line sets dropped and one blank line
      // results.
      if (!text.empty()) text += dropped ? "\n\n" : "\n";
      text += line;
      dropped = false;
    }
    // A paragraph break is two line feeds, so an empty line always lies behind it.
    if (paragraph) dropped = true;
    start = stop + 1;
  }
  return PageText{std::move(title_), std::move(text), hidden_};
}

}  // namespace

std::optional<Tag> read_tag(std::string_view text, std::size_t end, std::size_t pos, std::size_t max_attributes) {
  end = std::min(end, text.size());
  Tag tag;
  std::size_t p = pos;
  if (p < end && text[p] == '/') {
    tag.closing = true;
    ++p;
  }
  if (p >= end || !is_ascii_letter(text[p])) return std::nullopt;
  std::size_t name_start = p;
  while (p < end && !is_tag_space(text[p]) && text[p] != '/' && text[p] != '>') ++p;
  tag.name = text::ascii_lower(text.substr(name_start, p - name_start));
  bool slash = false;
  // Each pass consumes at least one character, if only the '=' of an attribute with an empty name,
  // so the loop must reach a '>' or the end.
  while (true) {
    if (p >= end) {
      tag.end = end;
      break;
    }
    char c = text[p];
    if (is_tag_space(c) || c == '/') {
      // Tells of the last separator alone: white space or an attribute after the '/' clears it
      // again.
      slash = c == '/';
      ++p;
      continue;
    }
    if (c == '>') {
      tag.end = p + 1;
      break;
    }
    std::size_t a = p;
    while (p < end && !is_tag_space(text[p]) && text[p] != '/' && text[p] != '=' && text[p] != '>') ++p;
    const std::string_view attr_name = text.substr(a, p - a);
    while (p < end && is_tag_space(text[p])) ++p;
    std::string_view value;
    // Without a '=' the value stays empty, and the character here is left to the next pass.
    if (p < end && text[p] == '=') {
      ++p;
      while (p < end && is_tag_space(text[p])) ++p;
      if (p < end && (text[p] == '"' || text[p] == '\'')) {
        char quote = text[p++];
        std::size_t v = p;
        while (p < end && text[p] != quote) ++p;
        value = text.substr(v, p - v);
        if (p < end) ++p;
      } else {
        // An unquoted value runs on through '/', so src=a/ gives the value a/ and no self-closing
        // tag.
        std::size_t v = p;
        while (p < end && !is_tag_space(text[p]) && text[p] != '>') ++p;
        value = text.substr(v, p - v);
      }
    }
    if (tag.attributes.size() < max_attributes) tag.attributes.emplace_back(text::ascii_lower(attr_name), value);
    slash = false;
  }
  tag.self_closing = slash;
  return tag;
}

std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '&', s.size() - i);
    std::size_t amp = hit == nullptr ? s.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    out.append(s.substr(i, amp - i));
    if (amp == s.size()) break;
    // Ten characters are searched, so the ';' is found at index 9 at most and the body has up to
    // nine characters. Bounding the search keeps a text full of '&' linear.
    std::size_t semi = s.substr(amp + 1, 10).find(';');
    if (semi != std::string_view::npos && semi >= 1) {
      if (auto c = reference(s.substr(amp + 1, semi))) {
        if (*c == 0)
          out.push_back('\0');
        else
          text::append_utf8(out, *c);
        // Goes on behind the ';' without reading the result again, so &amp;lt; gives &lt; and no
        // '<'.
        i = amp + 1 + semi + 1;
        continue;
      }
    }
    // Only the '&' is passed over, since a reference may start right behind it: &&amp; gives two
    // ampersands.
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

bool hidden_by_style(std::string_view style) {
  std::string stripped;
  stripped.reserve(style.size());
  std::size_t pos = 0;
  while (pos < style.size()) {
    std::size_t at = pos;
    char32_t c = text::next_scalar(style, pos);
    // Copies the bytes of the whole character, so white space outside ASCII is removed as well.
    if (!text::is_white_space(c)) stripped.append(style.substr(at, pos - at));
  }
  std::string compact = text::to_lower(stripped);
  // Plain substrings: left:-999 is also found in margin-left:-9999px.
  for (std::string_view w : {"display:none", "visibility:hidden", "color:transparent", "left:-999", "top:-999",
                             "text-indent:-999"})
    if (contains(compact, w)) return true;
  if (has_zero(compact, "font-size:0") || has_zero(compact, "opacity:0")) return true;
  return has_zero(compact, "height:0") && contains(compact, "overflow:hidden");
}

void Writer::text(std::string_view s, bool preformatted) {
  if (preformatted) {
    std::size_t i = 0;
    while (i < s.size()) {
      // Only the pair CR LF is rewritten; a lone carriage return is copied as it is.
      std::size_t cr = s.find("\r\n", i);
      if (cr == std::string_view::npos) {
        out_.append(s.substr(i));
        break;
      }
      out_.append(s.substr(i, cr - i));
      out_.push_back('\n');
      i = cr + 2;
    }
    return;
  }
  std::size_t pos = 0;
  while (pos < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    std::size_t start = pos;
    char32_t c = 0;
    if (b < 0x80) {
      if (is_ascii_white_space(b)) {
        space_pending_ = true;
        ++pos;
        continue;
      }
      // A run of visible ASCII goes out in one piece.
      while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80 &&
             !is_ascii_white_space(static_cast<unsigned char>(s[pos])))
        ++pos;
    } else {
      c = text::next_scalar(s, pos);
      if (text::is_white_space(c)) {
        space_pending_ = true;
        continue;
      }
    }
    // A space is written only once a visible character follows, even one from a later call. "Hello
    // " and then "big" thus join with one space, while white space before a break or at the end
    // leaves nothing behind.
    if (space_pending_ && !out_.empty() && out_.back() != ' ' && out_.back() != kParagraph && out_.back() != kLine)
      out_.push_back(' ');
    space_pending_ = false;
    if (b < 0x80)
      out_.append(s.substr(start, pos - start));
    else
      text::append_utf8(out_, c);
  }
}

void Writer::brk(char marker) {
  out_.push_back(marker);
  space_pending_ = false;
}

PageText html_to_text(std::string_view html) { return Converter(html).run(); }

}  // namespace noxel_core::webtext
