// The complete Typst source of a client PDF: a preamble made from the project's look (page size,
// margins, logo header, fonts, text size), the title block and the document's body.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "documents/office_export.hpp"
#include "util/result.hpp"

namespace noxel_core::clientfiles {

// The source for `title`, `subtitle` and the Markdown `body` in `look`. The title and subtitle
// go through `typst::markdown_to_typst`; the body is parsed into a Document and written with
// `office_export::typst_body`. A logo that decodes as base64 is written to logo.png in `work`
// (made with its parents) and shown 1 cm high at the right of every page's header; one that does
// not decode is left out. Fails with the parse sentence, kOutputPastText (from typst_body), or
// with the file system's message when the logo cannot be written.
Result<std::string> pdf_source(const office_export::Look& look, std::string_view title, std::string_view subtitle,
                               std::string_view body, const std::filesystem::path& work);
// The same for a body parsed already: its blocks are written as they stand, and nothing is parsed.
Result<std::string> pdf_source(const office_export::Look& look, std::string_view title, std::string_view subtitle,
                               const office_export::Document& body, const std::filesystem::path& work);

}  // namespace noxel_core::clientfiles
