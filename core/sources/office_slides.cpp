#include "sources/office_slides.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "sources/office_xml.hpp"
#include "util/text.hpp"

namespace noxel_core::office {
namespace {

constexpr std::string_view kNoSlides = "this is not a PowerPoint file (it has no slides)";
constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kSlideSuffix = ".xml";

bool is_shape(std::string_view name) {
  return name == "p:sp" || name == "p:pic" || name == "p:grpsp" || name == "p:graphicframe";
}

// The page of a slide's raw text.
std::string slide_page(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view line = text::trim_end(raw.substr(start, end - start));
    if (!line.empty()) {
      out += line;
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

SlideText slide_text(std::string_view slide_xml, std::uint64_t& hidden_pieces, std::size_t limit) {
  std::string raw;
  // The open shapes, innermost last, as runs of shapes that start at the same place in the text
  // and are alike hidden or not: shapes opened one inside another with no text between them
  // cost one run however deep they go. A deque, so a deep nest never moves the runs it holds.
  struct Run {
    // Where the shapes' text starts.
    std::size_t start;
    bool hidden;
    std::size_t count;
  };
  std::deque<Run> shapes;
  // The lowest run of hidden shapes still open, if any: its text and everything after it may yet
  // be cut.
  constexpr std::size_t kNoShape = SIZE_MAX;
  std::size_t first_hidden = kNoShape;
  const auto visible_length = [&] {
    return first_hidden == kNoShape ? raw.size() : std::min(shapes[first_hidden].start, raw.size());
  };
  // Closes the innermost open shape: a hidden one takes its text with it, counted when visible.
  const auto close_innermost = [&] {
    const std::size_t start = shapes.back().start;
    const bool hidden = shapes.back().hidden;
    if (--shapes.back().count == 0) shapes.pop_back();
    if (first_hidden != kNoShape && first_hidden >= shapes.size()) first_hidden = kNoShape;
    if (hidden) {
      const std::size_t from = std::min(start, raw.size());
      if (!text::trim_start(std::string_view(raw).substr(from)).empty()) ++hidden_pieces;
      raw.resize(from);
    }
  };
  bool in_text = false;
  SlideText result;
  Tokens reader(slide_xml);
  Tok tok;
  while (reader.next(tok)) {
    switch (tok.kind) {
      case Tok::Kind::Open:
        if (is_shape(tok.name)) {
          if (tok.self_closing) break;
          if (!shapes.empty() && !shapes.back().hidden && shapes.back().start == raw.size()) {
            ++shapes.back().count;
          } else {
            shapes.push_back({raw.size(), false, 1});
          }
        } else if (tok.name == "p:cnvpr") {
          if (tok.attr_or_empty("hidden") == "1" && !shapes.empty() && !shapes.back().hidden) {
            // The innermost shape becomes hidden: it leaves its run for a hidden one.
            const std::size_t start = shapes.back().start;
            if (--shapes.back().count == 0) shapes.pop_back();
            if (!shapes.empty() && shapes.back().hidden && shapes.back().start == start) {
              ++shapes.back().count;
            } else {
              shapes.push_back({start, true, 1});
            }
            if (first_hidden == kNoShape) first_hidden = shapes.size() - 1;
          }
        } else if (tok.name == "p:sld") {
          if (tok.attr_or_empty("show") == "0") result.hidden = true;
        } else if (tok.name == "a:t") {
          if (!tok.self_closing) in_text = true;
        } else if (tok.name == "a:br") {
          raw += '\n';
        }
        break;
      case Tok::Kind::Close:
        if (tok.name == "a:t") {
          in_text = false;
        } else if (tok.name == "a:p") {
          raw += '\n';
        } else if (is_shape(tok.name) && !shapes.empty()) {
          close_innermost();
        }
        break;
      case Tok::Kind::Text:
        if (in_text) raw += tok.text;
        break;
    }
    if (raw.size() > limit && visible_length() > limit) {
      // The slide's text is past the limit: the rest of the part is not read, and the text of a
      // hidden shape still open stays out.
      raw.resize(visible_length());
      result.cut = true;
      break;
    }
  }
  // The shapes still open where the part ends (a part cut short, or one that never closes them)
  // close there, so the text of a hidden one never shows. Shapes of one run close as one: those
  // inside the first left nothing after it.
  while (!shapes.empty()) {
    shapes.back().count = 1;
    close_innermost();
  }
  result.page = slide_page(raw);
  if (result.page.size() > limit) {
    result.page.resize(utf8_prefix(result.page, limit).size());
    result.cut = true;
  }
  return result;
}

Result<std::vector<std::string>> slide_order(const Zip& zip) {
  std::vector<std::pair<std::uint64_t, std::string>> numbered;
  for (const Entry& e : zip.entries()) {
    const std::string_view name = e.name;
    if (name.size() <= kSlidePrefix.size() + kSlideSuffix.size() || !name.starts_with(kSlidePrefix) ||
        !name.ends_with(kSlideSuffix))
      continue;
    const std::string_view middle =
        name.substr(kSlidePrefix.size(), name.size() - kSlidePrefix.size() - kSlideSuffix.size());
    if (const auto number = parse_decimal(middle, UINT32_MAX)) numbered.emplace_back(*number, e.name);
  }
  std::vector<std::string> order;
  if (numbered.empty()) return order;
  std::sort(numbered.begin(), numbered.end());

  const auto presentation = TRY(zip.text("ppt/presentation.xml"));
  const auto relationships_part = TRY(zip.text("ppt/_rels/presentation.xml.rels"));
  if (presentation && relationships_part) {
    const std::vector<Relationship> relationships = rels(*relationships_part);
    const RelationshipIndex by_id(relationships);
    std::unordered_set<std::string_view> names;
    for (const Entry& e : zip.entries()) names.insert(e.name);
    // A slide that several ids name is read once, at its first place; each relationship is
    // resolved once however many ids name it.
    std::unordered_set<const Relationship*> resolved;
    std::unordered_set<std::string> listed;
    bool usable = true;
    Tokens reader(*presentation);
    Tok tok;
    while (usable && reader.next(tok)) {
      if (!tok.is_open("p:sldid")) continue;
      const std::string* id = tok.attr("r:id");
      const Relationship* rel = id ? by_id.find(*id) : nullptr;
      if (!rel || !resolved.insert(rel).second) continue;
      std::string_view target = rel->target;
      while (target.starts_with("/ppt/")) target.remove_prefix(5);
      while (target.starts_with('/')) target.remove_prefix(1);
      std::string name = fmt::format("ppt/{}", target);
      if (!names.contains(name)) {
        usable = false;  // the number order is used instead
      } else if (listed.insert(name).second) {
        order.push_back(std::move(name));
      }
    }
    if (usable && !order.empty()) return order;
    order.clear();
  }
  for (auto& [number, name] : numbered) order.push_back(std::move(name));
  return order;
}

Result<DocText> read_pptx(const Zip& zip) {
  const std::vector<std::string> order = TRY(slide_order(zip));
  if (order.empty()) return fail(std::string(kNoSlides));

  DocText result;
  TextBudget budget;
  std::uint64_t hidden_pieces = 0;
  std::uint64_t hidden_slides = 0;
  for (const std::string& name : order) {
    // Once the budget is spent, the slides left give empty pages and are not read.
    if (budget.spent()) {
      budget.mark_cut();
      result.pages.emplace_back();
      continue;
    }
    const auto part = TRY(zip.text(name));
    SlideText slide = part ? slide_text(*part, hidden_pieces, budget.left()) : SlideText{};
    if (slide.cut) budget.mark_cut();
    if (slide.hidden) ++hidden_slides;
    budget.take(slide.page);
    result.pages.push_back(std::move(slide.page));
  }

  add_count_note(result.notes, hidden_pieces, "1 hidden piece of text on the slides was left out",
                 "{} hidden pieces of text on the slides were left out");
  add_count_note(result.notes, hidden_slides, "1 slide is hidden in the presentation. Its text was kept",
                 "{} slides are hidden in the presentation. Their text was kept");
  const bool has_notes = std::any_of(zip.entries().begin(), zip.entries().end(),
                                     [](const Entry& e) { return e.name.starts_with("ppt/notesSlides/"); });
  if (has_notes) result.notes.emplace_back("Speaker notes were not read");
  if (zip.cut()) result.notes.emplace_back(kUnpackCutNote);
  budget.add_note(result.notes);
  return result;
}

}  // namespace noxel_core::office
