/*
 * Turns a Document into WordprocessingML by appending to strings, then deflates the resulting
 * parts into a .docx and saves it. Control runs from word through word_bytes to word_parts, which
 * writes the title, the subtitle, the blocks and the section properties in that order. The append
 * functions share one WordOut holding the body text, the relationships, the run property cache and
 * the budget flag. They report an overrun only by setting that flag and may leave elements open,
 * so word_parts has to look at it and drop the text. Relationship ids come from the order of the
 * add calls, and the XML uses the ids that add returns, except the header's image, which is
 * written as rId1.
 */
#include "documents/word.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "documents/zip_writer.hpp"
#include "util/text.hpp"

namespace noxel_core::office_export {

namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view kGraphicNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kPictureNs = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view kRelTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The A4 defaults apply only when the look gives no page size. A look that gives 210 mm gets
// 11,905 from mm_to_twips, one twip less than this width; 297 mm gives exactly the height below.
constexpr std::uint32_t kA4Width = 11'906;
constexpr std::uint32_t kA4Height = 16'838;
// 20 mm in twips, used for all four sides unless the look sets margins.
constexpr std::uint32_t kDefaultMargin = 1'134;
constexpr std::uint32_t kHeaderDistance = 851;
constexpr std::uint32_t kFooterDistance = 992;
// Fits the default A4 text area of 11,906 - 2 * 1,134 = 9,638 twips. It does not follow the look's
// page size or margins.
constexpr std::uint32_t kTableWidth = 9'500;
constexpr std::uint32_t kIndentStep = 360;
constexpr std::uint64_t kEmuPerCm = 360'000;
// Word's largest run size, in half-points.
constexpr std::uint32_t kMaxHalfPoints = 3'276;
constexpr std::string_view kCodeFont = "Menlo";
constexpr std::string_view kRuleText = "────────";

// Text for XML character data and attribute values: & < > and the double quote escaped, tab,
// line feed and carriage return as character references (so attributes keep them too), every
// other control character left out; invalid UTF-8 becomes U+FFFD.
void append_xml(std::string& out, std::string_view raw) {
  // Declared outside the branch because raw may view it for the whole loop below. Valid input is
  // read in place without a copy.
  std::string repaired;
  if (!text::is_valid_utf8(raw)) {
    repaired = text::valid_utf8(raw);
    raw = repaired;
  }
  for (char ch : raw) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative, compare below 0x20 and be dropped.
        if (static_cast<unsigned char>(ch) < 0x20) break;
        out.push_back(ch);
    }
  }
}

std::string xml(std::string_view raw) {
  std::string out;
  append_xml(out, raw);
  return out;
}

// What a run's properties say: the font, the size, the marks, and a link's colour and underline.
struct RunStyle {
  // Both texts here are views, so the span, run or look they come from must outlive the style.
  std::string_view font;
  std::uint32_t size = 0;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool underline = false;
  std::optional<std::string_view> color;
};

// Run properties, in the order the schema lists them.
void append_run_properties(std::string& out, const RunStyle& run) {
  out += "<w:rPr>";
  out += fmt::format("<w:rFonts w:ascii=\"{0}\" w:hAnsi=\"{0}\"/>", xml(run.font));
  if (run.bold) out += "<w:b/><w:bCs/>";
  if (run.italic) out += "<w:i/><w:iCs/>";
  if (run.strike) out += "<w:strike/>";
  if (run.color) out += fmt::format("<w:color w:val=\"{}\"/>", xml(*run.color));
  out += fmt::format("<w:sz w:val=\"{0}\"/><w:szCs w:val=\"{0}\"/>", run.size);
  if (run.underline) out += "<w:u w:val=\"single\"/>";
  out += "</w:rPr>";
}

// The properties of the last few run styles written: a paragraph's runs take turns among a few
// styles, and each is formatted once instead of once a run.
class RunPropertiesCache {
 public:
  // The reference points into a cache slot that a later miss can overwrite, so the caller has to
  // append the text before asking for another style.
  const std::string& of(const RunStyle& style) {
    for (const Entry& entry : entries_)
      if (entry.filled && entry.same(style)) return entry.xml;
    Entry& entry = entries_[next_];
    // Slots are replaced in turn, whether or not they were hit lately: the ninth distinct style
    // takes the place of the first.
    next_ = (next_ + 1) % entries_.size();
    entry.filled = true;
    entry.font = style.font;
    entry.color = style.color ? std::optional<std::string>(*style.color) : std::nullopt;
    entry.size = style.size;
    entry.marks = marks(style);
    // The slot may still hold the XML of the style it replaces, and append_run_properties only
    // adds to the end.
    entry.xml.clear();
    append_run_properties(entry.xml, style);
    return entry.xml;
  }

 private:
  // Packs the four marks into one number so that an entry compares them at once; bold and strike
  // give 1 | 4 = 5. A new mark in RunStyle needs its own bit here, or styles that differ only in
  // it would share cached XML.
  static unsigned marks(const RunStyle& style) {
    return unsigned{style.bold} | unsigned{style.italic} << 1 | unsigned{style.strike} << 2 |
           unsigned{style.underline} << 3;
  }

  // The style is kept as its own copy: the texts a style views may be gone by the next run.
  struct Entry {
    bool filled = false;
    std::string font;
    std::optional<std::string> color;
    std::uint32_t size = 0;
    unsigned marks = 0;
    std::string xml;

    // Whether a colour is present is compared before its value, so neither optional is read while
    // empty.
    bool same(const RunStyle& style) const {
      return size == style.size && marks == RunPropertiesCache::marks(style) && font == style.font &&
             color.has_value() == style.color.has_value() && (!color || *color == *style.color);
    }
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

// A run's text: each line feed a text-wrapping break, each tab a tab character.
void append_run_text(std::string& out, std::string_view text) {
  // An empty run still gets a text element; the loop below would write nothing for it.
  if (text.empty()) {
    out += "<w:t/>";
    return;
  }
  // Each pass writes the piece before the next break or tab, then the break itself. For "a", line
  // feed, tab, "b" the output is the text a, a break, a tab and the text b, with no empty text
  // element between the two.
  while (!text.empty()) {
    const std::size_t cut = text.find_first_of("\n\t");
    const std::string_view piece = text.substr(0, cut);
    if (!piece.empty()) {
      // Without the preserve attribute, leading and trailing spaces could be lost, such as the two
      // spaces after a list marker.
      out += "<w:t xml:space=\"preserve\">";
      append_xml(out, piece);
      out += "</w:t>";
    }
    if (cut == std::string_view::npos) break;
    out += text[cut] == '\n' ? "<w:br/>" : "<w:tab/>";
    text.remove_prefix(cut + 1);
  }
}

// One part's relationships, numbered from rId1 in the order they are added.
class Relationships {
 public:
  // The type is only the last segment, appended to kRelTypes and written unescaped, so it should
  // be a plain literal; the target is escaped. Every call makes a new relationship, even for a
  // target added before. External marks the target as lying outside the package.
  std::string add(std::string_view type, std::string_view target, bool external) {
    std::string id = fmt::format("rId{}", items_.size() + 1);
    items_.push_back(fmt::format("<Relationship Id=\"{}\" Type=\"{}{}\" Target=\"{}\"{}/>", id, kRelTypes, type,
                                 xml(target), external ? " TargetMode=\"External\"" : ""));
    // A running total lets the budget check after each run avoid walking the list.
    bytes_ += items_.back().size();
    return id;
  }

  // The bytes of the relationships added.
  std::size_t bytes() const { return bytes_; }

  std::string part() const {
    std::string out(kXmlDeclaration);
    out.reserve(out.size() + bytes_ + 128);
    out += fmt::format("<Relationships xmlns=\"{}\">", kPackageRelNs);
    for (const auto& item : items_) out += item;
    out += "</Relationships>";
    return out;
  }

 private:
  std::vector<std::string> items_;
  std::size_t bytes_ = 0;
};

// The main document being written with its relationships, counted against the budget as it
// grows: once past it, nothing more is written and the document is refused.
struct WordOut {
  // word_parts initialises the first four members by position, so their order here must match the
  // list there.
  std::string doc;
  Relationships rels;
  std::size_t budget;
  RunPropertiesCache properties;
  bool over = false;

  // A total equal to the budget still fits. The flag is never cleared, so once an overrun is seen,
  // later calls return false too.
  bool fits() {
    if (doc.size() + rels.bytes() > budget) over = true;
    return !over;
  }
};

// One run as it is written: its text, its style and its link (none for no link).
struct RunView {
  std::string_view text;
  RunStyle style;
  const Link* link = nullptr;
};

// The view borrows the run's text, font, colour and link, so the run must stay alive and unchanged
// until it is written.
RunView view_of(const WordRun& run) {
  RunView view{run.text, {run.font, run.size, run.bold, run.italic, run.strike, run.underline, std::nullopt},
               run.link ? &run.link : nullptr};
  if (run.color) view.style.color = *run.color;
  return view;
}

// A span as `paragraph` makes it a run, at `size` in the look's font, in bold as well when `bold`.
RunView view_of(const Span& span, std::uint32_t size, const Look& look, bool bold) {
  RunView view{span.text,
               {span.code ? kCodeFont : std::string_view(look.font), size, span.bold || bold, span.italic,
                span.strike, false, std::nullopt},
               nullptr};
  // These link rules, like the font and marks above, repeat what paragraph does for an owned
  // WordRun; a change to one belongs in the other.
  if (span.link) {
    view.style.color = look.accent;
    view.style.underline = true;
    view.link = &span.link;
  }
  return view;
}

// Opens the paragraph and leaves it open for append_paragraph_of to close. The properties follow
// the order the schema fixes, so a new one has to go in at its place in that order.
void append_paragraph_properties(std::string& out, const WordParagraph& p) {
  out += "<w:p><w:pPr>";
  if (p.style) out += fmt::format("<w:pStyle w:val=\"{}\"/>", xml(*p.style));
  if (p.keep_next) out += "<w:keepNext/>";
  if (p.space_before || p.space_after || p.line) {
    out += "<w:spacing";
    if (p.space_before) out += fmt::format(" w:before=\"{}\"", *p.space_before);
    if (p.space_after) out += fmt::format(" w:after=\"{}\"", *p.space_after);
    if (p.line) out += fmt::format(" w:line=\"{}\"", *p.line);
    out += "/>";
  }
  if (p.indent_left) out += fmt::format("<w:ind w:left=\"{}\" w:firstLine=\"0\"/>", *p.indent_left);
  // This colours the paragraph mark alone; the runs carry their own colour.
  if (p.mark_color) out += fmt::format("<w:rPr><w:color w:val=\"{}\"/></w:rPr>", xml(*p.mark_color));
  out += "</w:pPr>";
}

// A paragraph of `p`'s properties whose runs are `run_of(0)` to `run_of(count - 1)` (`p`'s own
// runs are not read). Neighbouring runs of one link share one hyperlink and its one relationship.
template <typename RunOf>
void append_paragraph_of(WordOut& w, const WordParagraph& p, std::size_t count, RunOf&& run_of) {
  std::string& out = w.doc;
  append_paragraph_properties(out, p);
  // Points at the Link in the source run or span, not into the RunView, which is gone after each
  // pass. The source must therefore outlive the whole call.
  const Link* open = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const RunView run = run_of(i);
    // The old hyperlink is closed before a new one is opened, so they never nest. Runs linked to
    // A, A, nothing and A give two hyperlinks and two relationships, because the plain run ends
    // the first.
    if (open != nullptr && (run.link == nullptr || !(*run.link == *open))) {
      out += "</w:hyperlink>";
      open = nullptr;
    }
    if (run.link != nullptr && open == nullptr) {
      out += fmt::format("<w:hyperlink r:id=\"{}\">", w.rels.add("hyperlink", **run.link, true));
      open = run.link;
    }
    out += "<w:r>";
    out += w.properties.of(run.style);
    append_run_text(out, run.text);
    out += "</w:r>";
    // Checking after each run stops a long paragraph soon after the budget is passed. The
    // paragraph, and perhaps a hyperlink, stays open here, so the text can only be discarded.
    if (!w.fits()) return;
  }
  if (open != nullptr) out += "</w:hyperlink>";
  out += "</w:p>";
  // Counts the closing tags, and is the only check for a paragraph without runs. The result goes
  // unused because callers read the flag.
  w.fits();
}

void append_paragraph(WordOut& w, const WordParagraph& p) {
  append_paragraph_of(w, p, p.runs.size(), [&](std::size_t i) { return view_of(p.runs[i]); });
}

// A paragraph of `p`'s properties whose runs are `marker` (plain, when not empty) and the spans,
// as `paragraph` makes them at `size` in the look, all bold when `bold`.
void append_spans(WordOut& w, const WordParagraph& p, std::string_view marker, const std::vector<Span>& spans,
                  std::uint32_t size, const Look& look, bool bold) {
  // Shifts the span indexes by one when there is a marker: with a marker and two spans the count
  // is 3, run 0 is the marker and run 1 is spans[0].
  const std::size_t first = marker.empty() ? 0 : 1;
  append_paragraph_of(w, p, first + spans.size(), [&](std::size_t i) {
    if (i < first)
      return RunView{marker, {look.font, size, bold, false, false, false, std::nullopt}, nullptr};
    return view_of(spans[i - first], size, look, bold);
  });
}

// The size is in eighths of a point, so 4 draws a half-point line.
std::string border(std::string_view edge) {
  return fmt::format("<w:{} w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"000000\"/>", edge);
}

void append_table(WordOut& w, const Block& block, const Look& look) {
  std::string& out = w.doc;
  // Starting at 1 keeps the division below valid for a table with no rows or only empty ones.
  std::size_t columns = 1;
  for (const Row& row : block.rows) columns = std::max(columns, row.size());
  // Columns share the width equally and the remainder is dropped: three columns get 3,166 twips
  // each, 9,498 in all.
  const std::uint32_t width = kTableWidth / static_cast<std::uint32_t>(columns);
  const std::uint32_t cell_size = cell_half_points(look);

  out += "<w:tbl><w:tblPr>";
  out += fmt::format("<w:tblW w:w=\"{}\" w:type=\"dxa\"/>", kTableWidth);
  out += "<w:tblBorders>";
  for (std::string_view edge : {"top", "left", "bottom", "right", "insideH", "insideV"}) out += border(edge);
  out += "</w:tblBorders>";
  out += "<w:tblCellMar><w:top w:w=\"90\" w:type=\"dxa\"/><w:left w:w=\"100\" w:type=\"dxa\"/>"
         "<w:bottom w:w=\"90\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/></w:tblCellMar>";
  out += "</w:tblPr><w:tblGrid>";
  for (std::size_t i = 0; i < columns; ++i) out += fmt::format("<w:gridCol w:w=\"{}\"/>", width);
  out += "</w:tblGrid>";
  // The first row is the header, and its cells are written in bold.
  bool header = true;
  for (const Row& row : block.rows) {
    out += "<w:tr>";
    for (const Cell& cell : row) {
      out += fmt::format("<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/></w:tcPr>", width);
      // Writes a paragraph even for a cell without spans, since WordprocessingML requires every
      // cell to contain one.
      append_spans(w, WordParagraph{}, {}, cell, cell_size, look, header);
      // Leaves the cell, row and table unclosed; word_parts sees the flag and returns an error
      // instead of the text.
      if (w.over) return;
      out += "</w:tc>";
    }
    out += "</w:tr>";
    header = false;
  }
  out += "</w:tbl>";
}

// One block that is not a rule or a table: a list item's marker and two spaces as a plain first
// run, then its runs, all in the body size; a heading in its size and the heading font; code at
// 18 half-points.
void append_block(WordOut& w, const Block& block, const Look& look, const Look& heading_look) {
  const std::uint32_t body = body_half_points(look);
  WordParagraph p;
  // A nesting depth of 2 gives a left indent of 720 twips.
  if (block.indent > 0) p.indent_left = block.indent * kIndentStep;
  if (block.kind == "heading") {
    // The name has to match a style id from styles_part, which defines Heading1 to Heading6.
    p.style = fmt::format("Heading{}", block.level);
    p.space_before = 220;
    p.space_after = 120;
    p.line.reset();
    // Keeps the heading on the same page as the paragraph that follows it.
    p.keep_next = true;
  }
  // The marker is tested before the kind, so any block with a marker gets body-size runs in the
  // look's own font. The formatted marker is a temporary that lives until append_spans returns,
  // which is long enough for the views of it.
  if (!block.marker.empty()) {
    append_spans(w, p, fmt::format("{}  ", block.marker), block.runs, body, look, false);
  } else if (block.kind == "heading") {
    // Level 1 gives 34 half-points and level 6 gives 24. From level 18 on the size is set to 0,
    // because the subtraction would go below zero at level 19.
    const std::uint32_t size = block.level >= 18 ? 0 : 36 - 2 * block.level;
    // Bold is not forced on the runs; it comes from the heading style in styles_part.
    append_spans(w, p, {}, block.runs, size, heading_look, false);
  } else if (block.kind == "code") {
    append_spans(w, p, {}, block.runs, 18, look, false);
  } else {
    append_spans(w, p, {}, block.runs, body, look, false);
  }
}

std::string styles_part(const Look& look, const Look& heading_look) {
  std::string out(kXmlDeclaration);
  out += fmt::format("<w:styles xmlns:w=\"{}\">", kMainNs);
  out += fmt::format(
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"{0}\" w:hAnsi=\"{0}\"/>"
      "<w:sz w:val=\"{1}\"/><w:szCs w:val=\"{1}\"/></w:rPr></w:rPrDefault></w:docDefaults>",
      xml(look.font), body_half_points(look));
  // The size of 44 repeats the one word_parts gives the title's run.
  out += "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
         "<w:rPr><w:b/><w:bCs/><w:color w:val=\"14161C\"/><w:sz w:val=\"44\"/><w:szCs w:val=\"44\"/></w:rPr>"
         "</w:style>";
  // The sizes repeat the formula in append_block, so both need the same change. Runs carry their
  // size directly, which overrides the style, so a change here alone would not resize the headings
  // already written. Outline levels count from 0, hence n - 1.
  for (std::uint32_t n = 1; n <= 6; ++n) {
    out += fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading{0}\"><w:name w:val=\"heading {0}\"/>"
        "<w:pPr><w:outlineLvl w:val=\"{1}\"/></w:pPr>"
        "<w:rPr><w:rFonts w:ascii=\"{2}\" w:hAnsi=\"{2}\"/><w:b/><w:bCs/><w:color w:val=\"{3}\"/>"
        "<w:sz w:val=\"{4}\"/><w:szCs w:val=\"{4}\"/></w:rPr></w:style>",
        n, n - 1, xml(heading_look.font), xml(look.accent), 36 - 2 * n);
  }
  out += "</w:styles>";
  return out;
}

// cx and cy are the drawn size in EMU; the pixel sizes only go into the description. The image is
// referenced as rId1, so it must be the first relationship added for the header part.
std::string header_part(std::uint32_t cx, std::uint32_t cy, std::uint32_t px_w, std::uint32_t px_h) {
  std::string out(kXmlDeclaration);
  out += fmt::format("<w:hdr xmlns:w=\"{}\" xmlns:r=\"{}\" xmlns:wp=\"{}\" xmlns:a=\"{}\" xmlns:pic=\"{}\">", kMainNs,
                     kRelNs, kDrawingNs, kGraphicNs, kPictureNs);
  out += fmt::format(
      "<w:p><w:pPr><w:jc w:val=\"right\"/></w:pPr><w:r><w:drawing>"
      "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"{0}\" cy=\"{1}\"/>"
      "<wp:docPr id=\"1\" name=\"Logo\" descr=\"logo {2}x{3} px\"/>"
      "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
      "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"0\" name=\"logo.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
      "<pic:blipFill><a:blip r:embed=\"rId1\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
      "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"{0}\" cy=\"{1}\"/></a:xfrm>"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
      "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>",
      cx, cy, px_w, px_h);
  out += "</w:hdr>";
  return out;
}

}  // namespace

// The product is taken in 64 bits because it passes the 32-bit range from 75,760 mm on; results
// too large for the return type are capped. 20 mm is (1,133,840 + 500) / 1,000 = 1,134 twips.
std::uint32_t mm_to_twips(std::uint32_t mm) {
  // 56.692 twips per millimetre, in thousandths, rounded half up (values are never negative).
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{mm} * 56'692 + 500) / 1'000, UINT32_MAX));
}

std::uint32_t body_half_points(const Look& look) {
  // NaN and infinity count as no size at all.
  if (!look.body_pt || !std::isfinite(*look.body_pt)) return 22;
  // 11.25 pt doubles to 22.5 and rounds to 23.
  const double half_points = std::round(static_cast<double>(*look.body_pt) * 2.0);
  // The clamp has to come before the cast, since converting a negative or too large double to an
  // unsigned integer is undefined. A size of zero or less becomes 1.
  return static_cast<std::uint32_t>(std::clamp(half_points, 1.0, static_cast<double>(kMaxHalfPoints)));
}

std::uint32_t cell_half_points(const Look& look) {
  if (!look.body_pt) return 20;
  // Raising the body size to at least 3 first keeps the subtraction from wrapping: sizes 1 and 2
  // both give 1, and 22 gives 20.
  return std::max<std::uint32_t>(body_half_points(look), 3) - 2;
}

std::optional<std::string> decode_logo(std::string_view base64) { return text::from_base64(base64); }

// Builds runs that own their texts, where view_of for a span borrows them; block text and table
// cells take that route to avoid the copies.
WordParagraph paragraph(const std::vector<Span>& spans, std::uint32_t size, const Look& look) {
  WordParagraph p;
  p.runs.reserve(spans.size());
  for (const Span& span : spans) {
    WordRun run;
    run.text = span.text;
    run.font = span.code ? std::string(kCodeFont) : look.font;
    run.size = size;
    run.bold = span.bold;
    run.italic = span.italic;
    run.strike = span.strike;
    if (span.link) {
      run.color = look.accent;
      run.underline = true;
      run.link = span.link;
    }
    p.runs.push_back(std::move(run));
  }
  return p;
}

// Yields one run even for empty text, so an empty subtitle still takes up a paragraph.
WordParagraph literal(std::string_view text, std::uint32_t size, const Look& look) {
  Span plain;
  plain.text = std::string(text);
  return paragraph({plain}, size, look);
}

Result<std::vector<WordPart>> word_parts(const Document& document) {
  return word_parts(document, output_budget(document));
}

Result<std::vector<WordPart>> word_parts(const Document& document, std::size_t budget) {
  const Look& look = document.look;
  // Differs from the look only in its font, which falls back to the look's own when no heading
  // font is given.
  Look heading_look = look;
  heading_look.font = look.heading_font.value_or(look.font);
  WordOut out{{}, {}, budget, {}};
  std::string& doc = out.doc;
  Relationships& rels = out.rels;
  // Added first, so the styles are rId1. The header, when there is one, becomes rId2 and
  // hyperlinks follow as the body is written.
  rels.add("styles", "styles.xml", false);

  // The logo header, only for a logo that decodes and has a pixel size.
  std::optional<std::string> logo;
  // Stays empty when the logo or its pixel size is missing or decoding fails. Everything about the
  // header below depends on this one value, so the references, content types and parts agree.
  if (look.logo && look.logo_px) logo = decode_logo(*look.logo);
  std::optional<std::string> header_id;
  if (logo) header_id = rels.add("header", "header1.xml", false);

  // At least what the body will take (a run's properties and tags take up to about 230 bytes),
  // so that a long document is not copied each time it doubles; room reserved and never written
  // costs no memory.
  std::size_t expected = 4'096;
  for (const Block& block : document.blocks) {
    // A block with one span of 100 bytes adds 512 + 256 + 200 = 968 bytes. The figure only guides
    // the reservation; the budget is checked against the real size.
    expected += 512;
    for (const Span& run : block.runs) expected += 256 + 2 * run.text.size();
    for (const Row& row : block.rows)
      for (const Cell& cell : row) {
        expected += 320;
        for (const Span& run : cell) expected += 256 + 2 * run.text.size();
      }
  }
  // Reserving beyond the budget would be pointless, as a longer text is refused.
  doc.reserve(std::min(expected, budget));
  doc = kXmlDeclaration;
  doc += fmt::format("<w:document xmlns:w=\"{}\" xmlns:r=\"{}\"><w:body>", kMainNs, kRelNs);

  WordParagraph title = literal(document.title, 44, heading_look);
  title.style = "Title";
  append_paragraph(out, title);
  WordParagraph subtitle = literal(document.subtitle, 24, look);
  subtitle.mark_color = "666666";
  subtitle.space_before.reset();
  subtitle.space_after = 240;
  // Without a line value the subtitle gets no line spacing attribute, unlike the title, which
  // keeps the default of 290.
  subtitle.line.reset();
  append_paragraph(out, subtitle);

  for (const Block& block : document.blocks) {
    if (block.kind == "rule") {
      WordParagraph rule = literal(kRuleText, 20, look);
      rule.mark_color = look.accent;
      append_paragraph(out, rule);
    } else if (block.kind == "table") {
      append_table(out, block, look);
    } else {
      append_block(out, block, look, heading_look);
    }
    // The flag stays set, so an overrun in the title or subtitle is also caught here, after the
    // first block. Returning drops the unfinished XML.
    if (out.over) return fail(std::string(kOutputPastText));
  }

  const std::uint32_t width = look.page_mm ? mm_to_twips((*look.page_mm)[0]) : kA4Width;
  const std::uint32_t height = look.page_mm ? mm_to_twips((*look.page_mm)[1]) : kA4Height;
  // The order is top, right, bottom, left, both here and in the look's margins.
  std::array<std::uint32_t, 4> margins{kDefaultMargin, kDefaultMargin, kDefaultMargin, kDefaultMargin};
  if (look.margins_mm)
    for (std::size_t i = 0; i < 4; ++i) margins[i] = mm_to_twips((*look.margins_mm)[i]);
  // The section properties must be the last child of the body, so they are written after all
  // blocks, with the header reference ahead of the page size.
  doc += "<w:sectPr>";
  if (header_id) doc += fmt::format("<w:headerReference w:type=\"default\" r:id=\"{}\"/>", *header_id);
  doc += fmt::format("<w:pgSz w:w=\"{}\" w:h=\"{}\"/>", width, height);
  doc += fmt::format(
      "<w:pgMar w:top=\"{}\" w:right=\"{}\" w:bottom=\"{}\" w:left=\"{}\" w:header=\"{}\" w:footer=\"{}\" "
      "w:gutter=\"0\"/>",
      margins[0], margins[1], margins[2], margins[3], kHeaderDistance, kFooterDistance);
  doc += "</w:sectPr></w:body></w:document>";

  std::string types(kXmlDeclaration);
  types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  // The PNG type and the header override below are declared only when those parts are packed.
  if (logo) types += "<Default Extension=\"png\" ContentType=\"image/png\"/>";
  types += "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
           "<Override PartName=\"/word/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>";
  if (logo)
    types += "<Override PartName=\"/word/header1.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/>";
  types += "</Types>";

  // Ids are local to each relationships part, so the numbering starts again at rId1 without
  // clashing with the document's.
  Relationships package;
  package.add("officeDocument", "word/document.xml", false);

  std::vector<WordPart> parts;
  parts.push_back({"[Content_Types].xml", std::move(types)});
  parts.push_back({"_rels/.rels", package.part()});
  // Moves the body out of WordOut, so doc must not be read after this. The relationships are a
  // separate member and can still be written.
  parts.push_back({"word/document.xml", std::move(doc)});
  parts.push_back({"word/_rels/document.xml.rels", rels.part()});
  parts.push_back({"word/styles.xml", styles_part(look, heading_look)});
  if (logo) {
    // Reading logo_px without a check is fine here, because logo is only set when it has a value.
    const auto [w, h] = *look.logo_px;
    // Guards the division below against a height of zero.
    const std::uint64_t high = std::max<std::uint32_t>(h, 1);
    // The logo is drawn 1 cm high and its width keeps the pixel ratio, rounded to the nearest
    // unit. For 300 x 100 pixels that is (108,000,000 + 50) / 100 = 1,080,000 EMU, or 3 cm.
    const std::uint64_t cx = (std::uint64_t{w} * kEmuPerCm + high / 2) / high;
    parts.push_back({"word/header1.xml",
                     header_part(static_cast<std::uint32_t>(std::min<std::uint64_t>(cx, INT32_MAX)),
                                 static_cast<std::uint32_t>(kEmuPerCm), w, h)});
    Relationships header_rels;
    // The target is relative to the header's folder, so it means word/media/logo.png, the path
    // packed below.
    header_rels.add("image", "media/logo.png", false);
    parts.push_back({"word/_rels/header1.xml.rels", header_rels.part()});
    parts.push_back({"word/media/logo.png", std::move(*logo)});
  }
  return parts;
}

Result<std::string> word_bytes(const Document& document) {
  std::vector<zip_writer::Entry> entries;
  // An error from word_parts is returned unchanged from here, before anything is packed.
  for (WordPart& part : TRY(word_parts(document))) entries.push_back({std::move(part.path), std::move(part.data)});
  auto packed = zip_writer::deflated(entries);
  // Replaces whatever the ZIP writer reported with the one general sentence.
  if (!packed) return fail(std::string(kWordFailed));
  return std::move(*packed);
}

Result<void> word(const Document& document, const std::filesystem::path& path) {
  // The whole package is built in memory before save is called, so a failure up to this point
  // leaves the destination untouched.
  std::string bytes = TRY(word_bytes(document));
  return save(bytes, path);
}

}  // namespace noxel_core::office_export
