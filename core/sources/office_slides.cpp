#include "sources/office_slides.hpp"

#include <algorithm>
#include <map>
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

SlideText slide_text(std::string_view slide_xml, std::uint64_t& hidden_pieces) {
  std::string raw;
  // Open shapes: where each one's text starts, and whether it is hidden.
  std::vector<std::pair<std::size_t, bool>> shapes;
  bool in_text = false;
  SlideText result;
  Tokens reader(slide_xml);
  Tok tok;
  while (reader.next(tok)) {
    switch (tok.kind) {
      case Tok::Kind::Open:
        if (is_shape(tok.name)) {
          if (!tok.self_closing) shapes.emplace_back(raw.size(), false);
        } else if (tok.name == "p:cnvpr") {
          if (tok.attr_or_empty("hidden") == "1" && !shapes.empty()) shapes.back().second = true;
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
          const auto [start, hidden] = shapes.back();
          shapes.pop_back();
          if (hidden) {
            const std::size_t from = std::min(start, raw.size());
            if (!text::trim(std::string_view(raw).substr(from)).empty()) ++hidden_pieces;
            raw.resize(from);
          }
        }
        break;
      case Tok::Kind::Text:
        if (in_text) raw += tok.text;
        break;
    }
  }
  result.page = slide_page(raw);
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
    Tokens reader(*presentation);
    Tok tok;
    while (reader.next(tok)) {
      if (!tok.is_open("p:sldid")) continue;
      const std::string* id = tok.attr("r:id");
      const Relationship* rel = id ? find_rel(relationships, *id) : nullptr;
      if (!rel) continue;
      std::string_view target = rel->target;
      while (target.starts_with("/ppt/")) target.remove_prefix(5);
      while (target.starts_with('/')) target.remove_prefix(1);
      order.push_back(fmt::format("ppt/{}", target));
    }
    std::unordered_set<std::string_view> names;
    for (const Entry& e : zip.entries()) names.insert(e.name);
    const bool usable = !order.empty() && std::all_of(order.begin(), order.end(), [&](const std::string& n) {
      return names.contains(n);
    });
    if (usable) return order;
    order.clear();
  }
  for (auto& [number, name] : numbered) order.push_back(std::move(name));
  return order;
}

Result<DocText> read_pptx(const Zip& zip) {
  const std::vector<std::string> order = TRY(slide_order(zip));
  if (order.empty()) return fail(std::string(kNoSlides));

  DocText result;
  std::uint64_t hidden_pieces = 0;
  std::uint64_t hidden_slides = 0;
  // A presentation part may name one slide many times: each slide part is read once.
  std::map<std::string, std::pair<SlideText, std::uint64_t>, std::less<>> seen;
  for (const std::string& name : order) {
    auto found = seen.find(name);
    if (found == seen.end()) {
      const auto part = TRY(zip.text(name));
      std::uint64_t pieces = 0;
      SlideText slide = part ? slide_text(*part, pieces) : SlideText{};
      found = seen.emplace(name, std::make_pair(std::move(slide), pieces)).first;
    }
    const auto& [slide, pieces] = found->second;
    hidden_pieces += pieces;
    if (slide.hidden) ++hidden_slides;
    result.pages.push_back(slide.page);
  }

  add_count_note(result.notes, hidden_pieces, "1 hidden piece of text on the slides was left out",
                 "{} hidden pieces of text on the slides were left out");
  add_count_note(result.notes, hidden_slides, "1 slide is hidden in the presentation. Its text was kept",
                 "{} slides are hidden in the presentation. Their text was kept");
  const bool has_notes = std::any_of(zip.entries().begin(), zip.entries().end(),
                                     [](const Entry& e) { return e.name.starts_with("ppt/notesSlides/"); });
  if (has_notes) result.notes.emplace_back("Speaker notes were not read");
  return result;
}

}  // namespace noxel_core::office
