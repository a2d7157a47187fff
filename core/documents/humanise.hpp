// Polish checks. A polishing step rewrites a finished Markdown text for style only: it may reword,
// but it keeps the figures, the outline, the slide structure and roughly the length of the draft.
// `problems` compares the draft with the polished text and names everything of that kind that
// changed; an empty list means the polished text may replace the draft. Plain text rules, pure
// functions, nothing here fails.
//
// Lines are split at line feeds (a carriage return before a line feed belongs to the break);
// lengths count Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::humanise {

// The problems of the polished text, each a lower-case clause without a final period, in the
// order: numbers, structure (slides and notes for a deck, headings of levels 1 to 3 otherwise),
// length. Callers join them with "; ".
std::vector<std::string> problems(std::string_view draft, std::string_view polished);

// The number tokens of a text, sorted by bytes without repeats. A token begins with an ASCII
// digit and goes on over digits, and over ".", "," or "%" when a digit or "%" follows: "1,200",
// "3.75", "12.5" (from "12.5% "), and "2024", "05", "01" from "2024-05-01".
std::vector<std::string> numbers(std::string_view text);

// The titles of the headings of exactly `level` (1 or more), in text order, repeats kept. Lines
// inside ``` code fences are never headings; closing '#' marks stay part of the title.
std::vector<std::string> headings(std::string_view text, std::size_t level);

// The number of speaker-notes blocks: lines that begin with "::: notes" once trimmed.
std::size_t notes_blocks(std::string_view text);

}  // namespace noxel_core::humanise
