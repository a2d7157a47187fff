// The Word writer: a client Document becomes a new .docx file in the document's look.
//
// The WordprocessingML package is written by hand: the main document, its styles, its
// relationships, and a header with the logo when the look carries a usable one. Lists are plain
// paragraphs whose first run is the marker and whose left indent grows with the nesting depth;
// there is no footer, no page number and no table of contents. The parts are deflated into a ZIP
// (the XML of a long document shrinks many times over) and reach the disk only through `office_export::save` (a new file, never over anything).
//
// Units: twips (1/20 point) for the page, margins, spacing and indents; half-points for text
// sizes; EMU (360,000 per centimetre) for the logo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office_export.hpp"
#include "util/result.hpp"

namespace noxel_core::office_export {

inline constexpr std::string_view kWordFailed = "Word document generation failed";

// ---- Units and sizes ----

// Millimetres to twips: × 56.692, rounded half away from zero (210 mm is 11,905 twips).
std::uint32_t mm_to_twips(std::uint32_t mm);
// The body text size in half-points: body_pt × 2 rounded half away from zero, or 22 without one.
std::uint32_t body_half_points(const Look& look);
// The size of table cell text: the body size less 2, or 20 when the look gives no body size.
std::uint32_t cell_half_points(const Look& look);

// The PNG bytes of the look's logo when it decodes as standard base64 (padding required, no
// stray characters or bits); none otherwise.
std::optional<std::string> decode_logo(std::string_view base64);

// ---- Paragraphs ----

// One run of a Word paragraph. `text` may hold line feeds, which become line breaks.
struct WordRun {
  std::string text;
  std::string font;  // ASCII and high-ANSI
  std::uint32_t size = 0;  // half-points, for both size and complex-script size
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool underline = false;  // single
  std::optional<std::string> color;
  Link link;  // an external hyperlink target, shared with the span's

  bool operator==(const WordRun&) const = default;
};

// One paragraph: its style, spacing (twips; line spacing in 240ths of a line), left indent, the
// colour of the paragraph mark, its alignment and its runs.
struct WordParagraph {
  std::optional<std::string> style;
  std::optional<std::uint32_t> space_before;
  std::optional<std::uint32_t> space_after = 120;
  std::optional<std::uint32_t> line = 290;
  std::optional<std::uint32_t> indent_left;
  bool keep_next = false;
  std::optional<std::string> mark_color;
  std::vector<WordRun> runs;

  bool operator==(const WordParagraph&) const = default;
};

// A paragraph of the spans at `size` half-points: one run per span, in the look's font ("Menlo"
// for code), bold, italic and struck as the span says, and for a link the look's accent colour,
// a single underline and the target. Only the look's font and accent are read. Neighbouring runs
// of one link are written inside one hyperlink, with one relationship.
WordParagraph paragraph(const std::vector<Span>& spans, std::uint32_t size, const Look& look);
// `paragraph` over a single plain span holding `text`.
WordParagraph literal(std::string_view text, std::uint32_t size, const Look& look);

// ---- The document ----

// The package's parts (path and bytes) for the document, in the order they are packed. The main
// document and its relationships are counted as they are written against `budget` bytes (by
// default the document's `output_budget`): past it, kOutputPastText.
struct WordPart {
  std::string path;
  std::string data;
};
Result<std::vector<WordPart>> word_parts(const Document& document);
Result<std::vector<WordPart>> word_parts(const Document& document, std::size_t budget);

// The .docx bytes of the document: its parts deflated in a ZIP, or kOutputPastText, or
// kWordFailed when they cannot be packed.
Result<std::string> word_bytes(const Document& document);

// Writes the document in its own look to `path` as a new .docx file. Failures: kOutputPastText,
// kWordFailed, or the sentences of `save` (the destination exists, the file is over 32 MiB,
// writing failed).
Result<void> word(const Document& document, const std::filesystem::path& path);

}  // namespace noxel_core::office_export
