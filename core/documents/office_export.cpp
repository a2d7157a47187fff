#include "documents/office_export.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "documents/markdown_judge.hpp"
#include "sources/markdown_tree.hpp"
#include "sources/reader.hpp"
#include "util/text.hpp"

namespace noxel_core::office_export {

// ---------------------------------------------------------------- text

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
        out += "\xEF\xBF\xBD";
      else
        out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = text::next_scalar(text, i);
    if (c == 0xFFFE || c == 0xFFFF || (c == 0xFFFD && i - start == 1))
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

bool safe_link(std::string_view target) {
  if (!target.starts_with("https://") && !target.starts_with("http://") && !target.starts_with("mailto:"))
    return false;
  for (std::size_t i = 0; i < target.size();) {
    unsigned char b = static_cast<unsigned char>(target[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t c = text::next_scalar(target, i);
    if (c >= 0x80 && c <= 0x9F) return false;
  }
  return true;
}

void push_text(Block& block, const Span& style, std::string_view text) {
  if (!block.runs.empty()) {
    Span& last = block.runs.back();
    if (last.bold == style.bold && last.italic == style.italic && last.code == style.code &&
        last.strike == style.strike && last.link == style.link) {
      last.text += clean(text);
      return;
    }
  }
  Span run;
  run.text = clean(text);
  run.bold = style.bold;
  run.italic = style.italic;
  run.code = style.code;
  run.strike = style.strike;
  run.link = style.link;
  block.runs.push_back(std::move(run));
}

// ---------------------------------------------------------------- size

namespace {

class DocumentSize {
 public:
  void runs(const std::vector<Span>& runs) {
    for (const Span& run : runs) {
      bytes_ += kPieceBytes + run.text.size();
      if (run.link && held_.insert(&*run.link).second) bytes_ += run.link->size();
    }
  }
  void add(std::size_t bytes) { bytes_ += bytes; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
  std::unordered_set<const std::string*> held_;
};

}  // namespace

std::size_t size_of(const Document& document) {
  DocumentSize size;
  size.add(document.title.size() + document.subtitle.size());
  for (const Block& block : document.blocks) {
    size.add(kPieceBytes + block.kind.size() + block.marker.size());
    size.runs(block.runs);
    for (const Row& row : block.rows) {
      for (const Cell& cell : row) {
        size.add(kPieceBytes);
        size.runs(cell);
      }
    }
  }
  return size.bytes();
}

std::size_t output_budget(const Document& document) { return kOutputPerByte * size_of(document) + kOutputFloor; }

// ---------------------------------------------------------------- parsing

namespace {

// Unicode white space trimmed from both ends, with the usual all-ASCII case answered without
// decoding the whole line.
std::string_view office_trim(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return text::trim(s);
  return s;
}

// A speaker note taken out of the body, and the byte offset where its "::: notes" line starts.
struct OfficeNote {
  std::size_t offset;
  std::string text;
};

// Takes the speaker notes out of `body` (which it blanks in place: every byte of a note's lines
// but line feeds and carriage returns becomes a space, so every offset stays) and gives them in
// order. Fenced code is passed over; one pass over the lines, plus a table of where the next
// closing line is, so that many unclosed openers cost no more than one.
std::vector<OfficeNote> take_office_notes(std::string& body) {
  std::vector<std::size_t> starts;  // line starts; each line keeps its line feed
  for (std::size_t i = 0; i < body.size();) {
    starts.push_back(i);
    std::size_t nl = body.find('\n', i);
    i = nl == std::string::npos ? body.size() : nl + 1;
  }
  const std::size_t lines = starts.size();
  auto line_text = [&](std::size_t k) {
    std::size_t end = k + 1 < lines ? starts[k + 1] : body.size();
    return std::string_view(body).substr(starts[k], end - starts[k]);
  };
  // next_close[k]: the first line at or after k whose trimmed text is ":::", or `lines`.
  std::vector<std::size_t> next_close(lines + 1, lines);
  for (std::size_t k = lines; k-- > 0;)
    next_close[k] = office_trim(line_text(k)) == ":::" ? k : next_close[k + 1];

  std::vector<OfficeNote> notes;
  enum class Fence { None, Backtick, Tilde } fence = Fence::None;
  for (std::size_t k = 0; k < lines; ++k) {
    std::string_view trimmed = office_trim(line_text(k));
    if (trimmed.starts_with("```")) {
      if (fence == Fence::None)
        fence = Fence::Backtick;
      else if (fence == Fence::Backtick)
        fence = Fence::None;
      continue;
    }
    if (trimmed.starts_with("~~~")) {
      if (fence == Fence::None)
        fence = Fence::Tilde;
      else if (fence == Fence::Tilde)
        fence = Fence::None;
      continue;
    }
    if (fence != Fence::None || trimmed != "::: notes" || k + 1 >= lines) continue;
    std::size_t close = next_close[k + 1];
    if (close == lines) continue;
    std::size_t inner_start = starts[k + 1];
    std::string joined = body.substr(inner_start, starts[close] - inner_start);
    notes.push_back({starts[k], clean(office_trim(joined))});
    std::size_t end = close + 1 < lines ? starts[close + 1] : body.size();
    for (std::size_t i = starts[k]; i < end; ++i)
      if (body[i] != '\n' && body[i] != '\r') body[i] = ' ';
    k = close;
    fence = Fence::None;
  }
  return notes;
}

// The parser's elements turned into blocks, one event at a time. What it builds is counted as it
// grows (the document's size, plus a piece for every mark opened) against a budget of the text's
// length; every run and style inside a link shares the one held target of that address.
class OfficeBuilder {
 public:
  OfficeBuilder(std::vector<OfficeNote> notes, std::size_t text_bytes)
      : notes_(std::move(notes)), budget_(kBuildPerByte * text_bytes + kBuildFloor) {}

  // Places every note that starts at or before `offset`; called before each event.
  void before(std::size_t offset) {
    while (next_note_ < notes_.size() && notes_[next_note_].offset <= offset) {
      close();
      place_note(notes_[next_note_++]);
    }
  }

  // The check after each event.
  Result<void> after() const {
    if (blocks_.size() > kMaxBlocks || lists_.size() + quotes_ > kMaxDepth || built_ > budget_)
      return fail(std::string(kTooComplex));
    return {};
  }

  std::size_t depth() const { return lists_.size() + quotes_; }

  void close() {
    if (current_.runs.empty()) return;
    add_block(std::move(current_));
    current_ = Block{};
  }

  void start_paragraph() {
    close();
    current_.kind = "paragraph";
    current_.indent = static_cast<std::uint32_t>(depth());
  }
  void start_heading(std::uint32_t level) {
    close();
    current_.kind = "heading";
    current_.level = level;
  }
  void start_quote() {
    close();
    ++quotes_;
  }
  void end_quote() {
    close();
    if (quotes_ > 0) --quotes_;
  }
  void start_code() {
    close();
    current_.kind = "code";
  }
  void start_list(std::optional<std::uint32_t> first) { lists_.push_back(first); }
  void end_list() {
    close();
    if (!lists_.empty()) lists_.pop_back();
  }
  void start_item() {
    close();
    if (lists_.empty() || !lists_.back()) {
      current_.marker = "\xE2\x80\xA2";
    } else {
      current_.marker = std::to_string(*lists_.back()) + ".";
      *lists_.back() += 1;
    }
    current_.kind = "paragraph";
    current_.indent = static_cast<std::uint32_t>(depth());
  }
  void start_table() {
    close();
    table_ = Block{};
    table_->kind = "table";
  }
  void end_table() {
    if (table_) {
      add_block(std::move(*table_));
      table_.reset();
    }
    current_ = Block{};
  }
  void start_row() { row_.clear(); }
  Result<void> end_row() {
    if (row_.size() > kMaxTableColumns) return fail(std::string(kTooManyColumns));
    if (table_) {
      bool full = table_->rows.size() >= kMaxTableRows;
      table_->rows.push_back(std::move(row_));
      row_.clear();
      if (full) return fail(std::string(kTooManyRows));
    }
    return {};
  }
  void start_cell() { current_ = Block{}; }
  void end_cell() {
    built_ += kPieceBytes;
    row_.push_back(std::move(current_.runs));
    current_.runs.clear();
  }
  void start_mark(bool Span::*mark) {
    open_style();
    style_.*mark = true;
  }
  void start_link(std::string_view target) {
    open_style();
    if (safe_link(target))
      style_.link = held_link(target);
    else
      unsafe_link_ = true;
  }
  void end_style() {
    if (styles_.empty()) {
      style_ = Span{};
    } else {
      style_ = std::move(styles_.back());
      styles_.pop_back();
    }
  }
  void start_image(std::string_view target) {
    std::string text = "[Image: ";
    text += target;
    text += " \xE2\x80\x94 ";
    push(style_, text);
    image_ = true;
  }
  void end_image() { push(style_, "]"); }
  void text(std::string_view text) {
    if (current_.kind.empty()) current_.kind = "paragraph";
    if (current_.kind != "code") return push(style_, text);
    Span style = style_;
    style.code = true;
    push(style, text);
  }
  void inline_code(std::string_view text) {
    Span style = style_;
    style.code = true;
    push(style, text);
  }
  void plain(std::string_view text) { push(style_, text); }
  void rule() {
    close();
    Block block;
    block.kind = "rule";
    add_block(std::move(block));
  }

  Result<Document> finish(std::string title, std::string subtitle) {
    close();
    while (next_note_ < notes_.size()) place_note(notes_[next_note_++]);
    if (blocks_.size() > kMaxBlocks) return fail(std::string(kTooManyBlocks));
    built_ += title.size() + subtitle.size();
    if (built_ > budget_) return fail(std::string(kTooComplex));
    // In byte order, each once.
    std::vector<std::string> warnings;
    if (unsafe_link_) warnings.emplace_back(kUnsafeLinkWarning);
    if (image_) warnings.emplace_back(kImageWarning);
    std::sort(warnings.begin(), warnings.end());
    Document doc;
    doc.title = std::move(title);
    doc.subtitle = std::move(subtitle);
    doc.blocks = std::move(blocks_);
    doc.warnings = std::move(warnings);
    doc.look = Look::defaults();
    return doc;
  }

 private:
  // Appends text to the current block, counting what it adds.
  void push(const Span& style, std::string_view text) {
    const std::size_t runs = current_.runs.size();
    const std::size_t had = runs > 0 ? current_.runs.back().text.size() : 0;
    push_text(current_, style, text);
    if (current_.runs.size() != runs)
      built_ += kPieceBytes + current_.runs.back().text.size();
    else
      built_ += current_.runs.back().text.size() - had;
  }

  void add_block(Block block) {
    built_ += kPieceBytes + block.kind.size() + block.marker.size();
    blocks_.push_back(std::move(block));
  }

  // The style stack holds handles, never addresses: a mark opened many times inside a link costs
  // a piece each, not the address each.
  void open_style() {
    built_ += kPieceBytes;
    styles_.push_back(style_);
  }

  // The one held target of an address: the first link to it holds it, every later one shares it.
  Link held_link(std::string_view target) {
    auto found = links_.find(target);
    if (found != links_.end()) return found->second;
    Link link{std::string(target)};
    built_ += link->size();
    links_.emplace(std::string_view(*link), link);
    return link;
  }

  void place_note(OfficeNote& note) {
    Block block;
    block.kind = "notes";
    Span run;
    run.text = std::move(note.text);
    built_ += kPieceBytes + run.text.size();
    block.runs.push_back(std::move(run));
    add_block(std::move(block));
  }

  std::vector<OfficeNote> notes_;
  std::size_t next_note_ = 0;
  Block current_;
  std::vector<Block> blocks_;
  Span style_;
  std::vector<Span> styles_;
  std::vector<std::optional<std::uint32_t>> lists_;  // next number; none for an unordered list
  std::size_t quotes_ = 0;
  std::optional<Block> table_;
  Row row_;
  std::unordered_map<std::string_view, Link> links_;  // keys view the held targets
  bool unsafe_link_ = false;
  bool image_ = false;
  std::size_t built_ = 0;
  std::size_t budget_;
};

// Where each line of the text starts, with the line endings the Markdown parser counts (line
// feed, carriage return, or both together), so that a node's line and column give its offset.
class OfficeLines {
 public:
  explicit OfficeLines(std::string_view text) : size_(text.size()) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (text[i] == '\n' || text[i] == '\r') starts_.push_back(i + 1);
    }
  }
  // The offset of 1-based `line` and `column`, kept inside the text.
  std::size_t offset(int line, int column) const {
    if (line < 1) return 0;
    auto index = static_cast<std::size_t>(line - 1);
    if (index >= starts_.size()) return size_;
    std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : size_;
    std::size_t at = starts_[index] + static_cast<std::size_t>(std::max(column, 1) - 1);
    return std::min(at, end);
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t size_;
};

// Feeds a code or HTML block's text line by line, each at the offset of its own line, so that a
// note blanked out inside an indented code block or an HTML block lands where it stood.
template <typename Before, typename Text>
void feed_office_lines(std::string_view literal, std::size_t first_line, const OfficeLines& lines, Before&& before,
                       Text&& text) {
  std::size_t line = first_line;
  for (std::size_t i = 0; i < literal.size(); ++line) {
    std::size_t nl = literal.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? literal.size() : nl + 1;
    before(lines.offset(static_cast<int>(line), 1));
    text(literal.substr(i, end - i));
    i = end;
  }
}

// The sentence for what the judge found before the parse.
std::string refusal(const markdown_judge::Verdict& verdict) {
  switch (verdict.excess) {
    case markdown_judge::Excess::columns:
      return std::string(kTooManyColumns);
    case markdown_judge::Excess::cells:
      return fmt::format(fmt::runtime(kTooManyCells), verdict.columns, verdict.rows);
    case markdown_judge::Excess::none:
    case markdown_judge::Excess::depth:
    case markdown_judge::Excess::brackets:
    case markdown_judge::Excess::references:
    case markdown_judge::Excess::openers:
      break;
  }
  return std::string(kTooComplex);
}

// The sentence for a text the reader did not build a tree of.
std::string refusal(const reader::Refusal& refused) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, reader::Refusal::TooMuchWork>)
          return fmt::format(fmt::runtime(kTooMuchWorkFor), reader::needed(kind.ceiling));
        else if constexpr (std::is_same_v<K, reader::Refusal::Crashed>)
          return fmt::format(fmt::runtime(kReaderStopped), kind.signal);
        else if constexpr (std::is_same_v<K, reader::Refusal::Failed>)
          return kind.sentence;
        else
          // The reader refused the tree: larger than the text's length allows.
          return std::string(kTooComplex);
      },
      refused.kind);
}

// The Document of a tree the reader sent, built by `build` (which holds the text's notes).
Result<Document> document_of_tree(OfficeBuilder build, const OfficeLines& lines, std::string_view tree_bytes,
                                std::size_t text_bytes, std::string_view title, std::string_view subtitle) {
  // What the reader sent is checked whole before anything is built from it; then the second guard:
  // the nodes the library built, against the text's length.
  auto tree = markdown_tree::read(tree_bytes, text_bytes);
  if (!tree) return fail(tree.error() == markdown_tree::kTooLarge ? std::string(kTooComplex) : std::string(kBadTree));
  if (!markdown_judge::nodes_fit(tree->nodes, text_bytes)) return fail(std::string(kTooComplex));
  using markdown_tree::Kind;
  markdown_tree::Cursor cursor(*tree);

  // Inline elements carry the offset of the block they sit in: a note is blank lines to the
  // parser, so it never falls inside a paragraph, a heading or a table cell.
  std::size_t inline_offset = 0;
  bool task_box_pending = false;
  bool task_checked = false;

  markdown_tree::Step node;
  while (cursor.next(node)) {
    const bool enter = node.enter;
    const bool is_block = markdown_tree::is_block(node.kind);
    const std::size_t offset =
        is_block ? lines.offset(static_cast<int>(node.line), static_cast<int>(node.column)) : inline_offset;
    build.before(offset);

    switch (node.kind) {
      case Kind::paragraph:
        if (enter) {
          inline_offset = offset;
          build.start_paragraph();
          if (task_box_pending) {
            task_box_pending = false;
            TRY_VOID(build.after());
            build.plain(task_checked ? "[x] " : "[ ] ");
          }
        } else {
          build.close();
        }
        break;
      case Kind::heading:
        if (enter) {
          inline_offset = offset;
          build.start_heading(node.level);
        } else {
          build.close();
        }
        break;
      case Kind::block_quote:
        if (enter)
          build.start_quote();
        else
          build.end_quote();
        break;
      case Kind::list:
        if (enter) {
          std::optional<std::uint32_t> first;
          if (node.ordered) first = node.start;
          build.start_list(first);
        } else {
          build.end_list();
        }
        break;
      case Kind::item:
        if (enter) {
          build.start_item();
          task_box_pending = node.task != markdown_tree::Task::none;
          task_checked = node.task == markdown_tree::Task::done;
        } else {
          task_box_pending = false;
          build.close();
        }
        break;
      case Kind::code_block:
      case Kind::html_block: {
        // Leaf blocks: the start, their text line by line, then the end.
        if (node.kind == Kind::code_block)
          build.start_code();
        else
          build.start_paragraph();
        TRY_VOID(build.after());
        std::size_t first_line = std::max<std::size_t>(node.line, 1);
        if (node.fenced) ++first_line;
        feed_office_lines(
            node.text, first_line, lines, [&](std::size_t at) { build.before(at); },
            [&](std::string_view line) { build.text(line); });
        build.before(offset);
        build.close();
        break;
      }
      case Kind::thematic_break:
        build.rule();
        break;
      case Kind::text:
      case Kind::html_inline:
        build.text(node.text);
        break;
      case Kind::code:
        build.inline_code(node.text);
        break;
      case Kind::softbreak:
        build.plain(" ");
        break;
      case Kind::linebreak:
        build.plain("\n");
        break;
      case Kind::emph:
        if (enter)
          build.start_mark(&Span::italic);
        else
          build.end_style();
        break;
      case Kind::strong:
        if (enter)
          build.start_mark(&Span::bold);
        else
          build.end_style();
        break;
      case Kind::link:
        if (enter)
          build.start_link(node.text);
        else
          build.end_style();
        break;
      case Kind::image:
        if (enter)
          build.start_image(node.text);
        else
          build.end_image();
        break;
      case Kind::table:
        if (enter)
          build.start_table();
        else
          build.end_table();
        break;
      case Kind::table_row:
        if (enter)
          build.start_row();
        else
          TRY_VOID(build.end_row());
        break;
      case Kind::table_cell:
        if (enter) {
          inline_offset = offset;
          build.start_cell();
        } else {
          build.end_cell();
        }
        break;
      case Kind::strikethrough:
        if (enter)
          build.start_mark(&Span::strike);
        else
          build.end_style();
        break;
      case Kind::other_block:
      case Kind::other_inline:
        break;
    }
    TRY_VOID(build.after());
  }

  return build.finish(clean(title), clean(subtitle));
}

// The Document of a title, a subtitle and a body whose notes are taken out, and whose tree
// `tree_of` gives from the body as the library reads it (the notes blanked out).
template <typename TreeOf>
Result<Document> office_document(std::string_view title, std::string_view subtitle, std::string_view body,
                                 TreeOf&& tree_of) {
  if (title.size() + subtitle.size() + body.size() > kMaxTextBytes) return fail(std::string(kTextTooLong));
  std::string blanked(body);
  OfficeBuilder build(take_office_notes(blanked), title.size() + subtitle.size() + body.size());
  const std::string tree = TRY(tree_of(std::string_view(blanked)));
  const OfficeLines lines(blanked);
  return document_of_tree(std::move(build), lines, tree, blanked.size(), title, subtitle);
}

}  // namespace

Result<Document> parse(std::string_view title, std::string_view subtitle, std::string_view body) {
  return office_document(title, subtitle, body, [](std::string_view blanked) -> Result<std::string> {
    // What the library would build is judged before it is handed the text: some of its work grows
    // with the square of what the text asks for.
    if (const markdown_judge::Verdict verdict = markdown_judge::judge(blanked); !verdict.fits())
      return fail(refusal(verdict));
    // The library builds the tree in the reader process, under its ceilings of processor time and
    // memory: what no judge foresaw costs a refusal of this text, never this program.
    reader::Session session;
    auto built = reader::read_markdown(session, blanked);
    if (!built) return fail(refusal(built.error()));
    return std::move(*built);
  });
}

Result<Document> from_tree(std::string_view title, std::string_view subtitle, std::string_view body,
                           std::string_view tree) {
  return office_document(title, subtitle, body, [&](std::string_view) -> Result<std::string> { return std::string(tree); });
}

}  // namespace noxel_core::office_export
