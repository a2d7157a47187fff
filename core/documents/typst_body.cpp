#include "documents/typst_body.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace noxel_core::typst_body {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string inline_markup(const std::vector<office_export::Span>& runs) {
  std::string out;
  for (const office_export::Span& run : runs) {
    std::string markup = (run.code ? "#raw(" : "#text(") + typst_body::quoted(run.text) + ")";
    if (run.bold) markup = fmt::format("#strong[{}]", markup);
    if (run.italic) markup = fmt::format("#emph[{}]", markup);
    if (run.strike) markup = fmt::format("#strike[{}]", markup);
    if (run.link) markup = fmt::format("#link({})[{}]", typst_body::quoted(*run.link), markup);
    out += markup;
  }
  return out;
}

}  // namespace noxel_core::typst_body

namespace noxel_core::office_export {

namespace {

void append_typst_table(std::string& out, const Block& block) {
  std::size_t columns = 1;
  for (const Row& row : block.rows) columns = std::max(columns, row.size());
  out += "#table(columns: (";
  for (std::size_t i = 0; i < columns; ++i) out += "1fr,";
  out += "), inset: 6pt, stroke: 0.5pt + rgb(\"c8ced8\"),\n";
  bool header = true;
  for (const Row& row : block.rows) {
    for (std::size_t i = 0; i < columns; ++i) {
      const std::string cell = i < row.size() ? typst_body::inline_markup(row[i]) : std::string();
      out += header ? fmt::format("[#strong[{}]],", cell) : fmt::format("[{}],", cell);
    }
    out += '\n';
    header = false;
  }
  out += ")\n\n";
}

}  // namespace

std::string typst_body(const Document& document) {
  std::string out;
  for (const Block& block : document.blocks) {
    if (block.kind == "heading") {
      out += fmt::format("#heading(level: {})[{}]\n\n", block.level, typst_body::inline_markup(block.runs));
    } else if (block.kind == "code") {
      std::string code;
      for (const Span& run : block.runs) code += run.text;
      out += fmt::format("#raw({}, block: true)\n\n", typst_body::quoted(code));
    } else if (block.kind == "rule") {
      out += "#line(length: 100%, stroke: 0.5pt + gray)\n\n";
    } else if (block.kind == "notes") {
      out += fmt::format("#block(inset: 6pt, fill: rgb(\"f7f3ec\"))[#strong[Notes: ]{}]\n\n",
                         typst_body::inline_markup(block.runs));
    } else if (block.kind == "table") {
      append_typst_table(out, block);
    } else {
      const std::string marker =
          block.marker.empty() ? std::string() : fmt::format("#text({})", typst_body::quoted(block.marker + "  "));
      out += fmt::format("#block(inset: (left: {}pt))[{}{}]\n\n", std::uint64_t{block.indent} * 12, marker,
                         typst_body::inline_markup(block.runs));
    }
  }
  return out;
}

}  // namespace noxel_core::office_export
