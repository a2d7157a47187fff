/*
 * Plain string work on Markdown, with no file access and no state kept between calls. Text usually
 * flows from `document_body`, which takes off an outer fence, into `lines_of`, and each line is
 * then classified by `heading_level`, `fence_of` and `plain_words`. `strip_internal` walks those
 * lines once, carrying its state from line to line, and `still_open` picks out one of the sections
 * that `strip_internal` removes. The maker runs `strip_internal` first and `take_title` on its
 * result, so a title is looked for only after internal notes are gone.
 */
#include "documents/clientfiles.hpp"

#include <array>

#include "util/text.hpp"

namespace noxel_core::clientfiles {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTildeFence = "~~~";
// Shared by `still_open` and `kInternalPhrases`, so the section one lists is a section the other
// removes.
constexpr std::string_view kStillOpen = "still open before sending";
constexpr std::array<std::string_view, 3> kInternalPhrases = {"source warning", "source warnings", kStillOpen};

bool is_backtick_fence_line(std::string_view line) { return text::trim_start(line).starts_with(kFence); }

bool ascii_alnum_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// The lines of a text: split at "\n", a "\r" right before it dropped, no line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them; `still_open` and
  // `strip_internal` therefore keep `body` in a local of their own.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string_view without_trailing(std::string_view s, char c) {
  while (s.ends_with(c)) s.remove_suffix(1);
  return s;
}

std::string_view trim_marks(std::string_view s) {
  while (!s.empty() && (s.front() == '*' || s.front() == '_')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '*' || s.back() == '_')) s.remove_suffix(1);
  return s;
}

// The character of a fence line ('`' or '~'), or 0.
char fence_of(std::string_view line) {
  const std::string_view t = text::trim_start(line);
  if (t.starts_with(kFence)) return '`';
  if (t.starts_with(kTildeFence)) return '~';
  return 0;
}

// Which lines after a removed label line go with it: further ">" lines for Quote, blank or
// indented lines for List, everything up to the next heading for Paragraph.
enum class Tail { None, Quote, List, Paragraph };

// The visible part of a line once HTML comments are cut out; `open` carries a comment across lines.
std::string visible_part(std::string_view line, bool& open) {
  std::string visible(line);
  if (open) {
    const std::size_t end = visible.find("-->");
    if (end == std::string::npos) return {};
    visible.erase(0, end + 3);
    open = false;
  }
  for (;;) {
    const std::size_t start = visible.find("<!--");
    if (start == std::string::npos) break;
    // The search starts past the opener's own dashes, so "<!-->" does not close itself. "a <!-- x
    // --> b <!-- y" leaves "a  b " and sets `open`.
    const std::size_t end = visible.find("-->", start + 4);
    if (end == std::string::npos) {
      visible.resize(start);
      open = true;
      break;
    }
    visible.erase(start, end + 3 - start);
  }
  return visible;
}

}  // namespace

std::string slug(std::string_view title) {
  const std::string lower = text::to_lower(title);
  std::string out;
  std::string piece;
  // The separator goes in only between non-empty pieces, so "A & B" gives "a-b": the "&" and the
  // second space flush nothing.
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += '-';
    out += piece;
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t c = text::next_scalar(lower, pos);
    if (ascii_alnum_char(c))
      piece += static_cast<char>(c);
    else
      flush();
  }
  flush();
  return out;
}

std::string document_body(std::string_view text) {
  std::string_view t = text::trim(text);
  std::size_t first_break = t.find('\n');
  std::string_view opening = t.substr(0, first_break);
  while (opening.ends_with('\r')) opening.remove_suffix(1);
  if (opening != "```md" && opening != "```markdown") return std::string(text);

  std::size_t last_break = t.rfind('\n');
  // With a single line break the two positions are equal: there are two fence lines at most and
  // nothing between them.
  if (first_break == std::string_view::npos || last_break == first_break) return std::string(text);
  if (text::trim(t.substr(last_break + 1)) != kFence) return std::string(text);
  // For "```md\n# T\n```" the breaks are at 5 and 9, so this takes 3 characters from 6: "# T".
  std::string_view inner = t.substr(first_break + 1, last_break - first_break - 1);
  if (text::trim(inner).empty()) return std::string(text);

  std::size_t start = 0;
  while (start <= inner.size()) {
    std::size_t end = inner.find('\n', start);
    std::string_view line = inner.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (is_backtick_fence_line(line)) return std::string(text);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(inner);
}

std::optional<std::pair<int, std::string>> heading_level(std::string_view line) {
  const std::string_view t = text::trim_start(line);
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  // The length test must come before `t[hashes]` is read. "# " passes as a level 1 heading with
  // empty text.
  if (hashes < 1 || hashes > 6 || hashes >= t.size() || t[hashes] != ' ') return std::nullopt;
  return std::pair<int, std::string>{static_cast<int>(hashes), std::string(text::trim(t.substr(hashes + 1)))};
}

std::pair<std::optional<std::string>, std::string> take_title(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::size_t i = 0;
  while (i < lines.size() && text::trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return {std::nullopt, std::string(text)};
  const auto heading = heading_level(lines[i]);
  if (!heading || heading->first != 1) return {std::nullopt, std::string(text)};
  return {heading->second,
          joined_lines(std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end()))};
}

std::string still_open(std::string_view text) {
  const std::string body = document_body(text);
  std::optional<int> level;
  std::vector<std::string_view> kept;
  for (const std::string_view line : lines_of(body)) {
    const auto heading = heading_level(line);
    if (!level) {
      if (heading && equal_ignoring_ascii_case(without_trailing(heading->second, ':'), kStillOpen))
        level = heading->first;
      continue;
    }
    // Deeper headings belong to the section and are kept; one at the same level or above ends it.
    if (heading && heading->first <= *level) break;
    kept.push_back(line);
  }
  return std::string(text::trim(joined_lines(kept)));
}

std::string plain_words(std::string_view line) {
  std::string_view s = text::trim_start(line);
  // Markers can nest in any order, so passes repeat until one removes nothing. Bullets and numbers
  // need their space, which leaves "**bold" and "2024 plan" whole.
  for (;;) {
    const std::size_t before = s.size();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '>')) s.remove_prefix(1);
    for (const std::string_view marker : {"- ", "* ", "+ "})
      if (s.starts_with(marker)) s.remove_prefix(marker.size());
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits > 0 && s.substr(digits).starts_with(". ")) s.remove_prefix(digits + 2);
    if (s.size() == before) break;
  }
  s = text::trim(trim_marks(text::trim(s)));
  // Marks are trimmed a second time because the colon may stand outside them: "**Source
  // warnings**:" still ends in "**" once the colon is gone.
  s = text::trim(trim_marks(without_trailing(s, ':')));
  return std::string(s);
}

bool is_warning_words(std::string_view text) {
  for (const std::string_view phrase : kInternalPhrases)
    if (equal_ignoring_ascii_case(text, phrase)) return true;
  return false;
}

Stripped strip_internal(std::string_view input) {
  const std::string body = document_body(input);
  char fence = 0;
  bool in_comment = false;
  bool skipping = false;
  int skip_level = 0;
  Tail tail = Tail::None;
  bool removed = false;
  std::vector<std::string> out;

  for (const std::string_view given : lines_of(body)) {
    // Fenced code passes untouched (unless inside a removed section).
    const char this_fence = fence_of(given);
    bool in_code = true;
    // Opening and closing fence lines both count as code. Inside a "```" block a "~~~" line
    // matches neither branch and stays code, since only the opening character closes the block.
    if (this_fence != 0 && fence == 0)
      fence = this_fence;
    else if (this_fence != 0 && this_fence == fence)
      fence = 0;
    else
      in_code = fence != 0;
    if (in_code) {
      // Fences are followed even in a skipped section, so a "# " line in its code is not taken for
      // the heading that ends it.
      if (!skipping) out.emplace_back(given);
      continue;
    }

    std::string line = visible_part(given, in_comment);
    if (line != given) {
      removed = true;
      // A line that held nothing but a comment goes entirely, rather than leaving a blank line
      // behind.
      if (text::trim(line).empty()) continue;
    }

    // Only this one line is dropped, not what follows it. `plain_words` leaves "#" in place, so a
    // heading with these words does not match.
    if (text::to_lower(plain_words(line)).starts_with("tooling used")) {
      removed = true;
      continue;
    }

    const auto heading = heading_level(line);
    // After "- Source warnings:" an indented "  - a" is dropped, while "- b" at the margin is kept
    // and ends the tail. The blank test comes first because `front()` needs a non-empty line.
    if (tail == Tail::List && (text::trim(line).empty() || line.front() == ' ' || line.front() == '\t')) continue;
    if (tail == Tail::Quote && text::trim_start(line).starts_with('>')) continue;
    if (tail == Tail::Paragraph && !heading) continue;

    if (!skipping && !heading) {
      const std::string_view t = text::trim_start(line);
      // "*" is not skipped here, or the "**" that marks a bold label would be lost.
      std::string_view after_markers = t;
      while (!after_markers.empty() && (after_markers.front() == ' ' || after_markers.front() == '+' ||
                                        after_markers.front() == '-' || after_markers.front() == '>'))
        after_markers.remove_prefix(1);
      const bool bold = after_markers.starts_with("**");
      const bool list_item =
          !t.empty() && ((t.front() >= '0' && t.front() <= '9') ||
                         ((t.front() == '-' || t.front() == '*' || t.front() == '+') && !t.starts_with("**")));
      if (is_warning_words(plain_words(line))) {
        const bool quoted = t.starts_with('>');
        // The words alone are not enough: an unmarked line reading "Source warnings" is kept as
        // ordinary text.
        if (bold || list_item || quoted) {
          // The order matters when several apply: "> - **Source warnings:**" is a Quote and "-
          // **Source warnings:**" a List, so less is dropped than a Paragraph tail would take.
          tail = quoted ? Tail::Quote : list_item ? Tail::List : Tail::Paragraph;
          removed = true;
          continue;
        }
      }
    }

    if (!heading) {
      tail = Tail::None;
      if (!skipping) out.push_back(std::move(line));
      continue;
    }
    // Under a removed "## Source warnings", "### A" is dropped (3 > 2), while "## Next" goes on to
    // the checks below and ends the skipping unless it is internal too.
    if (skipping && heading->first > skip_level) continue;
    tail = Tail::None;
    if (is_warning_words(without_trailing(heading->second, ':'))) {
      skipping = true;
      skip_level = heading->first;
      removed = true;
      continue;
    }
    skipping = false;
    out.push_back(std::move(line));
  }

  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  // When everything was removed the result is "\n", not an empty string.
  std::string result(text::trim_end(joined));
  result += '\n';
  return {std::move(result), removed};
}

}  // namespace noxel_core::clientfiles
