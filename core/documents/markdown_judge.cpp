#include "documents/markdown_judge.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace noxel_core::markdown_judge {

namespace {

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The line without the block-quote markers and indentation in front of it: what a table's
// delimiter row or a blank line is judged on.
std::string_view without_containers(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (space_or_tab(line[i]) || line[i] == '>')) ++i;
  return line.substr(i);
}

// Whether the library could read `s` (containers taken off) as a table's delimiter row: only
// "|", "-", ":" and white space, with at least one "-".
bool delimiter_like(std::string_view s) {
  bool dash = false;
  for (char c : s) {
    if (c == '-')
      dash = true;
    else if (c != '|' && c != ':' && c != ' ' && c != '\t' && c != '\v' && c != '\f')
      return false;
  }
  return dash;
}

// The columns a delimiter row declares: its "|"-separated parts that hold a "-".
std::size_t delimiter_columns(std::string_view s) {
  std::size_t columns = 0;
  bool dash = false;
  for (char c : s) {
    if (c == '|') {
      columns += dash ? 1 : 0;
      dash = false;
    } else if (c == '-') {
      dash = true;
    }
  }
  return columns + (dash ? 1 : 0);
}

// How many block quotes and list items `line` opens before its text: ">" markers, and bullets
// ("-", "+", "*") or numbers of up to nine digits ending in "." or ")" followed by white space. A
// marker followed by five columns of white space starts indented code, and a run of three or more
// "-" or "*" with only white space after it is a thematic break: both end the count. Stops early
// once past `most`.
std::size_t opened_blocks(std::string_view line, std::size_t most) {
  const std::size_t n = line.size();
  std::size_t depth = 0;
  std::size_t i = 0;
  // For the thematic break test, filled in at the first "-" or "*" marker: the last position of a
  // character other than that mark and white space, and how many of the mark the line holds.
  bool known = false;
  std::size_t last_other_dash = 0, last_other_star = 0;  // one past, 0 when none
  std::size_t dashes = 0, stars = 0, dashes_passed = 0, stars_passed = 0;
  auto learn = [&] {
    known = true;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = line[k];
      if (c == '-') ++dashes;
      if (c == '*') ++stars;
      if (c != '-' && !space_or_tab(c)) last_other_dash = k + 1;
      if (c != '*' && !space_or_tab(c)) last_other_star = k + 1;
    }
  };
  while (i < n) {
    std::size_t width = 0;
    while (i < n && space_or_tab(line[i])) width += line[i++] == '\t' ? 4 : 1;
    if (i == n || (depth > 0 && width >= 5)) break;
    const char c = line[i];
    const bool spaced = i + 1 == n || space_or_tab(line[i + 1]);
    if (c == '>') {
      ++i;
    } else if ((c == '-' || c == '+' || c == '*') && spaced) {
      if (c != '+') {
        if (!known) learn();
        const bool dash = c == '-';
        const std::size_t last_other = dash ? last_other_dash : last_other_star;
        const std::size_t left = dash ? dashes - dashes_passed : stars - stars_passed;
        if (last_other <= i && left >= 3) break;
        (dash ? dashes_passed : stars_passed) += 1;
      }
      ++i;
    } else if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < n && j - i < 9 && line[j] >= '0' && line[j] <= '9') ++j;
      if (j == n || (line[j] != '.' && line[j] != ')') || !(j + 1 == n || space_or_tab(line[j + 1]))) break;
      i = j + 1;
    } else {
      break;
    }
    if (++depth > most) break;
  }
  return depth;
}

// The library's stack of open "[" and "![" within one paragraph, followed from above: how often a
// closing "]" can make it walk over unclosed image openers. A "]" pops the top opener only where
// the library surely sees both: nothing that could start code, raw HTML, an autolink, an escape or
// a link destination ("`", "<", "\", "](") stands between them. Elsewhere the opener stays, so the
// stack here always holds the library's and the count of steps is never below its own.
class Brackets {
 public:
  void reset() {
    stack_.clear();
    images_ = 0;
  }

  // Follows one line of a paragraph; false once the steps pass `most`.
  bool line(std::string_view s, std::uint64_t most) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '[') {
        const bool image = i > 0 && s[i - 1] == '!';
        stack_.push_back({image, ++clock_});
        images_ += image ? 1 : 0;
      } else if (c == ']') {
        steps_ += images_;
        if (steps_ > most) return false;
        if (!stack_.empty() && stack_.back().since > last_hiding_) {
          images_ -= stack_.back().image ? 1 : 0;
          stack_.pop_back();
        }
        if (i + 1 < s.size() && s[i + 1] == '(') last_hiding_ = ++clock_;
      } else if (c == '`' || c == '<' || c == '\\') {
        last_hiding_ = ++clock_;
      }
    }
    return true;
  }

 private:
  struct Opener {
    bool image;
    std::uint64_t since;
  };
  std::vector<Opener> stack_;
  std::uint64_t images_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t last_hiding_ = 0;
};

// The library's scans from inline HTML openers for their closers within one paragraph, followed
// from above: an opener makes it scan forward to the closer of its kind ("?>" after "<?", "]]>"
// after "<![CDATA[", ">" after "<!" and a letter, "-->" after "<!--"), or to the end of the
// paragraph when none comes. Every opener counts, even one the library never scans (in code, or
// inside raw HTML an opener before it closed), and a paragraph ends only at a blank line, so the
// count is never below the library's.
class Openers {
 public:
  // Follows one line of a paragraph, which starts at `at` in the text; false once the steps pass
  // `most`.
  bool line(std::string_view s, std::uint64_t at, std::uint64_t most) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '<' && i + 1 < s.size()) {
        const std::string_view rest = s.substr(i);
        if (rest[1] == '?')
          stage(kInstruction, at + i, 2, 2);
        else if (rest.starts_with("<![CDATA["))
          stage(kCdata, at + i, 9, 3);
        else if (rest.starts_with("<!--"))
          stage(kComment, at + i, 4, 3);
        else if (rest.size() > 2 && rest[1] == '!' && ascii_letter(rest[2]))
          stage(kDeclaration, at + i, 3, 1);
      } else if (c == '>') {
        const std::uint64_t p = at + i;
        activate(p);
        close(kDeclaration, p);
        if (i >= 1 && s[i - 1] == '?') close(kInstruction, p);
        if (i >= 2 && s[i - 1] == ']' && s[i - 2] == ']') close(kCdata, p);
        if (i >= 2 && s[i - 1] == '-' && s[i - 2] == '-') close(kComment, p);
        if (steps_ > most) return false;
      }
    }
    return true;
  }

  // The paragraph ends at `at`: every opener still open was scanned to there, those still
  // waiting too.
  bool end(std::uint64_t at, std::uint64_t most) {
    for (const Staged& s : staged_) steps_ += at - s.at;
    staged_.clear();
    for (std::size_t kind = 0; kind < kKinds; ++kind) close(static_cast<Kind>(kind), at);
    return steps_ <= most;
  }

 private:
  enum Kind : std::size_t { kInstruction, kCdata, kDeclaration, kComment, kKinds };
  static bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  // An opener waits until a closer that does not overlap its own bytes could end: "<?>" holds no
  // closer of its own. Openers are at least two bytes apart and wait at most eleven, so few wait;
  // one that waits behind another a little longer is counted as open a little later, never less.
  void stage(Kind kind, std::uint64_t at, std::uint64_t opener, std::uint64_t closer) {
    activate(at);
    staged_.push_back({kind, at, at + opener + closer - 1});
  }
  void activate(std::uint64_t at) {
    while (!staged_.empty() && staged_.front().ready <= at) {
      const Staged s = staged_.front();
      staged_.pop_front();
      open_[s.kind].count += 1;
      open_[s.kind].sum += s.at;
    }
  }
  // The openers of `kind` open before `at` scanned to there.
  void close(Kind kind, std::uint64_t at) {
    Open& open = open_[kind];
    steps_ += open.count * at - open.sum;
    open = {};
  }

  struct Open {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;  // of their positions
  };
  struct Staged {
    Kind kind;
    std::uint64_t at;
    std::uint64_t ready;  // where the first closer that does not overlap it may end
  };
  std::array<Open, kKinds> open_{};
  std::deque<Staged> staged_;
  std::uint64_t steps_ = 0;
};

// The first position at or after a given one where `find` finds something (the text's length when
// nothing), asked with positions that never go back: a place found is kept until it is passed, so
// each stretch of the text is searched once.
class Ahead {
 public:
  using Find = std::function<std::size_t(std::size_t from)>;
  Ahead(std::size_t size, Find find) : size_(size), find_(std::move(find)) {}
  std::size_t operator()(std::size_t from) {
    if (!known_ || found_ < from) {
      found_ = std::min(find_(from), size_);
      known_ = true;
    }
    return found_;
  }

 private:
  std::size_t size_;
  Find find_;
  std::size_t found_ = 0;
  bool known_ = false;
};

bool line_end_char(char c) { return c == '\n' || c == '\r'; }

std::size_t crlf_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = s.find("\r\n"); at != std::string_view::npos; at = s.find("\r\n", at + 2)) ++count;
  return count;
}

// What reference definitions may copy into the links that use them, from above: every "]" may close
// a link that uses one, and each use is counted with the longest a definition may be, twice over
// (an entity may decode to a little more than its own bytes). A definition holds at most what
// follows its "]:": its destination, on that line or the next, and its title, which opens after
// white space (and at most one line end) behind the destination and goes on to the first closer of
// its kind that no backslash escapes, never past a blank line. A destination in "<>" may hold white
// space: after one, any title opener up to the end of the second line after the "]:" is counted.
// Linear: every position is passed by a fixed number of cursors that only move forward.
struct Copies {
  std::uint64_t bytes = 0;
  std::size_t where = 0;  // the "]:" of the longest definition
};
Copies reference_copies(std::string_view text) {
  const std::size_t n = text.size();
  if (text.find("]:") == std::string_view::npos) return {};
  const auto uses = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), ']'));

  auto first_where = [&text, n](auto holds) {
    return [&text, n, holds](std::size_t from) {
      for (std::size_t i = from; i < n; ++i)
        if (holds(text[i])) return i;
      return n;
    };
  };
  auto next_line = [&](std::size_t end) {
    if (end >= n) return n;
    return end + (text[end] == '\r' && end + 1 < n && text[end + 1] == '\n' ? 2 : 1);
  };
  const auto line_end = first_where([](char c) { return line_end_char(c); });
  const auto not_blank = first_where([](char c) { return c != ' ' && c != '\t'; });
  // On a line after a line end: the containers' markers and indentation are passed over too.
  const auto not_indent = first_where([](char c) { return c != ' ' && c != '\t' && c != '>'; });
  const auto space_or_control = first_where([](char c) { return static_cast<unsigned char>(c) <= ' '; });
  // The first closer of a title's kind at or after a position, that no backslash escapes.
  auto closer = [&text, n](char mark) {
    return [&text, n, mark](std::size_t from) {
      for (std::size_t i = from; i < n; ++i) {
        if (text[i] != mark) continue;
        std::size_t slashes = 0;
        while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) return i;
      }
      return n;
    };
  };
  // The start of the first blank line (containers taken off) after the line of a position.
  Ahead blank(n, [&](std::size_t from) {
    std::size_t start = next_line(line_end(from));
    while (start < n) {
      const std::size_t end = line_end(start);
      if (without_containers(text.substr(start, end - start)).empty()) return start;
      start = next_line(end);
    }
    return n;
  });
  constexpr std::array<char, 3> kOpens{'"', '\'', '('};
  // Each cursor is asked by one stream of positions that never goes back.
  std::array<Ahead, 3> title_end{Ahead(n, closer('"')), Ahead(n, closer('\'')), Ahead(n, closer(')'))};
  std::array<Ahead, 3> any_title_end{Ahead(n, closer('"')), Ahead(n, closer('\'')), Ahead(n, closer(')'))};
  Ahead dest_blank(n, not_blank), dest_indent(n, not_indent), dest_end(n, space_or_control);
  Ahead title_blank(n, not_blank), title_indent(n, not_indent);
  Ahead window_1(n, line_end), window_2(n, line_end), window_3(n, line_end);
  // White space and at most one line end from a position.
  auto past_space = [&](Ahead& same, Ahead& next, std::size_t from) {
    const std::size_t at = same(from);
    return at < n && line_end_char(text[at]) ? next(next_line(at)) : at;
  };
  // For a destination in "<>": the last title opener of each kind seen so far, and how far seen.
  std::array<std::size_t, 3> last_open{n, n, n};
  std::size_t seen = 0;

  Copies most;
  std::uint64_t longest = 0;
  for (std::size_t at = text.find("]:"); at != std::string_view::npos; at = text.find("]:", at + 1)) {
    const std::size_t blank_after = blank(at);
    const std::size_t dest = past_space(dest_blank, dest_indent, at + 2);
    std::size_t end = dest;
    if (dest < n && text[dest] == '<') {
      const std::size_t window = window_3(next_line(window_2(next_line(window_1(at)))));
      for (; seen < window; ++seen)
        for (std::size_t k = 0; k < kOpens.size(); ++k)
          if (text[seen] == kOpens[k]) last_open[k] = seen;
      end = window;
      for (std::size_t k = 0; k < kOpens.size(); ++k)
        if (last_open[k] != n && last_open[k] >= at)
          end = std::max(end, std::min(any_title_end[k](last_open[k] + 1) + 1, blank_after));
    } else if (dest < n && !line_end_char(text[dest])) {
      end = dest_end(dest);
      const std::size_t title = past_space(title_blank, title_indent, end);
      for (std::size_t k = 0; k < kOpens.size(); ++k)
        if (title < n && text[title] == kOpens[k])
          end = std::max(end, std::min(title_end[k](title + 1) + 1, blank_after));
    }
    end = std::min(end, n);
    if (end - at > longest) {
      longest = end - at;
      most.where = at;
    }
  }
  most.bytes = uses * 2 * longest;
  return most;
}

}  // namespace

Verdict judge(std::string_view markdown, const Limits& limits) {
  const std::uint64_t bytes = markdown.size();
  const std::uint64_t most_cells = bytes / std::max<std::size_t>(limits.bytes_per_cell, 1) + limits.cells_floor;
  const std::uint64_t most_steps = bytes * limits.steps_per_byte + limits.steps_floor;

  const std::uint64_t most_scans = bytes * limits.scans_per_byte + limits.scans_floor;

  Brackets brackets;
  Openers openers;
  std::uint64_t cells = 0;
  bool in_table = false;  // from a delimiter row to the next blank line: every line may be a row
  std::size_t table_columns = 0, table_rows = 0;
  bool previous_blank = true;
  std::size_t previous_cells = 0;  // the cells the line before splits into, were it a header row

  std::size_t number = 0;
  for (std::size_t start = 0; start < markdown.size();) {
    // A line ends at a line feed, a carriage return, or both together, as the library reads it.
    std::size_t end = markdown.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    const std::size_t line_start = start;
    start = end + (markdown.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    ++number;

    auto verdict = [&](Excess excess, std::size_t columns = 0, std::size_t rows = 0) {
      return Verdict{excess, number, columns, rows};
    };

    if (opened_blocks(line, limits.most_depth) > limits.most_depth) return verdict(Excess::depth);

    const std::string_view content = without_containers(line);
    const bool blank = content.empty();
    const std::size_t line_cells = static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) + 1;

    if (blank) {
      in_table = false;
      brackets.reset();
      if (!openers.end(line_start, most_scans)) return verdict(Excess::openers);
    } else {
      bool starts = false;
      if (!previous_blank && delimiter_like(content)) {
        // A table may start here, with the line before as its header, or go on with this as a row.
        // Within a table, the widest delimiter row so far stands for every row's padding.
        const std::size_t columns = delimiter_columns(content);
        if (columns > limits.most_columns) return verdict(Excess::columns, columns);
        if (previous_cells > limits.most_line_cells) return Verdict{Excess::columns, number - 1, previous_cells, 0};
        if (!in_table) {
          in_table = starts = true;
          table_columns = 0;
          table_rows = 1;
          cells += columns;
        }
        table_columns = std::max(table_columns, columns);
      }
      if (in_table) {
        // Every line of a table is split into cells, and every row is padded to the header's
        // columns; the delimiter row is counted as one more row, though it builds none.
        if (line_cells > limits.most_line_cells) return verdict(Excess::columns, line_cells);
        cells += table_columns;
        table_rows += starts ? 0 : 1;
        if (cells > most_cells) return verdict(Excess::cells, table_columns, table_rows);
      }
      if (!brackets.line(line, most_steps)) return verdict(Excess::brackets);
      if (!openers.line(line, line_start, most_scans)) return verdict(Excess::openers);
    }
    previous_blank = blank;
    previous_cells = line_cells;
  }
  if (!openers.end(markdown.size(), most_scans)) return Verdict{Excess::openers, number};

  const Copies copies = reference_copies(markdown);
  if (copies.bytes > bytes * limits.copies_per_byte + limits.copies_floor) {
    const std::string_view before = markdown.substr(0, copies.where);
    // Lines counted as above: a carriage return and a line feed together end one line.
    const auto ends = std::count(before.begin(), before.end(), '\n') + std::count(before.begin(), before.end(), '\r') -
                      static_cast<std::ptrdiff_t>(crlf_count(before));
    return Verdict{Excess::references, static_cast<std::size_t>(ends) + 1};
  }
  return {};
}

bool nodes_fit(std::size_t nodes, std::size_t bytes, const Limits& limits) {
  return static_cast<std::uint64_t>(nodes) <=
         static_cast<std::uint64_t>(bytes) * limits.nodes_per_byte + limits.nodes_floor;
}

}  // namespace noxel_core::markdown_judge
