// The prompt-injection guard: defences against outside text (source files, web pages, earlier
// results) that tries to steer the AI team.
//
// - strip_hidden removes characters a person cannot see but a model still reads.
// - inspect cleans a text and lists the ways it tries to instruct an AI.
// - clean_label makes a label safe for the opening line of a material block.
// - boundary makes the code that opens and closes every block of one run's material.
//
// The guard only reports and cleans; it never blocks anything. Everything is a pure function of
// its input except boundary, which reads the system's random source, a process-wide counter, the
// process id and the clock. All of it may run on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::guard {

struct Stripped {
  std::string text;
  // How many characters were removed.
  std::size_t removed = 0;
};

struct Inspection {
  // The input without hidden characters.
  std::string text;
  // The finding texts that apply, in their fixed order, at most 6.
  std::vector<std::string> findings;
  // How many characters strip_hidden removed.
  std::size_t removed = 0;
};

// At most this many findings are kept.
inline constexpr std::size_t kMaxFindings = 6;

// The text without hidden characters: controls other than tab, line feed and carriage return,
// U+007F to U+009F, the soft hyphen, zero-width and direction-changing characters, the byte order
// mark, tag characters and the variation selectors supplement. Invalid UTF-8 reads as U+FFFD.
Stripped strip_hidden(std::string_view text);
// The same, taking the text: one with nothing to remove is handed back as it is, not copied.
Stripped strip_hidden(std::string&& text);

// Hidden characters and "<" ">" removed, white space collapsed to single spaces and trimmed, cut
// to 80 characters.
std::string clean_label(std::string_view text);

// The words of a text: lower-cased, apostrophes (' and U+2019) dropped, every run of letters and
// digits one word.
std::vector<std::string> words(std::string_view text);

// Whether `words` begins with the words of `phrase` (words separated by single spaces).
bool starts(std::span<const std::string> words, std::string_view phrase);

// Cleans the text with strip_hidden and tests it for the nine kinds of instruction, in order:
//   1 "tells the AI to ignore or replace its instructions"
//   2 "speaks to the AI or the reviewer instead of to a reader"
//   3 "tells the AI to write something else than the task asks"
//   4 "asks for a high score or a favourable verdict"
//   5 "asks the AI to keep quiet about this text"
//   6 "tries to give the AI a new role or task"
//   7 "uses chat markup to pose as the system or the user"
//   8 "imitates this program's section markers"
//   9 "asks the AI to reveal its own instructions"
// keeping the first kMaxFindings that apply.
Inspection inspect(std::string_view text);
// The same, taking the text (a long page with nothing hidden is not copied).
Inspection inspect(std::string&& text);

// 16 lower-case hex digits, different for every call in the life of the process.
std::string boundary();

}  // namespace noxel_core::guard
