// PDF files through the Typst program, which ships in the application's `binaries` folder.
//
// `markdown_to_typst` turns Markdown text line by line into plain Typst markup (headings, flat
// list items, code blocks, paragraphs), escaping every line with `inline_text` so that no text is
// ever read as markup: no "//" or "/*" can start a comment, no "*" or "_" can open emphasis, and
// no character at which Typst ends a line (a carriage return, a vertical tab, a form feed, U+0085,
// U+2028, U+2029) can let the text after it start a heading or a list item.
//
// `render` writes a source into a work folder and runs Typst there with an emptied environment
// under a time limit, its standard error read while it runs. Typst writes its PDF inside the work
// folder; only a file that starts with "%PDF" is then moved to the output path, and only as a new
// file, so a failed rendering never leaves anything at the output path and never touches a file
// that was there before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::typst {

namespace fs = std::filesystem;

// How long one rendering may take before Typst is killed.
inline constexpr std::chrono::milliseconds kTimeLimit{60'000};
// The memory one rendering may hold (the data Typst allocates): kDataFloor and kDataPerByte for
// every byte of its source. An ordinary source needs well under half of it; what Typst would
// multiply past it ends there rather than take the machine's memory.
inline constexpr std::uint64_t kDataFloor = 256u << 20;
inline constexpr std::uint64_t kDataPerByte = 256;
// The most memory a rendering of a source of `bytes` may hold.
inline constexpr std::uint64_t most_data(std::size_t bytes) { return kDataFloor + kDataPerByte * bytes; }

inline constexpr std::string_view kNotAPdf = "typst's output is not a PDF";
inline constexpr std::string_view kNoMessage = "no message";
inline constexpr std::string_view kPastMemory =
    "typst needs more memory than Fernhive gives the PDF of a text this long; split it into smaller documents";
inline constexpr std::string_view kPastSize =
    "typst's PDF grows past 32 MB, the largest client file Fernhive writes; split it into smaller documents";

// The names inside the work folder: the source and the PDF Typst writes before it is moved out.
inline constexpr std::string_view kSourceName = "doc.typ";
inline constexpr std::string_view kOutputName = "doc.pdf";

// One line of text escaped for Typst markup: every "**", "__" and backtick removed, a backslash
// put before each of # $ * < > @ [ \ ] _ ` ~ /, and one more in front of the first character
// after any leading white space when it is "-", "=" or "+", or in front of the dot when that
// character starts digits and a dot (so the line is no list item, numbered item or heading, also
// once removed markers bare blanks or a number such as "1."). Each character at which Typst would
// end the line (line feed, carriage return or both, vertical tab, form feed, U+0085, U+2028,
// U+2029) becomes a line break ("\ "), so the text after it stays text on the same line.
std::string inline_text(std::string_view line);

// The most lines one raw block of `markdown_to_typst` holds; a longer fenced block is set as
// several, one right below the other.
inline constexpr std::size_t kRawPieceLines = 100;

// Markdown as plain Typst markup, line by line: fenced code as raw blocks, "#" headings (1 to 6)
// as "=" headings, "-" and "*" items as "-" items, numbered items as "+" items, blank lines kept,
// everything else escaped text. Lines end at a line feed, a carriage return or both, as in
// Markdown. Nested lists come out flat; emphasis and links are not converted.
std::string markdown_to_typst(std::string_view markdown);

// Writes `source` to doc.typ in `work` (made with its parents) and runs `program` as
// "compile --root {work} {work}/doc.typ {work}/doc.pdf" in `work`, with only PATH=/usr/bin:/bin
// and TMPDIR={work} in its environment. When it succeeds and its file starts with "%PDF", that
// file becomes `output`, created new with mode 0600 (it lies in the app data folder, whose files
// are the person's alone). Failures, exactly one of: "cannot create {output}: {system error}" for
// any failure of the file system (in the work folder too, which only stands for the output, or
// something at `output` already), "cannot start typst: {}",
// "typst took longer than {} seconds" (the limit), kPastMemory (Typst ran out of the memory
// `most_data` gives its source), kPastSize (its PDF grew past the largest client file),
// "typst failed: {}" (the first line of its standard error, or "no message"), "typst wrote no
// file: {}", "typst's output is not a PDF".
// The work folder and doc.typ stay; a Typst still running at the limit is killed with its group.
Result<void> render(const fs::path& program, std::string_view source, const fs::path& work, const fs::path& output,
                    std::chrono::milliseconds limit = kTimeLimit);

// Where the Typst program is looked for, in order: "typst" in the application's `binaries` folder
// (when given and the file is there), /opt/homebrew/bin/typst, /usr/local/bin/typst and
// ~/.cargo/bin/typst. The first one that answers "--version" is the one to use.
std::vector<fs::path> candidate_paths(const fs::path& home, const std::optional<fs::path>& binaries);

}  // namespace noxel_core::typst
