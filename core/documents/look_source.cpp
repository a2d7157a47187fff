// A template made from one of the project's source files: the look of a Word or PowerPoint file,
// Word's heading outline, and an outline and style note from any source's text.
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "documents/look.hpp"
#include "sources/helper_stop.hpp"
#include "sources/office_template.hpp"
#include "sources/reader.hpp"
#include "sources/sources.hpp"
#include "util/text.hpp"

namespace noxel_core::look {
namespace {

// Twentieths of a point in a millimetre, as Word lengths are read here.
constexpr double kTwipsPerMm = 56.692;

// Both ends are allowed. A body size outside them is dropped and not pulled to the nearest end, so
// 50 half-points (25 pt) leaves the size unset.
constexpr float kMinBodyPt = 6.0F;
constexpr float kMaxBodyPt = 24.0F;
// Both sides of the page must lie in this range, ends included, or the page size is left out
// whole.
constexpr std::uint32_t kMinPageMm = 90;
constexpr std::uint32_t kMaxPageMm = 600;
constexpr std::uint32_t kMaxMarginMm = 80;
constexpr std::size_t kMaxTitleLineWords = 8;
constexpr std::size_t kMinTitleLineChars = 3;

// Matches on the ending because the theme sits under word/ in one kind of file and ppt/ in the
// other. The result points into `parts`, so it must not outlive them.
const std::string* part_ending(const OfficeParts& parts, std::string_view suffix) {
  for (const auto& [name, xml] : parts)
    if (name.ends_with(suffix)) return &xml;
  return nullptr;
}

std::optional<double> parse_number(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so a plus has to go first for "+85" to
  // parse.
  if (s.starts_with('+')) s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole string must be a number: "22pt" stops early and gives nothing, as does an empty
  // string.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The first occurrence of `marker` in `text`, then the attribute of `tag` from there.
std::optional<std::string> attr_from_marker(std::string_view text, std::string_view marker, std::string_view tag,
                                            std::string_view attribute) {
  // The search is not held to the marker's own element. An accent1 without an RGB colour therefore
  // yields the next one after it, such as accent2's.
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return attr_after(text, at, tag, attribute);
}

std::optional<std::uint32_t> length_attr(std::string_view xml, std::size_t start, std::string_view tag,
                                         std::string_view attribute) {
  const auto value = attr_after(xml, start, tag, attribute);
  // A missing attribute and one that is not a number look the same to the caller: both give
  // nothing.
  if (!value) return std::nullopt;
  return word_length_mm(*value);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. Removing the '\r' lets files with
  // Windows line ends pass the same checks.
  std::vector<std::string_view> lines = text::split_on(text, "\n");
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return lines;
}

// A guess at whether a plain line is a heading: one to eight words, at least three characters, no
// closing comma, full stop, colon or semicolon, a capital or digit first, and a letter somewhere.
// "2) Scope" passes, "12345" fails on the last rule.
bool title_line(std::string_view line) {
  const auto words = text::split_white_space(line);
  if (words.empty() || words.size() > kMaxTitleLineWords) return false;
  const std::vector<char32_t> chars = text::scalars(line);
  if (chars.size() < kMinTitleLineChars) return false;
  const char32_t last = chars.back();
  if (last == U',' || last == U'.' || last == U':' || last == U';') return false;
  const char32_t first = chars.front();
  // ASCII is tested directly and ICU is asked only from U+00C0 up, which lets "Étude de cas" start
  // well.
  const bool starts_well = (first >= U'A' && first <= U'Z') || (first >= U'0' && first <= U'9') ||
                           (first >= 0xC0 && u_isupper(static_cast<UChar32>(first)));
  if (!starts_well) return false;
  for (const char32_t c : chars)
    if (text::is_alphabetic(c)) return true;
  return false;
}

}  // namespace

// Rounds to the nearest millimetre: 1440 / 56.692 is 25.4 and gives 25, 12240 gives 216.
std::optional<std::uint32_t> word_length_mm(std::string_view value) {
  const auto number = parse_number(value);
  if (!number) return std::nullopt;
  const double mm = std::round(*number / kTwipsPerMm);
  // Written as a negation so that a NaN, which compares false with everything, also ends as 0
  // together with negative lengths.
  if (!(mm > 0)) return 0U;
  // Converting a double that does not fit the integer type is undefined, so a huge value such as
  // 1e30 is held at the largest value before the cast.
  if (mm >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(mm);
}

// The theme, its minor font and a colour from accent1 onwards are required, and without one of
// them there is no look. Heading font, body size, page and margins are extras: one that is missing
// or out of range stays unset and the rest is kept.
std::optional<Look> look_of(const OfficeParts& parts) {
  const std::string* theme = part_ending(parts, "theme/theme1.xml");
  if (!theme) return std::nullopt;
  const auto font = attr_from_marker(*theme, "<a:minorFont", "<a:latin", "typeface");
  if (!font) return std::nullopt;
  const auto accent = attr_from_marker(*theme, "<a:accent1", "<a:srgbClr", "val");
  if (!accent) return std::nullopt;
  auto base = checked(*font, *accent);
  if (!base) return std::nullopt;
  Look look = std::move(*base);

  // Set only when it differs from the body font, so an unset heading font also covers a theme that
  // uses one font for both.
  if (const auto heading = attr_from_marker(*theme, "<a:majorFont", "<a:latin", "typeface"))
    if (font_ok(*heading) && *heading != look.font) look.heading_font = *heading;

  // The space in "<w:sz " keeps the search from stopping at "<w:szCs", which may come first. The
  // value is in half-points: 21 gives 10.5 pt.
  if (const std::string* styles = part_ending(parts, "word/styles.xml"))
    if (const auto size = attr_from_marker(*styles, "<w:rPrDefault", "<w:sz ", "w:val"))
      if (const auto half_points = parse_number(*size)) {
        const float pt = static_cast<float>(*half_points / 2);
        if (pt >= kMinBodyPt && pt <= kMaxBodyPt) look.body_pt = pt;
      }

  if (const std::string* document = part_ending(parts, "word/document.xml")) {
    // A document can hold several sections, and the last one decides page and margins. Without one
    // the search runs from the start of the document.
    const std::size_t last_section = document->rfind("<w:sectPr");
    const std::size_t start = last_section == std::string::npos ? 0 : last_section;
    const auto width = length_attr(*document, start, "<w:pgSz", "w:w");
    const auto height = length_attr(*document, start, "<w:pgSz", "w:h");
    if (width && height) {
      const auto fits = [](std::uint32_t side) { return side >= kMinPageMm && side <= kMaxPageMm; };
      if (fits(*width) && fits(*height)) look.page_mm = std::array<std::uint32_t, 2>{*width, *height};
    }
    // Order is top, right, bottom, left. All four must be present and within the limit, or none is
    // taken; a negative margin has already become 0 and passes.
    std::array<std::uint32_t, 4> margins{};
    bool all = true;
    std::size_t i = 0;
    for (const std::string_view side : {"w:top", "w:right", "w:bottom", "w:left"}) {
      const auto mm = length_attr(*document, start, "<w:pgMar", side);
      if (!mm)
        all = false;
      else
        margins[i] = *mm;
      // Advances for a missing side too, so each value stays in the slot of its own side.
      ++i;
    }
    if (all && std::all_of(margins.begin(), margins.end(), [](std::uint32_t m) { return m <= kMaxMarginMm; }))
      look.margins_mm = margins;
  }

  if (!check_look(look)) return std::nullopt;
  return look;
}

// Marked headings win when there are at least two. With fewer they are thrown away and the lines
// are read again by the title_line rules, where a line starting with '#' does not pass.
std::vector<std::string> text_outline(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  std::vector<std::string> marked;
  for (const std::string_view line : lines) {
    // Only the first two levels count, and only at the very start of the line: "### Three" and an
    // indented "  # x" are passed over.
    if (!line.starts_with("# ") && !line.starts_with("## ")) continue;
    std::string_view rest = line;
    while (rest.starts_with('#')) rest.remove_prefix(1);
    marked.emplace_back(text::trim(rest));
  }
  if (marked.size() >= 2) return marked;

  std::vector<std::string> titles;
  for (const std::string_view given : lines) {
    std::string_view line = text::trim(given);
    if (!title_line(line)) continue;
    // Takes off a leading number such as "2) " or "1." so that "2) Scope" becomes "Scope"; digits
    // later in the line stay.
    while (!line.empty() &&
           ((line.front() >= '0' && line.front() <= '9') || line.front() == ')' || line.front() == '.'))
      line.remove_prefix(1);
    line = text::trim(line);
    if (!line.empty()) titles.emplace_back(line);
  }
  return titles;
}

namespace {

// The Office file's look as the reader gave it, or the sentence for the person: the reader's own
// refusal as it stands; the one that names the file when a limit ended the reading, or when the
// reading failed (the reader sent what no look holds, say), as intake's sentences do.
Result<office::TemplateParts> said(const sources::Snapshot& snapshot,
                                   std::expected<office::TemplateParts, reader::Refusal> read) {
  if (read) return std::move(*read);
  using sources::ImportError;
  return fail(std::visit(
      [&](auto& refusal) -> std::string {
        using Kind = std::decay_t<decltype(refusal)>;
        // Each kind of refusal is turned into a sentence here. The last branch takes all remaining
        // kinds and reads their `sentence`, so a new kind without that member will not compile
        // until it gets its own branch.
        if constexpr (std::is_same_v<Kind, reader::Refusal::TooMuchWork>)
          return ImportError{ImportError::TooMuchWork{refusal.ceiling}}.sentence(snapshot.name);
        else if constexpr (std::is_same_v<Kind, reader::Refusal::Crashed>)
          return ImportError{ImportError::Crashed{refusal.signal}}.sentence(snapshot.name);
        else if constexpr (std::is_same_v<Kind, reader::Refusal::Unreadable>)
          return std::move(refusal.sentence);
        else
          return ImportError{ImportError::Io{std::move(refusal.sentence)}}.sentence(snapshot.name);
      },
      read.error().kind));
}

bool office_file(const sources::Snapshot& snapshot) { return snapshot.ext == "docx" || snapshot.ext == "pptx"; }

// The template from the source's text and, for an Office file, the look the reader gave.
Result<FromFile> made_from(const sources::Snapshot& snapshot, std::optional<office::TemplateParts> parts) {
  std::string text;
  for (std::size_t i = 0; i < snapshot.pages.size(); ++i) {
    // The line break keeps a heading at the top of a page at the start of a line, where
    // text_outline looks for it.
    if (i > 0) text += '\n';
    text += snapshot.pages[i];
  }

  std::optional<Look> look;
  std::optional<std::string> png;
  std::vector<std::string> headings;
  if (parts) {
    look = look_of(parts->parts);
    if (parts->logo) {
      auto converted = logo_png::to_png(parts->logo->file_name, parts->logo->bytes, logo_png::find_converter(),
                                        reader::program());
      // A picture that cannot be converted or read only costs the logo; the rest of the template
      // is still made. The size is read before the bytes are moved out.
      if (auto picture = converted ? png_of(std::move(*converted)) : std::nullopt) {
        if (look) look->logo_px = std::array<std::uint32_t, 2>{picture->width, picture->height};
        png = std::move(picture->bytes);
      }
    }
    headings = std::move(parts->headings);
  }

  // Headings the reader found in the file come first, and the plain text is searched only when
  // there are none.
  std::vector<std::string> outline = clean_outline(headings.empty() ? text_outline(text) : headings);
  std::string style = style_note(text, outline);
  // One of look, outline or style note is enough; the source is refused only when all three are
  // missing.
  if (!look && outline.empty() && style.empty()) return fail(std::string(kNothingTaken));

  FromFile made;
  // Cuts at the last dot only: "Client.Template.v2.docx" becomes "Client.Template.v2", and
  // "README" stays whole.
  const std::size_t dot = snapshot.name.rfind('.');
  made.saved.name = dot == std::string::npos ? snapshot.name : snapshot.name.substr(0, dot);
  made.saved.from_id = snapshot.id;
  made.saved.from_name = snapshot.name;
  made.saved.has_logo = png.has_value() && look.has_value();
  made.saved.look = std::move(look);
  made.saved.outline = std::move(outline);
  made.saved.style = std::move(style);
  made.png = std::move(png);
  return made;
}

}  // namespace

Result<FromFile> from_file(const sources::Snapshot& snapshot, int file, reader::Session& session) {
  if (!office_file(snapshot)) return made_from(snapshot, std::nullopt);
  // Stays in scope until the return, so it spans both the reading and the making of the template,
  // logo conversion included.
  const helper_stop::Reading reading(snapshot.name);
  return made_from(snapshot, TRY(said(snapshot, reader::read_template(session, snapshot.ext, file))));
}

// For bytes already in memory. It opens a reader session for this one call, and for other kinds of
// source the bytes are not looked at.
Result<FromFile> from_file(const sources::Snapshot& snapshot, std::string_view bytes) {
  if (!office_file(snapshot)) return made_from(snapshot, std::nullopt);
  reader::Session session;
  const helper_stop::Reading reading(snapshot.name);
  return made_from(snapshot, TRY(said(snapshot, reader::read_template(session, snapshot.ext, bytes))));
}

}  // namespace noxel_core::look
