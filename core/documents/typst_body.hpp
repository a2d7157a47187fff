// A client Document as Typst markup, block by block, for the client PDF.
//
// Document text reaches the markup only inside Typst string literals ("#text(\"...\")",
// "#raw(\"...\")"), never as markup, so nothing a document says can change how it is typeset.
// Marks and links wrap a run's literal; list markers and indentation, notes and tables keep their
// place. Typst 0.10 has no table header element: a table's first row is written as a plain first
// row whose cells are strong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "documents/office_export.hpp"

namespace noxel_core::typst_body {

// The text as a Typst string literal: between quotation marks, with the quotation mark and the
// backslash escaped, line feed, carriage return and tab as \n, \r and \t, and any other control
// character as a Unicode escape (\u{1b}).
std::string quoted(std::string_view text);

// The runs' markup joined: "#raw(...)" for code, else "#text(...)", wrapped in turn by
// "#strong[...]", "#emph[...]", "#strike[...]" and "#link(...)[...]" as the run's marks say.
std::string inline_markup(const std::vector<office_export::Span>& runs);

}  // namespace noxel_core::typst_body

namespace noxel_core::office_export {

// The document's blocks as Typst markup, each ending in a blank line; its title, subtitle,
// warnings and look are not used.
std::string typst_body(const Document& document);

}  // namespace noxel_core::office_export
