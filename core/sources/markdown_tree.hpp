// The tree the Markdown library (cmark-gfm with its table, strikethrough and task-list extensions)
// builds from a text, in a compact form that crosses from the reader process to the program.
//
// A model's Markdown answer is outside input like any document: the library may do work no judge
// foresaw (it aborts the whole process when an allocation fails), so it runs only in the reader
// (sources/reader_serve), under the confinement's hard ceilings of processor time and memory.
// `build` runs it there and writes the tree; the program reads the tree back with `read`, which
// checks every byte of it before anything is built from it, and walks it with a `Cursor`.
//
// The form: a sequence of nodes in document order. A node is its kind (one byte, from 1), then
// its fields: a block's start line and column (unsigned LEB128 numbers, 1-based); a heading's level
// (one byte, 1 to 6); a list's kind (one byte, 1 for numbered) and first number; an item's task box
// (one byte: 0 none, 1 open, 2 ticked); a code block's fence (one byte, 0 or 1); then, for a node
// that carries text (a code block's, an HTML block's, text, inline HTML, inline code) or an address
// (a link's or an image's), its length and bytes. The children of a container follow it, and a zero
// byte ends the innermost open container. The document node itself is not written: its children
// stand at the top, and the tree ends where its bytes end, with nothing open.
//
// Both sides bound the tree by the text's length: at most `most_nodes` nodes and `most_bytes`
// bytes. `build` refuses with kTooLarge as soon as it would pass either (a reference definition
// used many times makes the library copy it into every link).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::markdown_tree {

enum class Kind : std::uint8_t {
  // Containers: their children follow, then the end mark.
  paragraph = 1,
  heading,
  block_quote,
  list,
  item,
  table,
  table_row,     // the header row too
  table_cell,
  other_block,   // a block of a kind the program does not read; its children are read
  emph,
  strong,
  link,
  image,
  strikethrough,
  other_inline,  // an inline of a kind the program does not read; its children are read
  // Leaves.
  code_block,
  html_block,
  thematic_break,
  text,
  html_inline,
  code,
  softbreak,
  linebreak,
};

inline constexpr std::uint8_t kEnd = 0;

// Whether a node of this kind is a block (it carries its start line and column).
bool is_block(Kind kind);
// Whether a node of this kind has children (and an end).
bool is_container(Kind kind);

// The bounds of the tree of a text of `text_bytes` bytes.
inline constexpr std::size_t kNodesPerByte = 2;
inline constexpr std::size_t kNodesFloor = 131'072;
inline constexpr std::size_t kBytesPerByte = 12;
inline constexpr std::size_t kBytesFloor = 4u << 20;
std::size_t most_nodes(std::size_t text_bytes);
std::size_t most_bytes(std::size_t text_bytes);

inline constexpr std::string_view kTooLarge = "the Markdown text builds a larger tree than its length allows";
inline constexpr std::string_view kUnreadable = "the Markdown tree is not one the reader writes";

// The tree of `markdown`, or kTooLarge. Runs the library in this process: only the reader calls it
// (and tests of the form).
Result<std::string> build(std::string_view markdown);

enum class Task : std::uint8_t { none, open, done };

// One step of a walk: a node entered (a leaf is only entered) or a container left. A container's
// fields are given again when it is left.
struct Step {
  bool enter = true;
  Kind kind = Kind::paragraph;
  std::uint32_t line = 0;    // blocks: where the node starts
  std::uint32_t column = 0;
  std::uint32_t level = 0;   // a heading's level
  bool ordered = false;      // a list: numbered
  std::uint32_t start = 0;   // a numbered list: its first number
  Task task = Task::none;    // an item
  bool fenced = false;       // a code block
  std::string_view text;     // the text or address, for the kinds that carry one
};

// A tree that `read` checked: its bytes and how many nodes it holds.
struct Tree {
  std::string_view bytes;
  std::size_t nodes = 0;
};

// Checks that `bytes` is a tree in the form above for a text of `text_bytes` bytes: known kinds,
// fields in range (a line or column at most one past the text's length), text within the bytes,
// no end mark without an open container, nothing open at the end, and the bounds above. Linear
// in the bytes; fails with kUnreadable or kTooLarge.
Result<Tree> read(std::string_view bytes, std::size_t text_bytes);

// Walks a tree `read` gave, in document order.
class Cursor {
 public:
  explicit Cursor(const Tree& tree) : bytes_(tree.bytes) {}
  // The next step, or false at the tree's end.
  bool next(Step& step);

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::vector<Step> open_;
};

}  // namespace noxel_core::markdown_tree
