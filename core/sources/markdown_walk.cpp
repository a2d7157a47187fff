#include "sources/markdown_walk.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace noxel_core::markdown_walk {

void NodeFree::operator()(cmark_node* node) const { cmark_node_free(node); }

namespace {

// What a paragraph's text is given to the library with: a no-break space (U+00A0), which the
// library takes for white space where it judges a run of marks, as it takes the end of a paragraph.
constexpr std::string_view kEnd = "\xC2\xA0";

// The nodes' user data that marks a paragraph given with kEnd, and the empty text left where kEnd
// was taken away (addresses of our own, compared, never read).
char given_with_end;
char left_empty;

// The characters the extension reads as plain text, as the library would, and is called at (the
// library stops its own plain text at them and asks the extension first): letters, digits, spaces
// and tabs, every byte of a character beyond ASCII, and the punctuation the library gives no meaning
// to (it stops its plain text at line ends, "!", "&", "*", "<", "[", "\", "]", "_" and "`", its
// extensions at "~" and "|"). The extension reads each stretch of them whole, so the library makes
// no more text nodes than it would alone.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[c] = c == ' ' || c == '\t' || c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || std::string_view("\"#$%'()+,-./:;=>?@^{}").find(static_cast<char>(c)) != std::string_view::npos;
  return plain;
}();
bool plain(unsigned char c) { return kPlain[c]; }

// A floor under a paragraph's marks: the mark shown as the first, and what it was when the floor
// was set (so that a floor is lifted only from the mark it was set on).
struct Floor {
  delimiter* at = nullptr;
  delimiter* below = nullptr;
  cmark_node* text = nullptr;
  int length = 0;
  unsigned char mark = 0;
  int opens = 0;
  int closes = 0;

  bool is(const delimiter* d) const {
    return d == at && d->previous == nullptr && d->inl_text == text && d->length == length && d->delim_char == mark &&
           d->can_open == opens && d->can_close == closes;
  }
};

// What the extension keeps while the library parses one text.
struct Walk {
  cmark_node* root = nullptr;      // the document, learnt while the blocks are read
  cmark_node* reading = nullptr;   // the block whose inline text is being read
  Floor floor;
  // Past the raw text since the library last had no link or image open: 1 after an image's "![",
  // 2 after a "[" behind it, 3 after a "]" behind that (a link may have closed inside an open image,
  // which the library then no longer reports as open).
  int hidden = 0;
  int scanned = 0;                 // the raw text is followed up to here
  bool failed = false;
  Counts counts;
};

Walk& walk_of(cmark_syntax_extension* extension) {
  return *static_cast<Walk*>(cmark_syntax_extension_get_private(extension));
}

// Lifts the floor: the mark it was set on gets its neighbour back. A floor that is not where it was
// set fails the walk (and nothing is written).
void lift(Walk& walk, cmark_inline_parser* inline_parser) {
  if (walk.floor.at == nullptr) return;
  std::size_t above = 0;
  bool found = false;
  for (delimiter* d = cmark_inline_parser_get_last_delimiter(inline_parser); d != nullptr; d = d->previous, ++above)
    if (d == walk.floor.at) {
      found = walk.floor.is(d);
      break;
    }
  if (found)
    walk.floor.at->previous = walk.floor.below;
  else
    walk.failed = true;
  walk.counts.longest = std::max(walk.counts.longest, above);
  walk.floor = Floor{};
}

// Follows the raw text the library read since the extension was last called, up to `to`.
void follow(Walk& walk, cmark_inline_parser* inline_parser, int to) {
  for (; walk.scanned < to; ++walk.scanned) {
    const unsigned char c = cmark_inline_parser_peek_at(inline_parser, walk.scanned);
    if (walk.hidden == 0 && c == '[' && walk.scanned > 0 &&
        cmark_inline_parser_peek_at(inline_parser, walk.scanned - 1) == '!')
      walk.hidden = 1;
    else if (walk.hidden == 1 && c == '[')
      walk.hidden = 2;
    else if (walk.hidden == 2 && c == ']')
      walk.hidden = 3;
  }
}

cmark_node* read_plain(cmark_syntax_extension* extension, cmark_parser*, cmark_node* parent, unsigned char character,
                       cmark_inline_parser* inline_parser) {
  if (!plain(character)) return nullptr;
  Walk& walk = walk_of(extension);
  if (parent != walk.reading) {
    // A block's text ended with a floor still set: the library paired its marks above it only.
    if (walk.floor.at != nullptr) walk.failed = true;
    walk.floor = Floor{};
    walk.reading = parent;
    walk.hidden = 0;
    walk.scanned = 0;
  }
  const bool given = cmark_node_get_user_data(parent) == &given_with_end;
  if (given && !walk.failed) follow(walk, inline_parser, cmark_inline_parser_get_offset(inline_parser));

  // The plain text from here, as the library reads it: up to the next character that means
  // something, without the white space before a line end. A paragraph given with kEnd ends in it, so
  // its text is read straight up to the zero after it; another block's, a byte at a time up to its
  // end (what follows may be white space the library trimmed off).
  std::string text;
  if (given) {
    int at = cmark_inline_parser_get_offset(inline_parser);
    for (unsigned char c; plain(c = cmark_inline_parser_peek_at(inline_parser, at)); ++at) text.push_back(static_cast<char>(c));
    cmark_inline_parser_set_offset(inline_parser, at);
  } else {
    for (unsigned char c; plain(c = cmark_inline_parser_peek_char(inline_parser));
         cmark_inline_parser_advance_offset(inline_parser))
      text.push_back(static_cast<char>(c));
  }
  walk.scanned = cmark_inline_parser_get_offset(inline_parser);
  const bool at_end = cmark_inline_parser_is_eof(inline_parser) != 0;
  const unsigned char next = cmark_inline_parser_peek_char(inline_parser);
  if (next == '\n' || next == '\r')
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
  if (given && at_end) {
    if (text.ends_with(kEnd))
      text.resize(text.size() - kEnd.size());
    else
      walk.failed = true;
    if (text.empty()) cmark_node_set_user_data(node, &left_empty);
  }
  cmark_node_set_literal(node, text.c_str());
  if (!given || walk.failed) return node;
  if (at_end) {
    lift(walk, inline_parser);
    return node;
  }
  // A floor goes only where no link or image is open: one open before it would close below it.
  if (cmark_inline_parser_in_bracket(inline_parser, 0) || cmark_inline_parser_in_bracket(inline_parser, 1) ||
      walk.hidden == 3)
    return node;
  walk.hidden = 0;
  delimiter* top = cmark_inline_parser_get_last_delimiter(inline_parser);
  if (top == nullptr || top == walk.floor.at) return node;
  lift(walk, inline_parser);
  if (walk.failed || top->previous == nullptr) return node;
  walk.floor = Floor{top, top->previous, top->inl_text, top->length, top->delim_char, top->can_open, top->can_close};
  top->previous = nullptr;
  ++walk.counts.floors;
  return node;
}

cmark_node* learn_root(cmark_syntax_extension* extension, int, cmark_parser*, cmark_node* container, unsigned char*,
                       int) {
  Walk& walk = walk_of(extension);
  if (walk.root == nullptr) {
    while (cmark_node_parent(container) != nullptr) container = cmark_node_parent(container);
    walk.root = container;
  }
  return nullptr;
}

struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct ExtensionFree {
  void operator()(cmark_syntax_extension* extension) const {
    cmark_syntax_extension_free(cmark_get_default_mem_allocator(), extension);
  }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

std::unique_ptr<cmark_parser, ParserFree> library_parser() {
  // The library's registration of its extensions is not safe to race; it is done once.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  return parser;
}

std::unique_ptr<cmark_syntax_extension, ExtensionFree> walk_extension(Walk& walk) {
  std::unique_ptr<cmark_syntax_extension, ExtensionFree> extension(cmark_syntax_extension_new("noxel-walk"));
  cmark_mem* mem = cmark_get_default_mem_allocator();
  cmark_llist* characters = nullptr;
  for (int c = 0; c < 256; ++c)
    if (plain(static_cast<unsigned char>(c)))
      characters = cmark_llist_append(mem, characters, reinterpret_cast<void*>(static_cast<std::uintptr_t>(c)));
  cmark_syntax_extension_set_special_inline_chars(extension.get(), characters);
  cmark_syntax_extension_set_match_inline_func(extension.get(), read_plain);
  cmark_syntax_extension_set_open_block_func(extension.get(), learn_root);
  cmark_syntax_extension_set_private(extension.get(), &walk, nullptr);
  return extension;
}

// The text of a paragraph as the library trims it, and kEnd after it.
std::string with_end(const char* content) {
  std::string text(content != nullptr ? content : "");
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f'))
    text.pop_back();
  text.append(kEnd);
  return text;
}

// Gives every paragraph of the blocks read so far its text with kEnd, but the last one when it
// starts with "[".
void give_ends(cmark_node* root) {
  cmark_node* last = root;
  while (cmark_node_last_child(last) != nullptr) last = cmark_node_last_child(last);
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(root));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_PARAGRAPH) continue;
    const char* content = cmark_node_get_string_content(node);
    if (node == last && content != nullptr && content[0] == '[') continue;
    cmark_node_set_string_content(node, with_end(content).c_str());
    cmark_node_set_user_data(node, &given_with_end);
  }
}

}  // namespace

bool added(cmark_node* node) { return cmark_node_get_user_data(node) == &left_empty; }

Document parse(std::string_view markdown, Counts* counts) {
  Walk walk;
  Document document;
  {
    auto extension = walk_extension(walk);
    auto parser = library_parser();
    cmark_parser_attach_syntax_extension(parser.get(), extension.get());
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    // The last line is read now, as the library reads it when it finishes; then every paragraph is
    // known.
    if (!markdown.empty() && markdown.back() != '\n' && markdown.back() != '\r') cmark_parser_feed(parser.get(), "\n", 1);
    if (walk.root != nullptr) give_ends(walk.root);
    document.reset(cmark_parser_finish(parser.get()));
    if (walk.floor.at != nullptr) walk.failed = true;
  }
  if (walk.failed || document == nullptr) {
    auto parser = library_parser();
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    document.reset(cmark_parser_finish(parser.get()));
    walk.counts.again = true;
  }
  if (counts != nullptr) *counts = walk.counts;
  return document;
}

}  // namespace noxel_core::markdown_walk
