/*
 * Turns a parsed document into slides, has Keynote build them as a deck, and reads the saved deck
 * back. `build` sends its input through `check` and `args` to a runner; `read_back` hands the
 * reader's answer to `parse_read`, whose slides `compare` can set against those sent. Two
 * agreements join the C++ and the AppleScript: the argv positions shared by `args` and `kBuilder`,
 * and the separators shared by `kReader` and `parse_read`. Each has to change on both sides
 * together.
 */
#include "documents/keynote.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_core::keynote {

// Items 1 to 12 are the path, count, fonts, colour and logo; slide i has the three items after 12
// + (i - 1) * 3, so slide 2 takes 16 to 18. A new document already holds slide 1, so only later
// ones are made. A missing title or body item is passed over by its try block, but a failure to
// set the notes or place the logo ends the run.
const std::string_view kBuilder = R"(on run argv
	set savePath to item 1 of argv
	set slideCount to (item 2 of argv) as integer
	set textFont to item 3 of argv
	set titleFont to item 4 of argv
	set logoPath to item 8 of argv
	tell application "Keynote"
		try
			set theDoc to make new document with properties {document theme:theme "Basic White", width:1920, height:1080}
		on error
			set theDoc to make new document with properties {width:1920, height:1080}
		end try
		tell theDoc
			repeat with i from 1 to slideCount
				set base to 12 + (i - 1) * 3
				if i is 1 then
					set theSlide to slide 1
				else
					set theSlide to make new slide
				end if
				tell theSlide
					try
						set object text of default title item to item (base + 1) of argv
					end try
					try
						set object text of default body item to item (base + 2) of argv
					end try
					set presenter notes to item (base + 3) of argv
					if titleFont is not "" then
						try
							set font of object text of default title item to titleFont
						end try
					end if
					if item 5 of argv is not "" then
						try
							set color of object text of default title item to {(item 5 of argv) as integer, (item 6 of argv) as integer, (item 7 of argv) as integer}
						end try
					end if
					if textFont is not "" then
						try
							set font of object text of default body item to textFont
						end try
					end if
					if logoPath is not "" then
						set theLogo to make new image with properties {file:(POSIX file logoPath)}
						set width of theLogo to (item 9 of argv) as integer
						set height of theLogo to (item 10 of argv) as integer
						set position of theLogo to {(item 11 of argv) as integer, (item 12 of argv) as integer}
					end if
				end tell
			end repeat
		end tell
		save theDoc in (POSIX file savePath)
		close theDoc saving no
	end tell
	return "saved " & slideCount
end run
)";

// Character ids 31 and 30 are `kFieldSeparator` and `kSlideSeparator`. Both texts are reset for
// each slide, so one without a title or body item answers an empty field, not the previous slide's
// text.
const std::string_view kReader = R"(on run argv
	set fieldSep to character id 31
	set slideSep to character id 30
	set answer to ""
	tell application "Keynote"
		set theDoc to open (POSIX file (item 1 of argv))
		repeat with theSlide in slides of theDoc
			set titleText to ""
			set bodyText to ""
			try
				set titleText to object text of default title item of theSlide
			end try
			try
				set bodyText to object text of default body item of theSlide
			end try
			set answer to answer & titleText & fieldSep & bodyText & fieldSep & (presenter notes of theSlide) & slideSep
		end repeat
		close theDoc saving no
	end tell
	return answer
end run
)";

namespace {

// Where the logo sits on the 1,920 × 1,080 slide (pixels).
constexpr double kLogoWidthPerHeight = 57.601440036000895;
constexpr double kLogoMaxWidth = 360.0090002250056;
constexpr double kLogoRightEdge = 1869.598739968499;
constexpr std::string_view kLogoHeight = "58";
constexpr std::string_view kLogoTop = "22";
constexpr std::size_t kMaxErrorShown = 300;

bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Counts scalars, not bytes. Refusing control characters other than tab and line feed also keeps
// the reader's two separators out of the slides, where they would split a text on reading back.
bool slide_text_ok(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::next_scalar(s, pos);
    if (control_char(c) && c != U'\t' && c != U'\n') return false;
    if (++count > kMaxSlideText) return false;
  }
  return true;
}

std::string runs_text(const std::vector<office_export::Span>& runs) {
  std::string out;
  for (const auto& run : runs) out += run.text;
  return out;
}

std::string table_text(const office_export::Block& block) {
  std::string out;
  for (std::size_t r = 0; r < block.rows.size(); ++r) {
    if (r > 0) out += '\n';
    for (std::size_t c = 0; c < block.rows[r].size(); ++c) {
      if (c > 0) out += " \u00B7 ";
      out += runs_text(block.rows[r][c]);
    }
  }
  return out;
}

// The colour of six hexadecimal digits as three 16-bit channels (each byte × 257), or none.
std::optional<std::array<std::uint16_t, 3>> colour_of(std::string_view hex) {
  // Once length and digits are settled, the conversions below stay in bounds and cannot fail. The
  // cast is needed because std::isxdigit is undefined for negative values.
  if (hex.size() != 6 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  std::array<std::uint16_t, 3> colour{};
  for (std::size_t i = 0; i < 3; ++i) {
    unsigned value = 0;
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
    // 257 spreads a byte over the full 16-bit range: 0xFF gives 65,535 and 0x33 gives 13,107.
    colour[i] = static_cast<std::uint16_t>(value * 257);
  }
  return colour;
}

// Whether `inner` lies inside `outer`, component by component (both canonical).
bool path_within(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, so /p/project2 is not inside /p/project. Equal paths count as
  // inside, which lets a deck lie directly in the project's folder.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// Only a missing name, or a non-directory on the way to it, means nothing is there; after any
// other error `check` refuses the path. errno has to be read straight after the failed look.
bool anything_at(const fs::path& path) { return fd::look(path) || (errno != ENOENT && errno != ENOTDIR); }

std::string rounded(double value) { return fmt::format("{}", static_cast<long long>(std::round(value))); }

std::string words_of(std::string_view s) {
  std::string out;
  for (const std::string_view word : text::split_white_space(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

class Osascript final : public Runner {
 public:
  Result<Ran> run(const std::vector<std::string>& arguments) const override {
    const char* home = std::getenv("HOME");
    spawn::Command command;
    command.program = kOsascript;
    command.args = arguments;
    command.environment = {std::string("HOME=") + (home ? home : "")};
    command.output = spawn::Stream::pipe();
    command.error = spawn::Stream::pipe();
    auto captured = spawn::run(command, spawn::Capture{});
    if (!captured) return std::unexpected(std::move(captured).error());
    // A non-zero exit is still a result, with `succeeded` false; an error means that the spawn
    // itself failed. Callers word the two differently.
    return Ran{captured->succeeded(), std::move(captured->output), std::move(captured->error)};
  }
};

}  // namespace

bool present() { return false; }

Style Style::from_look(const office_export::Look& look, const std::optional<fs::path>& logo) {
  Style style;
  style.body_font = look.font;
  style.title_font = look.heading_font.value_or(look.font);
  style.title_colour = colour_of(look.accent);
  if (logo && look.logo_px) style.logo = Logo{*logo, *look.logo_px};
  return style;
}

std::vector<Slide> slides_from(const office_export::Document& document) {
  std::vector<Slide> slides{Slide{document.title, document.subtitle, {}}};
  // The slide being filled. It is added only when the next level 1 or 2 heading arrives or the
  // blocks end.
  std::optional<Slide> current;
  for (const auto& block : document.blocks) {
    if (block.kind == "heading" && block.level <= 2) {
      if (current) slides.push_back(std::move(*current));
      current = Slide{runs_text(block.runs), {}, {}};
      continue;
    }
    // Comes before the rule test, so a rule ahead of the first heading opens a slide even though
    // it adds no text.
    if (!current) current = Slide{document.title, {}, {}};
    if (block.kind == "rule") continue;
    if (block.kind == "notes") {
      if (!current->notes.empty()) current->notes += '\n';
      current->notes += runs_text(block.runs);
      continue;
    }
    const std::string line = block.kind == "table" ? table_text(block) : runs_text(block.runs);
    if (text::trim(line).empty()) continue;
    if (!current->body.empty()) current->body += '\n';
    current->body += line;
  }
  if (current) slides.push_back(std::move(*current));
  // The title slide counts towards the limit: 60 sections make 61 slides, and those after the 49th
  // section are dropped.
  if (slides.size() > kMaxSlides) slides.resize(kMaxSlides);
  return slides;
}

// Unlike `slide_text_ok`, refuses tabs and line feeds too. An empty name passes, and the builder
// then sets no font.
bool plain(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (control_char(text::next_scalar(s, pos))) return false;
    if (++count > kMaxFontName) return false;
  }
  return true;
}

Result<void> check(const fs::path& deck, const fs::path& project, const std::vector<Slide>& slides,
                   const Style& style) {
  if (deck.extension() != ".key") return fail(std::string(kNotKey));
  const fs::path folder = deck.parent_path();
  if (folder.empty()) return fail(std::string(kNoFolder));
  // The deck and the logo are named to the builder program, so they are checked where they lie
  // in the end.
  const auto real_folder = fd::real_path(folder);
  if (!real_folder) return fail(std::string(kFolderMissing));
  const auto real_project_found = fd::real_path(project);
  if (!real_project_found) return fail(std::string(kFolderMissing));
  const fs::path& real_project = *real_project_found;
  // Both sides have their links resolved, so a folder in the project that links elsewhere is
  // refused.
  if (!path_within(*real_folder, real_project)) return fail(std::string(kOutsideProject));
  if (anything_at(deck)) return fail(std::string(kPathTaken));
  if (slides.empty() || slides.size() > kMaxSlides) return fail(fmt::format(fmt::runtime(kSlideCount), kMaxSlides));
  for (const auto& slide : slides)
    if (!slide_text_ok(slide.title) || !slide_text_ok(slide.body) || !slide_text_ok(slide.notes))
      return fail(std::string(kSlideText));
  if (!plain(style.body_font) || !plain(style.title_font)) return fail(std::string(kFontName));
  if (style.logo) {
    const auto real_logo = fd::real_path(style.logo->path);
    if (!real_logo || !path_within(*real_logo, real_project) || style.logo->path.extension() != ".png")
      return fail(std::string(kLogoNotPng));
  }
  return {};
}

// osascript takes "-e" and the program for itself, so out[2] is the builder's item 1. Twelve items
// must precede the slides whatever the style lacks, hence the empty texts; otherwise every slide's
// texts would be read from the wrong positions.
std::vector<std::string> args(const fs::path& deck, const std::vector<Slide>& slides, const Style& style) {
  std::vector<std::string> out{"-e", std::string(kBuilder)};
  out.push_back(text::valid_utf8(deck.string()));
  out.push_back(std::to_string(slides.size()));
  out.push_back(style.body_font);
  out.push_back(style.title_font);
  for (std::size_t i = 0; i < 3; ++i) out.push_back(style.title_colour ? std::to_string((*style.title_colour)[i]) : "");
  // A zero side is treated as no logo, which also keeps a zero height out of the division.
  if (style.logo && style.logo->px[0] > 0 && style.logo->px[1] > 0) {
    // The width follows the picture's proportions up to the maximum: 400 × 100 gives about 230.4,
    // sent as "230", and a left edge of about 1639.2, sent as "1639".
    const double width = std::min(style.logo->px[0] * kLogoWidthPerHeight / style.logo->px[1], kLogoMaxWidth);
    out.push_back(text::valid_utf8(style.logo->path.string()));
    out.push_back(rounded(width));
    out.emplace_back(kLogoHeight);
    out.push_back(rounded(kLogoRightEdge - width));
    out.emplace_back(kLogoTop);
  } else {
    out.insert(out.end(), 5, "");
  }
  for (const auto& slide : slides) {
    out.push_back(slide.title);
    std::string body = slide.body;
    // `parse_read` turns these back into line feeds. The change is made on a copy, as the slides
    // belong to the caller.
    std::replace(body.begin(), body.end(), '\n', '\r');
    out.push_back(std::move(body));
    out.push_back(slide.notes);
  }
  return out;
}

std::vector<Slide> parse_read(std::string_view answer) {
  std::vector<Slide> slides;
  std::size_t start = 0;
  while (start <= answer.size()) {
    std::size_t end = answer.find(kSlideSeparator, start);
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view piece = answer.substr(start, end - start);
    start = end + 1;
    // Skips the empty rest after the last separator. A slide with three empty texts is kept,
    // because its piece still holds two field separators.
    if (piece.empty()) continue;
    std::array<std::string, 3> fields;
    std::size_t from = 0;
    for (std::size_t f = 0; f < fields.size() && from <= piece.size(); ++f) {
      std::size_t to = piece.find(kFieldSeparator, from);
      if (to == std::string_view::npos) to = piece.size();
      fields[f] = std::string(piece.substr(from, to - from));
      std::replace(fields[f].begin(), fields[f].end(), '\r', '\n');
      from = to + 1;
    }
    slides.push_back(Slide{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])});
  }
  return slides;
}

std::vector<std::string> compare(const std::vector<Slide>& sent, const std::vector<Slide>& read) {
  std::vector<std::string> differences;
  if (sent.size() != read.size())
    differences.push_back(fmt::format(fmt::runtime(kFewerSlides), read.size(), sent.size()));
  // Slides are paired by position; those beyond the shorter list are covered by the count message
  // alone.
  for (std::size_t i = 0; i < std::min(sent.size(), read.size()); ++i) {
    const auto differ = [&](const std::string& a, const std::string& b, std::string_view field) {
      if (words_of(a) != words_of(b)) differences.push_back(fmt::format(fmt::runtime(kFieldDiffers), i + 1, field));
    };
    differ(sent[i].title, read[i].title, "title");
    differ(sent[i].body, read[i].body, "text");
    differ(sent[i].notes, read[i].notes, "presenter notes");
  }
  return differences;
}

const Runner& osascript() {
  // Made on the first call and kept until the program ends, so the reference stays valid for
  // callers.
  static const Osascript runner;
  return runner;
}

Result<fs::path> build(const fs::path& deck, const fs::path& project, const std::vector<Slide>& slides,
                       const Style& style, const Runner& runner) {
  // Nothing runs unless the check passes. It has then found the path free, so a file seen there
  // after the run is new.
  TRY_VOID(check(deck, project, slides, style));
  auto ran = runner.run(args(deck, slides, style));
  if (!ran) return fail(fmt::format(fmt::runtime(kCannotAsk), ran.error()));
  if (!ran->succeeded) {
    const std::string error = text::valid_utf8(ran->error);
    // Either the number or the words is enough to answer with the permission advice instead of the
    // raw error.
    if (error.find("-1743") != std::string::npos || error.find("Not authorized") != std::string::npos)
      return fail(std::string(kNotAllowed));
    return fail(fmt::format(fmt::runtime(kBuildFailed), text::cut(text::trim(error), kMaxErrorShown)));
  }
  if (!anything_at(deck)) return fail(std::string(kNotSaved));
  return deck;
}

Result<std::vector<Slide>> read_back(const fs::path& deck, const Runner& runner) {
  auto ran = runner.run({"-e", std::string(kReader), text::valid_utf8(deck.string())});
  if (!ran) return fail(fmt::format(fmt::runtime(kCannotAsk), ran.error()));
  if (!ran->succeeded) return fail(std::string(kReadFailed));
  // The line feeds removed next come after the last slide separator. Left in, they would be read
  // as one more slide with a line break for its title.
  std::string answer = text::valid_utf8(ran->output);
  while (answer.ends_with('\n')) answer.pop_back();
  return parse_read(answer);
}

}  // namespace noxel_core::keynote
