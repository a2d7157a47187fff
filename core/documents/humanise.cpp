/*
 * Compares a polished text with its draft and returns one sentence for each way in which the
 * polish changed what it had to keep; an empty list means that nothing was found. The numbers are
 * compared first, then the structure, then the length, and the sentences come out in that order. A
 * draft with notes blocks is checked as a deck, by counts and its closing slide, and other drafts
 * by their exact headings. No state is kept between calls.
 */
#include "documents/humanise.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::humanise {
namespace {

// The problems, in the words the person reads.
constexpr std::string_view kNumbers = "the numbers changed (missing: {}; new: {})";
// The templates below go through fmt::runtime, so the compiler doesn't check them: the
// placeholders must match the arguments at the call in number and order, or formatting throws.
constexpr std::string_view kSlides = "the slide count changed from {} to {}";
constexpr std::string_view kNotes = "the notes blocks changed from {} to {}";
constexpr std::string_view kClosing = "the last slide is no longer headed Questions to expect";
constexpr std::string_view kOrder = "the level {} headings are in a different order";
constexpr std::string_view kAdded = "level {} headings were added ({})";
constexpr std::string_view kDropped = "level {} headings were dropped ({})";
constexpr std::string_view kReplaced = "level {} headings changed ({} became {})";
constexpr std::string_view kLength = "the length changed from {} to {} characters";

// Kept in lower case because is_closing_title lowers the heading before it compares.
constexpr std::string_view kClosingTitle = "questions to expect";
// At most this many numbers are named on each side.
constexpr std::size_t kNamedNumbers = 5;
// Both bounds are factors of the draft's length and are themselves accepted: a draft of 1,000
// characters allows 700 to 1,300.
constexpr double kShortest = 0.7;
constexpr double kLongest = 1.3;

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The lines of a text, each without its line feed and the carriage return before it.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A text that ends in a line
  // feed yields a last empty line, and an empty text yields one empty line.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
}

// The first entries of `a` that `b` lacks (both sorted), joined with ", ", or "none".
std::string first_missing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // std::set_difference needs both lists sorted in the same way, which numbers() provides. The
  // order is that of text, so "10" is named before "9" when the list is cut to kNamedNumbers.
  std::vector<std::string> missing;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  if (missing.empty()) return "none";
  if (missing.size() > kNamedNumbers) missing.resize(kNamedNumbers);
  return fmt::format("{}", fmt::join(missing, ", "));
}

// The titles of `a` that do not occur in `b`, in `a`'s order, each in double quotes.
std::vector<std::string> quoted_absent(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& title : a)
    if (std::find(b.begin(), b.end(), title) == b.end()) out.push_back("\"" + title + "\"");
  return out;
}

bool is_closing_title(std::string_view title) { return text::ascii_lower(title) == kClosingTitle; }

// Slides are the level 2 headings, and only their number is compared, so a polish may reword slide
// titles. The closing slide is the exception: if the draft ends with it, the polished text must
// too.
void deck_problems(std::string_view draft, std::string_view polished, std::vector<std::string>& out) {
  const auto draft_slides = headings(draft, 2);
  const auto polished_slides = headings(polished, 2);
  if (draft_slides.size() != polished_slides.size())
    out.push_back(fmt::format(fmt::runtime(kSlides), draft_slides.size(), polished_slides.size()));
  const std::size_t draft_notes = notes_blocks(draft);
  const std::size_t polished_notes = notes_blocks(polished);
  if (draft_notes != polished_notes) out.push_back(fmt::format(fmt::runtime(kNotes), draft_notes, polished_notes));
  if (!draft_slides.empty() && is_closing_title(draft_slides.back()) &&
      (polished_slides.empty() || !is_closing_title(polished_slides.back())))
    out.push_back(std::string(kClosing));
}

// Titles must match exactly, including case, at levels 1 to 3; deeper headings are not compared. A
// level adds at most one sentence.
void heading_problems(std::string_view draft, std::string_view polished, std::vector<std::string>& out) {
  for (std::size_t level = 1; level <= 3; ++level) {
    const auto before = headings(draft, level);
    const auto after = headings(polished, level);
    if (before == after) continue;
    const auto dropped = quoted_absent(before, after);
    const auto added = quoted_absent(after, before);
    // The lists differ although neither holds a title that the other lacks, as when A, B becomes
    // B, A.
    if (dropped.empty() && added.empty()) {
      out.push_back(fmt::format(fmt::runtime(kOrder), level));
    } else if (dropped.empty()) {
      out.push_back(fmt::format(fmt::runtime(kAdded), level, fmt::join(added, ", ")));
    } else if (added.empty()) {
      out.push_back(fmt::format(fmt::runtime(kDropped), level, fmt::join(dropped, ", ")));
    } else {
      out.push_back(fmt::format(fmt::runtime(kReplaced), level, fmt::join(dropped, ", "), fmt::join(added, ", ")));
    }
  }
}

}  // namespace

// Collects the runs of ASCII digits, with the separators inside them, as text: "In 2024, sales of
// 1,204.50 rose" gives "1,204.50" and "2024". Values are not parsed, so "1,000" and "1000" count
// as different numbers.
std::vector<std::string> numbers(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  auto end_token = [&] {
    if (!token.empty()) out.push_back(std::move(token));
    // A moved-from string has no guaranteed content, so it is cleared before the next token
    // starts.
    token.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::next_scalar(text, pos);
    if (is_digit(c)) {
      token.push_back(static_cast<char>(c));
      continue;
    }
    if (token.empty()) continue;
    if (c == U'.' || c == U',' || c == U'%') {
      // The next character is read through a copy of the position, so the main loop still sees it.
      // This keeps the comma in "1,204" but ends the token at the comma in "2024, sales".
      std::size_t ahead = pos;
      if (ahead < text.size()) {
        const char32_t next = text::next_scalar(text, ahead);
        if (is_digit(next) || next == U'%') {
          token.push_back(static_cast<char>(c));
          continue;
        }
      }
    }
    end_token();
  }
  end_token();
  // Sorting and removing repeats makes the result a set: moving a number, or repeating one already
  // present, does not count as a change.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> headings(std::string_view text, std::size_t level) {
  std::vector<std::string> out;
  if (level == 0) return out;
  const std::string marker(level, '#');
  bool fenced = false;
  for (std::string_view line : lines(text)) {
    // A fence line toggles the state, so a "# comment" line inside a code block is not taken for a
    // heading.
    if (text::trim_start(line).starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    const std::string_view trimmed = text::trim(line);
    // The space must follow the marker directly, which makes the level exact: "### Costs" has a
    // third # where level 2 expects the space. The size test comes first so that the index stays
    // inside the line.
    if (trimmed.size() > marker.size() && trimmed.starts_with(marker) && trimmed[marker.size()] == ' ')
      out.emplace_back(text::trim(trimmed.substr(marker.size())));
  }
  return out;
}

std::size_t notes_blocks(std::string_view text) {
  std::size_t count = 0;
  // Opening lines alone are counted; the bare ":::" that closes a block doesn't match.
  for (std::string_view line : lines(text))
    if (text::trim(line).starts_with("::: notes")) ++count;
  return count;
}

std::vector<std::string> problems(std::string_view draft, std::string_view polished) {
  std::vector<std::string> out;

  const auto before = numbers(draft);
  const auto after = numbers(polished);
  if (before != after)
    out.push_back(fmt::format(fmt::runtime(kNumbers), first_missing(before, after), first_missing(after, before)));

  // The draft decides which check applies, so a polish that loses all the notes blocks is still
  // judged as a deck and the loss is reported.
  if (notes_blocks(draft) > 0) {
    deck_problems(draft, polished, out);
  } else {
    heading_problems(draft, polished, out);
  }

  const std::size_t draft_chars = text::scalar_count(draft);
  const std::size_t polished_chars = text::scalar_count(polished);
  // An empty draft would make both bounds zero and any polished text too long, so the length is
  // not judged then.
  if (draft_chars > 0) {
    const double d = static_cast<double>(draft_chars);
    const double p = static_cast<double>(polished_chars);
    if (p < kShortest * d || p > kLongest * d)
      out.push_back(fmt::format(fmt::runtime(kLength), draft_chars, polished_chars));
  }
  return out;
}

}  // namespace noxel_core::humanise
