/*
 * Walks a document's blocks in order and appends Typst markup for each to one growing string. Text
 * goes through a single escaping routine, whether it comes from a run, a code block, a list marker
 * or a link target. One count of link repeats travels beside the string from block to block, and
 * both are checked together against the budget, so the check covers the document so far rather
 * than one block. When it fails, the half-written markup is dropped and the caller gets an error.
 */
#include "documents/typst_body.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace noxel_core::typst_body {

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps UTF-8 text whole: where char is signed, the first byte of é (0xC3) would
        // be negative, compare below 0x20 and be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// One run's markup without its link: the literal, wrapped by its marks.
void append_run(std::string& out, const office_export::Span& run) {
  if (run.strike) out += "#strike[";
  if (run.italic) out += "#emph[";
  if (run.bold) out += "#strong[";
  out += run.code ? "#raw(" : "#text(";
  append_quoted(out, run.text);
  out.push_back(')');
  // One closing bracket for each mark opened above: bold and strike give two, no marks give none.
  out.append(std::size_t{run.bold} + std::size_t{run.italic} + std::size_t{run.strike}, ']');
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

bool append_inline(std::string& out, const std::vector<office_export::Span>& runs, std::size_t budget,
                   std::size_t& repeated) {
  // Subtracts instead of adding the two counts, so no sum can wrap; the first test keeps the
  // subtraction from going below zero.
  const auto within = [&] { return repeated <= budget && out.size() <= budget - repeated; };
  // Neighbouring runs of one link share one "#link(...)[...]", so its target is written once.
  const office_export::Link* open = nullptr;
  for (const office_export::Span& run : runs) {
    // A run without a link also differs from the open one, so plain text after a link closes it.
    if (open != nullptr && !(run.link == *open)) {
      out.push_back(']');
      open = nullptr;
    }
    if (run.link && open == nullptr) {
      out += "#link(";
      append_quoted(out, *run.link);
      out += ")[";
      open = &run.link;
    }
    // A 40-byte target with three runs adds 3 * (40 + 128) = 504 here, though the markup holds the
    // target once.
    if (run.link) repeated += run.link->size() + kLinkPieceBytes;
    append_run(out, run);
    // A link's bracket may still be open at this point, so after false the markup is not usable.
    if (!within()) return false;
  }
  if (open != nullptr) out.push_back(']');
  return within();
}

std::string inline_markup(const std::vector<office_export::Span>& runs) {
  std::string out;
  std::size_t repeated = 0;
  append_inline(out, runs, std::numeric_limits<std::size_t>::max(), repeated);
  return out;
}

}  // namespace noxel_core::typst_body

namespace noxel_core::office_export {

namespace {

// The markup being written, counted against the budget as it grows.
struct TypstOut {
  std::string out;
  std::size_t budget;
  // What Typst's PDF repeats of the links written so far (typst_body::append_inline).
  std::size_t repeated = 0;

  bool runs(const std::vector<Span>& runs) { return typst_body::append_inline(out, runs, budget, repeated); }
  bool fits() const { return repeated <= budget && out.size() <= budget - repeated; }
};

bool append_typst_table(TypstOut& t, const Block& block) {
  std::string& out = t.out;
  // Starting at one gives a table without rows or cells a column all the same.
  std::size_t columns = 1;
  for (const Row& row : block.rows) columns = std::max(columns, row.size());
  out += "#table(columns: (";
  // The comma after each width matters for a single column: Typst reads (1fr,) as an array but
  // (1fr) as a plain value.
  for (std::size_t i = 0; i < columns; ++i) out += "1fr,";
  out += "), inset: 6pt, stroke: 0.5pt + rgb(\"c8ced8\"),\n";
  bool header = true;
  for (const Row& row : block.rows) {
    for (std::size_t i = 0; i < columns; ++i) {
      out += header ? "[#strong[" : "[";
      // Short rows are filled up with empty cells, because Typst places cells one after another
      // and a gap would pull the next row's first cell up.
      if (i < row.size() && !t.runs(row[i])) return false;
      out += header ? "]]," : "],";
    }
    out += '\n';
    header = false;
    // Filler cells and closing brackets grow the string without a check of their own, so each row
    // is measured once more.
    if (!t.fits()) return false;
  }
  out += ")\n\n";
  return true;
}

}  // namespace

Result<std::string> typst_body(const Document& document) { return typst_body(document, output_budget(document)); }

Result<std::string> typst_body(const Document& document, std::size_t budget) {
  TypstOut t{{}, budget};
  std::string& out = t.out;
  for (const Block& block : document.blocks) {
    bool fits = true;
    if (block.kind == "heading") {
      out += fmt::format("#heading(level: {})[", block.level);
      fits = t.runs(block.runs);
      out += "]\n\n";
    } else if (block.kind == "code") {
      std::string code;
      for (const Span& run : block.runs) code += run.text;
      out += "#raw(";
      typst_body::append_quoted(out, code);
      out += ", block: true)\n\n";
    } else if (block.kind == "rule") {
      out += "#line(length: 100%, stroke: 0.5pt + gray)\n\n";
    } else if (block.kind == "notes") {
      out += "#block(inset: 6pt, fill: rgb(\"f7f3ec\"))[#strong[Notes: ]";
      fits = t.runs(block.runs);
      out += "]\n\n";
    } else if (block.kind == "table") {
      fits = append_typst_table(t, block);
    } else {
      out += fmt::format("#block(inset: (left: {}pt))[", std::uint64_t{block.indent} * 12);
      if (!block.marker.empty()) {
        out += "#text(";
        typst_body::append_quoted(out, block.marker + "  ");
        out.push_back(')');
      }
      fits = t.runs(block.runs);
      out += "]\n\n";
    }
    // Past the budget because of what the PDF repeats of links, the advice that helps is to change
    // the link, not the text's length: the repeats grow with the pieces inside the link.
    if (!fits || !t.fits()) return fail(std::string(t.repeated > t.out.size() ? kLinkPastText : kOutputPastText));
  }
  // `out` is a reference into `t`, so without the move the whole string would be copied.
  return std::move(out);
}

}  // namespace noxel_core::office_export
