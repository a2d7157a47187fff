// What the Markdown library (cmark-gfm with its table extension) would build from a text, judged
// before the library sees it, so that parsing outside text costs at most a constant times its bytes.
//
// The library does most of its work in time linear in the text, but not all of it:
//   - its table extension pads every row to the header's column count, so a header of K columns
//     followed by K one-character rows asks for K² cells (14 KB of text, 12 seconds and 921 MB);
//   - it splits a table line into cells with a list it walks to the end for every cell, so one line
//     of many "|" costs the square of their number;
//   - each link it closes walks back over every unclosed image opener ("![") before it, so many
//     openers followed by many links cost their product;
//   - a line that opens thousands of block quotes or lists builds as many nodes before any depth
//     rule can look at them;
//   - every link that uses a reference definition ("[x]" after "[x]: /destination") gets a copy of
//     that definition's destination and title, so one long definition used many times asks for
//     their product in bytes (108 KB of text, 1.3 seconds and 137 MB);
//   - an inline HTML opener ("<?", "<![CDATA[", "<!A " and "<!--") makes it scan to the end of the
//     paragraph for the closer, so a paragraph of many unclosed openers costs the square of their
//     number (320 KB of "a <?", 12 seconds).
// `judge` is one pass over the lines and characters of the text that bounds each of these from
// above: where the library could build more than the limits allow, the text is refused before it
// is parsed. Honest documents stay far inside the limits (a table of 32 columns and 2,000 written
// rows, deep but sane nesting, any number of closed links and images, reference links to definitions
// of ordinary length, raw HTML that closes). `nodes_fit` is the second guard, for after the parse:
// the count of nodes the library built against the text's length. The judge is the fast first
// answer, not the only one: the library runs in a process whose processor time and memory the
// operating system caps, so that what no rule here foresaw is refused there.
#pragma once

#include <cstddef>
#include <string_view>

#include "sources/markdown_tree.hpp"

namespace noxel_core::markdown_judge {

struct Limits {
  std::size_t most_columns = 32;        // a table's columns, judged from its delimiter row
  std::size_t most_line_cells = 128;    // cells the library may split one table line into
  std::size_t most_depth = 16;          // block quotes and lists opened on one line
  // Table cells, padded ones included: at most bytes / bytes_per_cell + cells_floor over the whole
  // text (a row written out cell by cell takes at least one byte per cell).
  std::size_t bytes_per_cell = 2;
  std::size_t cells_floor = 65'536;
  // Steps of the library's walk over unclosed image openers: at most bytes * steps_per_byte +
  // steps_floor.
  std::size_t steps_per_byte = 4;
  std::size_t steps_floor = 65'536;
  // Bytes the library may copy from reference definitions into the links that use them: at most
  // bytes * copies_per_byte + copies_floor.
  std::size_t copies_per_byte = 8;
  std::size_t copies_floor = 8u << 20;
  // Bytes the library's scans from inline HTML openers pass over looking for their closers: at most
  // bytes * scans_per_byte + scans_floor (a scan passes a byte in about two nanoseconds, so the
  // floor is a few hundredths of a second).
  std::size_t scans_per_byte = 16;
  std::size_t scans_floor = 16u << 20;
  // Nodes the parse built: at most bytes * nodes_per_byte + nodes_floor (the bound of the tree the
  // reader sends).
  std::size_t nodes_per_byte = markdown_tree::kNodesPerByte;
  std::size_t nodes_floor = markdown_tree::kNodesFloor;
};

enum class Excess {
  none,
  columns,     // a table (or one of its lines) with more columns than `most_columns` / `most_line_cells`
  cells,       // tables that pad more cells than the text's length allows
  depth,       // a line that opens more than `most_depth` block quotes and lists
  brackets,    // unclosed image openers walked over more often than the text's length allows
  references,  // reference definitions copied into their links past what the text's length allows
  openers,     // inline HTML openers scanned past what the text's length allows
};

struct Verdict {
  Excess excess = Excess::none;
  std::size_t line = 0;     // 1-based line where the excess was found
  std::size_t columns = 0;  // for `columns` and `cells`: the table's columns
  std::size_t rows = 0;     // for `cells`: the rows of the table that went over, header included

  bool fits() const { return excess == Excess::none; }
};

// What parsing `markdown` could build, against `limits`. Linear in the text's length.
Verdict judge(std::string_view markdown, const Limits& limits = {});

// Whether a parse of a text of `bytes` bytes that built `nodes` nodes stays within `limits`.
bool nodes_fit(std::size_t nodes, std::size_t bytes, const Limits& limits = {});

}  // namespace noxel_core::markdown_judge
