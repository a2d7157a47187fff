// A client Document as Typst markup, block by block, for the client PDF.
//
// Document text reaches the markup only inside Typst string literals ("#text(\"...\")",
// "#raw(\"...\")"), never as markup, so nothing a document says can change how it is typeset.
// Marks and links wrap a run's literal; list markers and indentation, notes and tables keep their
// place. Typst 0.10 has no table header element: a table's first row is written as a plain first
// row whose cells are strong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office_export.hpp"
#include "util/result.hpp"

namespace noxel_core::typst_body {

// The text as a Typst string literal: between quotation marks, with the quotation mark and the
// backslash escaped, line feed, carriage return and tab as \n, \r and \t, and any other control
// character as a Unicode escape (\u{1b}).
std::string quoted(std::string_view text);

// The runs' markup joined: "#raw(...)" for code, else "#text(...)", wrapped in turn by
// "#strong[...]", "#emph[...]" and "#strike[...]" as the run's marks say; neighbouring runs of
// one link inside one "#link(...)[...]", so the target is written once for them.
std::string inline_markup(const std::vector<office_export::Span>& runs);

// What Typst builds from the markup beyond its bytes, counted by `append_inline`: its PDF holds a
// link's target again for every piece of text inside the link, so each run inside a link adds its
// target's length and kLinkPieceBytes for the annotation that carries it.
inline constexpr std::size_t kLinkPieceBytes = 128;

// `inline_markup` appended to `out`, each run inside a link adding what the PDF repeats of it to
// `repeated`, stopping once `out` and `repeated` together pass `budget` bytes; whether they stayed
// within them.
bool append_inline(std::string& out, const std::vector<office_export::Span>& runs, std::size_t budget,
                   std::size_t& repeated);

}  // namespace noxel_core::typst_body

namespace noxel_core::office_export {

// The document's blocks as Typst markup, each ending in a blank line; its title, subtitle,
// warnings and look are not used. Counted as it is written against `budget` bytes (by default
// the document's `output_budget`), with what Typst's PDF repeats of the links: past it,
// kOutputPastText.
Result<std::string> typst_body(const Document& document);
Result<std::string> typst_body(const Document& document, std::size_t budget);

}  // namespace noxel_core::office_export
