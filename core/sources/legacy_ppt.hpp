// PowerPoint 97-2003 text (ppt): the application's own walk over the records of the
// "PowerPoint Document" stream of the compound file.
//
// Slides come in presentation order: "Current User" names the newest edit, the chain of edits
// builds the persist table (persist id to stream offset, the newest edit winning), the document
// record's slide list gives the slides in order with their outline text (titles, bodies), and each
// slide's own record adds the text of its text boxes. When that chain cannot be followed, the
// slides are taken in the order they are stored, and a note says so. Speaker notes and comments
// are not read.
//
// Every position and length from the file is checked against the stream before use; a record
// that would run past its parent or the stream ends the walk there. Walks are linear in the
// stream's size: containers are entered 17 levels deep at most, at most 1,000 edits are followed,
// a persist directory is read once however many edits name it, and a slide record that several
// slide entries name is read once, at its first place (the later entries give no page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/compound.hpp"
#include "sources/office_pages.hpp"
#include "util/result.hpp"

namespace noxel_core::legacy {

// A stream is read up to 64 MiB (a longer one is cut there without a note).
inline constexpr std::size_t kPptStreamCap = 64ull << 20;
// The text of all slides together stops at the document's budget (4 MiB); later slides give
// empty pages and a note says the text was cut.
inline constexpr std::size_t kPptTextBudget = office::kDocumentTextBudget;
inline constexpr std::size_t kPptMostEdits = 1000;
inline constexpr int kPptDeepestLevel = 16;

// One record found by a walk: where its data starts and ends in the stream, and its header.
struct Rec {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint16_t instance = 0;
  std::uint16_t type = 0;
  bool container = false;
};

// The presentation's pages (one per slide) and notes.
Result<office::DocText> read_ppt(std::string_view bytes);

// The pages and notes from the two streams already read: "PowerPoint Document" and, when there
// is one, "Current User".
Result<office::DocText> ppt_text(std::string_view document_stream, const std::optional<std::string>& current_user);

// The stream at `path`, at most 64 MiB; nothing when it is missing or cannot be read.
std::optional<std::string> stream(const compound::File& file, std::string_view path);

// The records directly inside the data from `start` to `end`; the walk stops at the first one
// that would run past the range or the stream.
std::vector<Rec> children(std::string_view stream, std::uint64_t start, std::uint64_t end);

// Adds the text of every text atom below `rec`, in document order; nothing below level 16.
void texts_in(std::string_view stream, const Rec& rec, int depth, std::vector<std::string>& texts);

// The text of a text atom (TextCharsAtom, TextBytesAtom): tabs kept, line and paragraph breaks
// as line feeds, other control characters dropped. Nothing for any other record.
std::optional<std::string> record_text(std::string_view stream, const Rec& rec);

// The slides' texts in stored order: each top-level slide record of the stream.
std::vector<std::vector<std::string>> slides_in_file_order(std::string_view stream);

}  // namespace noxel_core::legacy
