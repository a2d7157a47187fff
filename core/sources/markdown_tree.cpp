/*
 * Turns the cmark-gfm tree into flat bytes and back. `build` parses the text, follows the
 * library's iterator, and writes a node when it is entered and an end mark when a container is
 * left. `read` decodes those bytes once, keeping just a count of open containers, and hands them
 * on as a Tree; Cursor decodes them again step by step. Both decoders go through `read_node`, so
 * its order of fields must match the order `build` writes. Tree and Step hold views, so the buffer
 * given to `read` must outlive them.
 */
#include "sources/markdown_tree.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "sources/markdown_walk.hpp"

namespace noxel_core::markdown_tree {

// Rests on the order of Kind: 1 to 9 are container blocks, 10 to 15 inline containers, 16 to 18
// leaf blocks. A kind placed in the wrong group would gain or lose its line and column in the
// form.
bool is_block(Kind kind) { return kind <= Kind::other_block || (kind >= Kind::code_block && kind <= Kind::thematic_break); }

bool is_container(Kind kind) { return kind <= Kind::other_inline; }

// The floor leaves room for short texts: 100 bytes allow 200 + 131,072 = 131,272 nodes.
std::size_t most_nodes(std::size_t text_bytes) { return text_bytes * kNodesPerByte + kNodesFloor; }

std::size_t most_bytes(std::size_t text_bytes) { return text_bytes * kBytesPerByte + kBytesFloor; }

namespace {

// `read_node` refuses any greater kind byte, so this must follow the last enumerator when Kind
// grows.
constexpr auto kLastKind = static_cast<std::uint8_t>(Kind::linebreak);

// Asked by both `build` and `read_node`, so the two sides agree on which kinds end with a length
// and bytes.
bool carries_text(Kind kind) {
  switch (kind) {
    case Kind::code_block:
    case Kind::html_block:
    case Kind::text:
    case Kind::html_inline:
    case Kind::code:
    case Kind::link:
    case Kind::image:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- writing (in the reader)

struct TreeIterFree {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

bool named(cmark_node* node, const char* name) {
  const char* s = cmark_node_get_type_string(node);
  return s != nullptr && std::strcmp(s, name) == 0;
}

// The library's fixed types are matched by value. The extensions register theirs at run time, so
// those cannot be case labels and are told apart by their type string.
Kind kind_of(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH: return Kind::paragraph;
    case CMARK_NODE_HEADING: return Kind::heading;
    case CMARK_NODE_BLOCK_QUOTE: return Kind::block_quote;
    case CMARK_NODE_LIST: return Kind::list;
    case CMARK_NODE_ITEM: return Kind::item;
    case CMARK_NODE_CODE_BLOCK: return Kind::code_block;
    case CMARK_NODE_HTML_BLOCK: return Kind::html_block;
    case CMARK_NODE_THEMATIC_BREAK: return Kind::thematic_break;
    case CMARK_NODE_TEXT: return Kind::text;
    case CMARK_NODE_HTML_INLINE: return Kind::html_inline;
    case CMARK_NODE_CODE: return Kind::code;
    case CMARK_NODE_SOFTBREAK: return Kind::softbreak;
    case CMARK_NODE_LINEBREAK: return Kind::linebreak;
    case CMARK_NODE_EMPH: return Kind::emph;
    case CMARK_NODE_STRONG: return Kind::strong;
    case CMARK_NODE_LINK: return Kind::link;
    case CMARK_NODE_IMAGE: return Kind::image;
    default: break;
  }
  // The extensions' own elements.
  if (named(node, "table")) return Kind::table;
  if (named(node, "table_row") || named(node, "table_header")) return Kind::table_row;
  if (named(node, "table_cell")) return Kind::table_cell;
  if (named(node, "strikethrough")) return Kind::strikethrough;
  // The type's own bits tell block from inline, which decides whether a place is written for a
  // kind not known here.
  return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK ? Kind::other_block
                                                                                    : Kind::other_inline;
}

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_number(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A negative number becomes 0; cast as it is, -1 would become 4,294,967,295, which `read` refuses
// as a line or column.
std::uint32_t clamp_number(int value) { return static_cast<std::uint32_t>(std::max(value, 0)); }

// The text a node holds; the library copies it out of the node for the call.
std::string_view literal(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

}  // namespace

Result<std::string> build(std::string_view markdown) {
  // The library parses the text in the way that keeps its work linear (sources/markdown_walk).
  const markdown_walk::Document root = markdown_walk::parse(markdown);
  // An empty string is a valid tree of no nodes, which `read` accepts.
  if (root == nullptr) return std::string();

  const std::size_t most = most_bytes(markdown.size());
  const std::size_t nodes_allowed = most_nodes(markdown.size());
  std::size_t nodes = 0;
  std::string out;
  // Declared after `root`, so the iterator is freed before the tree it points into.
  std::unique_ptr<cmark_iter, TreeIterFree> iter(cmark_iter_new(root.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    // Tested before the event is looked at, so a skipped node leaves neither a start nor an end
    // mark. The iterator still visits its children, which then stand in its parent.
    if (cmark_node_get_type(node) == CMARK_NODE_DOCUMENT || markdown_walk::added(node)) continue;
    const Kind kind = kind_of(node);
    // The library gives no exit event for a leaf, so an end mark is written for containers alone.
    if (ev == CMARK_EVENT_EXIT) {
      out.push_back(static_cast<char>(kEnd));
      continue;
    }
    if (++nodes > nodes_allowed) return fail(std::string(kTooLarge));
    out.push_back(static_cast<char>(kind));
    if (is_block(kind)) {
      put_number(out, clamp_number(cmark_node_get_start_line(node)));
      put_number(out, clamp_number(cmark_node_get_start_column(node)));
    }
    std::string_view text;
    switch (kind) {
      case Kind::heading:
        out.push_back(static_cast<char>(std::clamp(cmark_node_get_heading_level(node), 1, 6)));
        break;
      case Kind::list: {
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        out.push_back(ordered ? 1 : 0);
        // A bullet list still writes a 0 here, because `read_node` takes a number for either kind
        // of list.
        put_number(out, ordered ? clamp_number(cmark_node_get_list_start(node)) : 0);
        break;
      }
      case Kind::item: {
        Task task = Task::none;
        // The task-list extension keeps the item's type and changes only its type string, so a
        // ticked item arrives in this case too.
        if (named(node, "tasklist"))
          task = cmark_gfm_extensions_get_tasklist_item_checked(node) ? Task::done : Task::open;
        out.push_back(static_cast<char>(task));
        break;
      }
      case Kind::code_block: {
        int length = 0, offset = 0;
        char fence = 0;
        out.push_back(cmark_node_get_fenced(node, &length, &offset, &fence) ? 1 : 0);
        text = literal(cmark_node_get_literal(node));
        break;
      }
      case Kind::html_block:
      case Kind::text:
      case Kind::html_inline:
      case Kind::code:
        text = literal(cmark_node_get_literal(node));
        break;
      case Kind::link:
      case Kind::image:
        text = literal(cmark_node_get_url(node));
        break;
      default:
        break;
    }
    if (carries_text(kind)) {
      // Tested before the copy, so a single text larger than the whole bound is never appended;
      // the sum with what came before is tested at the end of the step.
      if (text.size() > most) return fail(std::string(kTooLarge));
      put_number(out, text.size());
      out.append(text);
    }
    if (out.size() > most) return fail(std::string(kTooLarge));
  }
  return out;
}

// ---------------------------------------------------------------- reading (in the program)

namespace {

// Reads the fields of the tree's parts, never past its end.
class TreeBytes {
 public:
  explicit TreeBytes(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
  std::size_t at() const { return at_; }
  bool done() const { return at_ >= bytes_.size(); }

  bool byte(std::uint8_t& value) {
    if (at_ >= bytes_.size()) return false;
    value = static_cast<std::uint8_t>(bytes_[at_++]);
    return true;
  }
  // An unsigned LEB128 number of at most 32 bits.
  bool number(std::uint32_t& value) {
    std::uint64_t got = 0;
    // Five bytes at most, at shifts 0 to 28. They can hold 35 bits, so the range is tested once
    // the last byte is in: FF FF FF FF 0F is the largest number taken.
    for (int shift = 0; shift < 35; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      got |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        if (got > 0xFFFFFFFFu) return false;
        value = static_cast<std::uint32_t>(got);
        return true;
      }
    }
    return false;
  }
  bool text(std::string_view& value) {
    std::uint32_t length = 0;
    // `at_` never passes the size, so the subtraction cannot wrap, whereas adding a length to
    // `at_` could.
    if (!number(length) || length > bytes_.size() - at_) return false;
    value = bytes_.substr(at_, length);
    at_ += length;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

// The node that starts at the reader's place (its kind byte already read as `kind`), into `step`;
// false when a field is missing or out of its range.
bool read_node(TreeBytes& in, std::uint8_t kind, Step& step) {
  // The range is tested before the cast, so `step.kind` always names an enumerator.
  if (kind == kEnd || kind > kLastKind) return false;
  // Clears what an earlier step left, since the caller may pass the same Step again and most kinds
  // fill few fields.
  step = Step{};
  step.kind = static_cast<Kind>(kind);
  if (is_block(step.kind) && !(in.number(step.line) && in.number(step.column))) return false;
  std::uint8_t flag = 0;
  switch (step.kind) {
    case Kind::heading:
      if (!in.byte(flag) || flag < 1 || flag > 6) return false;
      step.level = flag;
      break;
    case Kind::list:
      if (!in.byte(flag) || flag > 1 || !in.number(step.start)) return false;
      step.ordered = flag == 1;
      break;
    case Kind::item:
      if (!in.byte(flag) || flag > 2) return false;
      step.task = static_cast<Task>(flag);
      break;
    case Kind::code_block:
      if (!in.byte(flag) || flag > 1) return false;
      step.fenced = flag == 1;
      break;
    default:
      break;
  }
  return !carries_text(step.kind) || in.text(step.text);
}

}  // namespace

Result<Tree> read(std::string_view bytes, std::size_t text_bytes) {
  const auto unreadable = [] { return fail(std::string(kUnreadable)); };
  // Refuses an oversized input before any of it is decoded.
  if (bytes.size() > most_bytes(text_bytes)) return fail(std::string(kTooLarge));
  // A line or column of a text of n bytes is at most n + 1.
  const std::uint64_t farthest = static_cast<std::uint64_t>(text_bytes) + 1;
  TreeBytes in(bytes);
  // A count is enough here: an end mark does not say which kind it closes, so it can only close
  // the innermost container.
  std::size_t open = 0;
  Tree tree{bytes, 0};
  while (!in.done()) {
    std::uint8_t kind = 0;
    in.byte(kind);
    if (kind == kEnd) {
      if (open == 0) return unreadable();
      --open;
      continue;
    }
    Step step;
    // Inline nodes keep line and column 0 and so pass. A block's 0 passes too: the library gives
    // column 0 to a cell it adds to fill a short table row.
    if (!read_node(in, kind, step) || step.line > farthest || step.column > farthest) return unreadable();
    if (++tree.nodes > most_nodes(text_bytes)) return fail(std::string(kTooLarge));
    if (is_container(step.kind)) ++open;
  }
  if (open != 0) return unreadable();
  return tree;
}

bool Cursor::next(Step& step) {
  TreeBytes in(bytes_, at_);
  std::uint8_t kind = 0;
  if (!in.byte(kind)) return false;
  if (kind == kEnd) {
    if (open_.empty()) return false;
    // The end mark holds no fields, so the step kept at entry is given back with `enter` turned
    // off.
    step = std::move(open_.back());
    open_.pop_back();
    step.enter = false;
  } else {
    if (!read_node(in, kind, step)) return false;
    if (is_container(step.kind)) open_.push_back(step);
  }
  // Moved only after a whole step is decoded, so a call that returns false leaves the place where
  // it was and the next call returns false again.
  at_ = in.at();
  return true;
}

}  // namespace noxel_core::markdown_tree
