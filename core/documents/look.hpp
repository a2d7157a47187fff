// The template look of a project: the owner's template for the finished document (fonts, accent,
// sizes, outline of sections, writing style, logo) and the prompt text made from it.
//
// A kept template is two files in one folder (a project folder, or one shared template's folder
// inside `templates` of the app data folder): `look.json`, the record, and `look-logo.png`, its
// logo. Every record passes `check` when it is read and before it is written, so a stored look
// always stays within the limits the client files can honour. The module keeps no state: every
// operation works on the folder its caller names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/office_export.hpp"
#include "sources/logo_png.hpp"
#include "sources/office_template.hpp"
#include "util/result.hpp"

namespace noxel_core::reader {
class Session;
}  // namespace noxel_core::reader

namespace noxel_core::sources {
struct Snapshot;
}

namespace noxel_core::look {

namespace fs = std::filesystem;

using office_export::Look;

inline constexpr std::size_t kMaxName = 80;
inline constexpr std::size_t kMaxHeadings = 30;
inline constexpr std::size_t kMaxHeading = 80;
inline constexpr std::size_t kMaxFont = 64;
// A kept logo: at most this many bytes and pixels on each side.
inline constexpr std::size_t kMaxLogoBytes = logo_png::kMostBytes;
inline constexpr std::uint32_t kMaxLogoSide = logo_png::kMostSide;
// Shared folder names are cut to this many characters before any "-2", "-3" suffix.
inline constexpr std::size_t kMaxSlug = 48;

// One template.
struct Saved {
  std::string name;       // display name, at most 80 characters after `check`
  std::string from_id;    // the source file's id, or "starter"
  std::string from_name;  // the source file's name, or the starter's label
  std::optional<Look> look;
  bool has_logo = false;  // a logo PNG lies beside the record
  std::vector<std::string> outline;  // section headings in order
  std::string style;                 // the writing-style note; empty when there is none

  bool operator==(const Saved&) const = default;
};

// ---- Checks ----

// Whether a trimmed, non-empty name of at most 64 letters or digits of any script, spaces, '-'
// and '.' (so no theme reference "+mj-lt", no '&', ',', '(' or '/').
bool font_ok(std::string_view font);
// The default look with this font (trimmed) and accent (upper-cased), or why they cannot be used.
Result<Look> checked(std::string_view font, std::string_view accent);
// The first rule the look breaks (font, accent, heading font, text size, margins, page), or
// success. Changes nothing; the logo is not examined.
Result<void> check_look(const Look& look);
// Headings without hidden and control characters or leading '#', at most 80 characters each;
// empties and repeats (ASCII letters compared without case) dropped; the first 30 kept.
std::vector<std::string> clean_outline(const std::vector<std::string>& headings);
// A cleaned copy of the record, or why it cannot be kept. Its outline is cleaned as above, except
// that an empty or blank line a person typed stays as an empty line.
Result<Saved> check(const Saved& saved);

// ---- JSON ----

// The record as stored in look.json: two-space indent, keys in declared order, no final line
// feed. The look's base64 logo is never written; its pixel size may be.
std::string saved_json(const Saved& saved);
// Reads a record: "from_id" and "from_name" required, everything else optional, other keys
// ignored, a key given twice refused.
Result<Saved> read_saved(std::string_view text);

// ---- Logo pictures ----

struct Png {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG bytes with their size, or none unless they are at least 24 bytes and at most 2 MiB, and
// their header gives 1 to 10,000 pixels on each side. (Pictures of other kinds are made PNG first,
// by sources/logo_png.)
std::optional<Png> png_of(std::string bytes);

// ---- A kept template ----

// The folder's template: none when it has no look.json; the record after `check`; or
// "look.json: {reason}".
Result<std::optional<Saved>> load(const fs::path& folder);
// Keeps the record (after `check`) and, when it has a look, the logo bytes as look-logo.png;
// otherwise any old logo is deleted. "has_logo" says whether a logo was kept.
Result<void> save(const fs::path& folder, const Saved& saved, const std::optional<std::string>& logo_bytes);
// Deletes look-logo.png and look.json; a missing template is no failure.
Result<void> clear(const fs::path& folder);
// The bytes of look-logo.png, or none.
std::optional<std::string> logo(const fs::path& folder);

// The look for an export into `destination`: the kept template's look (logo included) of the
// first folder at or above it that holds project.json, else the default look. Never fails.
Look for_export(const fs::path& destination);

// The built-in starter templates, as (id, record): case study, proposal, research brief.
std::vector<std::pair<std::string, Saved>> starters();

// ---- Shared templates (folder `templates` of the app data folder) ----

// The folder name a template name gives: lower-cased, runs of other characters than ASCII
// letters and digits made one '-', cut to 48 characters; "template" when nothing is left.
std::string slug(std::string_view name);
// The shared template's folder, or "there is no such template".
Result<fs::path> shared_folder(const fs::path& app_data, std::string_view folder_name);
// Shares the record and logo; gives the folder name used. A shared template of the very same
// name (after `check`) is replaced, so an edited template can be shared again; any other
// template is never touched: the first free folder of "{slug}", "{slug}-2", "{slug}-3", … is
// used instead.
Result<std::string> save_shared(const fs::path& app_data, const Saved& saved,
                                const std::optional<std::string>& logo_bytes);
// Every readable shared template as (folder name, record), sorted by lower-cased name.
std::vector<std::pair<std::string, Saved>> list_shared(const fs::path& app_data);
// Deletes a shared template and its folder.
Result<void> delete_shared(const fs::path& app_data, std::string_view folder_name);

// ---- Writing style and prompt text ----

// A note of up to five short imperative sentences on the style of a sample of the owner's
// writing: sentence length, grammatical person, spelling variant, heading case (from `outline`)
// and bullets. Empty for a text of fewer than 40 words.
std::string style_note(std::string_view text, const std::vector<std::string>& outline);

// The instructions that carry the project's kept template: its outline as the sections of the
// document (for a writing step, or with `checking` for a checking step) and, for a writing step
// only, its writing style ("The owner's writing style: {}"); empty when the project has no
// template, when it cannot be read, or when it has neither outline nor style. Never fails.
std::string instructions(const fs::path& project, bool checking);

// ---- A template from a source file ----

inline constexpr std::string_view kNothingTaken =
    "nothing could be taken from this file: it has no theme, no headings and too little text";

// The parts of an Office file as (part name, XML text).
using OfficeParts = std::vector<std::pair<std::string, std::string>>;

// A template made from a source, and the logo as PNG bytes when the file had a usable one.
struct FromFile {
  Saved saved;
  std::optional<std::string> png;
};

// The template of one of the project's sources: from a .docx or .pptx file its theme's fonts and
// first accent (and from Word the default text size, the last section's page and margins and the
// level-1 and level-2 headings), the logo of its first header or slide master; from any source an
// outline from its text when it has no headings, and a writing-style note. The Office file is read
// in the reader process (sources/reader), from `file` (its stored copy, read from its start) or
// `bytes`, under the limits of a document of its size; a logo that is not PNG is converted by the
// converter the reader program confines (sources/logo_png). The record is not checked (`save` does
// that). Fails with the Office reader's sentence, the sentence that names the file when it needs
// more work than one file may have, or kNothingTaken.
// `file` is read by the session's reader; `bytes` by a session of its own.
Result<FromFile> from_file(const sources::Snapshot& snapshot, int file, reader::Session& session);
Result<FromFile> from_file(const sources::Snapshot& snapshot, std::string_view bytes);

// The look of an Office file's parts, or none when the theme gives no usable font and accent or
// the result breaks a rule of `check_look`. Values out of their bounds are left out.
std::optional<Look> look_of(const OfficeParts& parts);

// Plain-text attribute matching and Word's heading paragraphs, as the template's file is read.
using office::attr_after;
using office::word_headings;

// A Word length (twentieths of a point) in millimetres: ÷ 56.692, rounded half away from zero,
// clamped to 0 and 4,294,967,295; none when it is not a number.
std::optional<std::uint32_t> word_length_mm(std::string_view value);

// Headings found in plain text: two or more "# " / "## " lines, else the short title lines.
std::vector<std::string> text_outline(std::string_view text);

}  // namespace noxel_core::look
