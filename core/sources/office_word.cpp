/*
 * Turns a Word archive into one page of text plus notes about what was left out. The hidden style
 * ids are gathered first, because the walk over the body and the notes parts needs them to judge
 * each run. The walk takes one token at a time: property elements set flags, and the text that
 * follows obeys them. Text moves outward from paragraph to cell to row to output as each element
 * closes. All parts share the two counters and one text budget. Element and attribute names are
 * compared in lower case, as the tokens carry them.
 */
#include "sources/office_word.hpp"

#include <algorithm>

#include "sources/office_xml.hpp"
#include "util/text.hpp"

namespace noxel_core::office {
namespace {

constexpr std::string_view kNoDocumentPart = "this is not a Word document (it has no word/document.xml)";
constexpr std::string_view kRowSeparator = " | ";
constexpr std::string_view kFootnotesHeading = "\nFootnotes\n";
constexpr std::size_t kMostHeadingMarks = 6;

// A property without w:val is on, so a bare <w:vanish/> hides; only these three values switch it
// off.
bool turned_off(const Tok& tok) {
  const std::string* v = tok.attr("w:val");
  return v && (*v == "false" || *v == "off" || *v == "0");
}

// Whether the text has a character that is not white space (found from the start, so a long
// text costs only what precedes its first visible character).
bool has_visible(std::string_view s) { return !text::trim_start(s).empty(); }

// The state of one part's walk.
class WordWalk {
 public:
  WordWalk(std::uint64_t& hidden, std::uint64_t& white, const HiddenStyles& styles)
      : hidden_pieces_(hidden), white_pieces_(white), styles_(styles) {}

  void take(const Tok& tok) {
    switch (tok.kind) {
      case Tok::Kind::Open:
        open(tok);
        break;
      case Tok::Kind::Close:
        close(tok.name);
        break;
      case Tok::Kind::Text:
        // Text outside w:t, such as line breaks between elements, is not document text and is
        // dropped.
        if (fallback_depth_ == 0 && in_text_) run_text(tok.text);
        break;
    }
  }

  // Holds finished lines only. A paragraph, cell or row still open is not in it unless stop() ran
  // first.
  std::string take_out() { return std::move(out_); }
  void expect(std::size_t bytes) { out_.reserve(bytes); }

  // The bytes of text written or pending (the open paragraph, cell and row, a row counting one
  // separator more than it holds).
  std::size_t size() const {
    return out_.size() + paragraph_.size() + cell_.size() + row_.size() + (cells_ > 0 ? kRowSeparator.size() : 0);
  }

  // Ends the walk before the part's end: the open paragraph, cell and row are written as they
  // stand.
  void stop() {
    // The order is from the inside out: the paragraph goes into the cell, then the cell into the
    // row. Closing the cell also raises cells_, which the last test relies on.
    close("w:p");
    if (cell_depth_ > 0) close("w:tc");
    if (cells_ > 0) close("w:tr");
  }

 private:
  bool hidden_style(const std::string* value) const {
    return value && styles_.contains(text::ascii_lower(*value));
  }

  void open(const Tok& tok) {
    const std::string_view n = tok.name;
    if (n == "w:r") {
      run_white_ = false;
      run_counted_ = false;
      run_has_text_ = false;
      // Runs start from the paragraph style, so w:pstyle has to come before them. The reset also
      // discards a w:vanish met in the paragraph's own properties, ahead of the first run.
      run_hidden_ = paragraph_hidden_;
    } else if (n == "w:t") {
      // A self-closing w:t has no content and must not leave the flag set for text that follows.
      if (!tok.self_closing) in_text_ = true;
    } else if (n == "w:tab") {
      if (fallback_depth_ == 0) paragraph_ += '\t';
    } else if (n == "w:br" || n == "w:cr") {
      if (fallback_depth_ == 0) paragraph_ += '\n';
    } else if (n == "w:vanish") {
      if (!turned_off(tok)) run_hidden_ = true;
    } else if (n == "w:sz") {
      const std::string* v = tok.attr("w:val");
      if (v) {
        const auto size = parse_decimal(*v, UINT32_MAX);
        // w:sz counts half points: 2 is one point and hides the run, 3 is 1.5 points and does not.
        // A value that is no number, or is above UINT32_MAX, leaves the run shown.
        if (size && *size < 3) run_hidden_ = true;
      }
    } else if (n == "w:color") {
      const std::string_view v = tok.attr_or_empty("w:val");
      if (v.size() == 6 && v.find_first_not_of("fF") == std::string_view::npos) run_white_ = true;
    } else if (n == "w:rstyle") {
      if (hidden_style(tok.attr("w:val"))) run_hidden_ = true;
    } else if (n == "w:pstyle") {
      const std::string style = text::ascii_lower(tok.attr_or_empty("w:val"));
      paragraph_hidden_ = styles_.contains(style);
      if (style == "title") {
        heading_level_ = 1;
      } else if (style.starts_with("heading")) {
        // The 7 is the length of "heading". "heading 3" leaves " 3" and gives level 3;
        // "heading1char" leaves "1char", which is no number, so the level is 0 and the line is
        // plain.
        heading_level_ = parse_decimal(text::trim(std::string_view(style).substr(7))).value_or(0);
      } else {
        heading_level_ = 0;
      }
    } else if (n == "w:tc") {
      ++cell_depth_;
    } else if (n == "mc:fallback") {
      // Alternate content carries the same matter twice, as a choice and as a fallback. Skipping
      // the fallback keeps it from appearing twice.
      if (!tok.self_closing) ++fallback_depth_;
    }
  }

  void close(std::string_view n) {
    if (n == "w:t") {
      in_text_ = false;
    } else if (n == "w:tc") {
      // The test is on the count, not on row_ being empty, so an empty first cell keeps its
      // column: cells "", "c" give " | c".
      if (cells_ > 0) row_ += kRowSeparator;
      row_ += cell_;
      ++cells_;
      cell_.clear();
      if (cell_depth_ > 0) --cell_depth_;
    } else if (n == "w:tr") {
      // One empty cell leaves row_ empty and writes no line, while two leave the separator and do.
      if (!row_.empty()) {
        out_ += row_;
        out_ += '\n';
      }
      row_.clear();
      cells_ = 0;
    } else if (n == "w:p") {
      // A paragraph inside a fallback can close while the one around it is still open; ending it
      // here would split the outer line.
      if (fallback_depth_ == 0) end_paragraph();
    } else if (n == "mc:fallback") {
      // The guard keeps a stray closing tag from wrapping the unsigned depth, which would silence
      // the rest of the part.
      if (fallback_depth_ > 0) --fallback_depth_;
    }
  }

  void run_text(const std::string& s) {
    if (run_hidden_) {
      if (!run_counted_ && has_visible(s)) {
        ++hidden_pieces_;
        run_counted_ = true;
      }
      return;
    }
    const bool visible = has_visible(s);
    // Counted at the run's first visible text, so a white run of three w:t elements adds one. The
    // text itself is still kept below.
    if (run_white_ && !run_has_text_ && visible) ++white_pieces_;
    if (visible) run_has_text_ = true;
    paragraph_ += s;
  }

  // The paragraph goes to its cell or to the text; its own buffer is kept for the next one.
  void end_paragraph() {
    // This is a view into paragraph_, which must stay unchanged until the line has been appended.
    // Breaks at the end are trimmed, those inside stay, and a paragraph of breaks alone writes
    // nothing.
    std::string_view line = paragraph_;
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty()) {
      std::string& into = cell_depth_ > 0 ? cell_ : out_;
      // Paragraphs of one cell share a line: "p1" and "p2" become "p1 p2".
      if (cell_depth_ > 0 && !cell_.empty()) cell_ += ' ';
      if (heading_level_ > 0) {
        const std::size_t marks = static_cast<std::size_t>(std::min<std::uint64_t>(heading_level_, kMostHeadingMarks));
        into.append(marks, '#');
        into += ' ';
      }
      into += line;
      if (cell_depth_ == 0) out_ += '\n';
    }
    paragraph_.clear();
    // A paragraph without a style sends no w:pstyle token to clear these, so they must not outlive
    // this one.
    paragraph_hidden_ = false;
    heading_level_ = 0;
  }

  // The counters and the styles belong to the caller and must outlive the walk.
  std::uint64_t& hidden_pieces_;
  std::uint64_t& white_pieces_;
  const HiddenStyles& styles_;
  std::string out_;
  std::string paragraph_;
  std::string cell_;
  // The row's cells so far, joined by the separator, and how many there are.
  std::string row_;
  std::size_t cells_ = 0;
  // A depth and not a flag, since tables nest: after an inner cell closes, paragraphs of the outer
  // cell still go to cell_.
  std::size_t cell_depth_ = 0;
  std::size_t fallback_depth_ = 0;
  bool in_text_ = false;
  bool run_hidden_ = false;
  bool run_white_ = false;
  bool run_counted_ = false;
  bool run_has_text_ = false;
  bool paragraph_hidden_ = false;
  std::uint64_t heading_level_ = 0;
};

}  // namespace

HiddenStyles hidden_styles(std::string_view styles_xml) {
  HiddenStyles out;
  // The style being read, if it has an id. A w:vanish outside such a style belongs to no entry and
  // is ignored.
  std::optional<std::string> current;
  Tokens reader(styles_xml);
  Tok tok;
  while (reader.next(tok)) {
    if (tok.is_open("w:style")) {
      const std::string* id = tok.attr("w:styleid");
      if (id && !tok.self_closing) {
        current = text::ascii_lower(*id);
      } else {
        current.reset();
      }
    } else if (tok.is_close("w:style")) {
      current.reset();
    } else if (tok.is_open("w:vanish")) {
      if (!turned_off(tok) && current) out.insert(*current);
    }
  }
  return out;
}

std::string word_text(std::string_view xml, std::uint64_t& hidden_pieces, std::uint64_t& white_pieces,
                      const HiddenStyles& styles) {
  bool cut = false;
  // No size exceeds SIZE_MAX, so the walk runs to the end and cut can be dropped.
  return word_text_within(xml, hidden_pieces, white_pieces, styles, SIZE_MAX, cut);
}

std::string word_text_within(std::string_view xml, std::uint64_t& hidden_pieces, std::uint64_t& white_pieces,
                             const HiddenStyles& styles, std::size_t limit, bool& cut) {
  WordWalk walk(hidden_pieces, white_pieces, styles);
  // The text is never longer than its markup, nor (much) than the budget: room for it is taken at
  // once, not by doubling, each doubling copying what came before into fresh pages.
  walk.expect(std::min({xml.size(), limit, kDocumentTextBudget}));
  Tokens reader(xml);
  Tok tok;
  cut = false;
  while (reader.next(tok)) {
    walk.take(tok);
    // Tested after each token, so the overshoot can be as long as one whole text element.
    if (walk.size() > limit) {
      walk.stop();
      cut = true;
      break;
    }
  }
  return walk.take_out();
}

Result<DocText> read_docx(const Zip& zip) {
  std::uint64_t hidden = 0;
  std::uint64_t white = 0;
  HiddenStyles styles;
  TextBudget budget;
  bool cut = false;
  std::string text;
  {
    // The block ends the life of both parts' contents before the notes are read. A missing
    // document part is refused, a missing styles part just means no hidden styles.
    const auto document = TRY(zip.text("word/document.xml"));
    if (!document) return fail(std::string(kNoDocumentPart));
    if (const auto part = TRY(zip.text("word/styles.xml"))) styles = hidden_styles(*part);
    text = word_text_within(*document, hidden, white, styles, budget.left(), cut);
  }
  std::string notes_text;
  for (const char* name : {"word/footnotes.xml", "word/endnotes.xml"}) {
    const auto part = TRY(zip.text(name));
    if (!part) continue;
    // The heading's length is set aside even before any note text exists, so that heading and
    // notes together are measured against the budget.
    const std::size_t used = text.size() + kFootnotesHeading.size() + notes_text.size();
    bool part_cut = false;
    // The test avoids an unsigned wrap when the body has used everything. With a limit of 0 the
    // part is still walked: one without text passes, and the first text sets part_cut.
    notes_text += word_text_within(*part, hidden, white, styles, used < budget.left() ? budget.left() - used : 0,
                                   part_cut);
    cut = cut || part_cut;
  }
  if (!notes_text.empty()) {
    text += kFootnotesHeading;
    text += notes_text;
  }
  if (cut) budget.mark_cut();
  // The walk may have gone past its limit, so the text is brought down to the budget before it
  // moves into the page.
  budget.take(text);

  DocText result;
  result.pages.push_back(std::move(text));
  add_count_note(result.notes, hidden, "1 hidden piece of text in the document was left out",
                 "{} hidden pieces of text in the document were left out");
  add_count_note(result.notes, white, "1 piece of white text was kept. It may be hidden on a white page",
                 "{} pieces of white text were kept. It may be hidden on a white page");
  if (zip.has("word/comments.xml")) result.notes.emplace_back("The document has comments that were not read");
  // Asked after the last part is read, since unpacking any of them may have been cut short.
  if (zip.cut()) result.notes.emplace_back(kUnpackCutNote);
  budget.add_note(result.notes);
  return result;
}

}  // namespace noxel_core::office
