#include "documents/markdown_judge.hpp"

#include <algorithm>
#include <cstdint>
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

}  // namespace

Verdict judge(std::string_view markdown, const Limits& limits) {
  const std::uint64_t bytes = markdown.size();
  const std::uint64_t most_cells = bytes / std::max<std::size_t>(limits.bytes_per_cell, 1) + limits.cells_floor;
  const std::uint64_t most_steps = bytes * limits.steps_per_byte + limits.steps_floor;

  Brackets brackets;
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
    }
    previous_blank = blank;
    previous_cells = line_cells;
  }
  return {};
}

bool nodes_fit(std::size_t nodes, std::size_t bytes, const Limits& limits) {
  return static_cast<std::uint64_t>(nodes) <=
         static_cast<std::uint64_t>(bytes) * limits.nodes_per_byte + limits.nodes_floor;
}

}  // namespace noxel_core::markdown_judge
