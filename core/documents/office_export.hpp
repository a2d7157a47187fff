// The client document model: the one bounded form in which every client-file writer (Word, PDF,
// deck, spreadsheet) reads a finished Markdown text, and the look those writers use.
//
// `parse` is the only producer of a Document. It takes the speaker notes out of the body, has the
// Markdown read by cmark-gfm (tables, strikethrough and task lists, nothing else) in the reader
// process (sources/markdown_tree) and turns the elements of the tree it answers into a flat list of
// blocks whose text is split into runs of uniform marks. The limits below bound the work of every
// writer that reads the result.
//
// `save` is the only way an Office file reaches the disk: always a new file, never over anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace noxel_core::office_export {

// ---- Limits and their sentences ----

inline constexpr std::size_t kMaxTextBytes = 1'000'000;  // title, subtitle and body together
inline constexpr std::size_t kMaxBlocks = 2'000;
inline constexpr std::size_t kMaxDepth = 16;             // open lists and block quotes together
inline constexpr std::size_t kMaxTableRows = 2'000;      // the header row counts
inline constexpr std::size_t kMaxTableColumns = 32;
inline constexpr std::size_t kMaxOfficeBytes = 33'554'432;  // 32 MiB, the largest file `save` writes

inline constexpr std::string_view kTextTooLong = "Office export exceeds the 1 MB text limit; split the document first";
inline constexpr std::string_view kTooComplex = "Office document is too complex; split it into smaller documents";
inline constexpr std::string_view kTooManyBlocks = "Office document has too many blocks";
inline constexpr std::string_view kTooManyColumns = "Office tables support at most 32 columns";
inline constexpr std::string_view kTooManyRows = "Office table has too many rows";
// Tables whose short rows would be padded to more cells than the text's length allows; formatted
// with the columns and the rows of the table that went over.
inline constexpr std::string_view kTooManyCells =
    "Office table of {} columns and {} rows pads more empty cells than Fernhive lays out; write out each row's "
    "cells or split the document";

// A text the reader process could not build a tree of within its share (formatted with what it
// needed more of: "processor time", "memory", "time", "processor time or memory"), or that ended the
// reader some other way, and the new one that read it once more (formatted with the signal); and a
// tree it answered that is not one it writes. Fernhive goes on running; nothing is made of the text.
inline constexpr std::string_view kTooMuchWorkFor =
    "Office document needs more {} than Fernhive gives one text; split it into smaller documents";
inline constexpr std::string_view kReaderStopped =
    "Office document could not be read: Fernhive's Markdown reader stopped on it (signal {}); split or simplify it";
inline constexpr std::string_view kBadTree = "Office document could not be read: the Markdown reader answered wrongly";

inline constexpr std::string_view kUnsafeLinkWarning = "An unsafe or relative link was left as plain text";
inline constexpr std::string_view kImageWarning =
    "Images remain text references; Office export does not read files or fetch media";

inline constexpr std::string_view kOutputTooLarge = "Office output exceeds 32 MB";
// A writer's output past what its document allows (`output_budget`).
inline constexpr std::string_view kOutputPastText =
    "Office output grows past what its text allows; split it into smaller documents";
// The PDF past the budget because its links hold many formatted pieces: Typst writes a link's address
// again for each of them, so making the text shorter does not help; changing the link does.
inline constexpr std::string_view kLinkPastText =
    "Office output grows past what its links allow: the PDF holds a link's address again for every formatted piece "
    "of its text; take the bold, italics or code out of the link's text, or shorten its address";
inline constexpr std::string_view kCannotCreate = "Cannot create Office file; the destination may already exist";
inline constexpr std::string_view kCannotFinish = "Could not finish writing Office file";

// ---- The model ----

// A link's target, held once and shared by every run inside the link and every style opened
// there: copying a run or a style copies this handle, never the address, so a link over many runs
// costs its address once. Empty for no link. Two links are equal when both are empty or their
// targets are the same text (the same held target answers at once).
class Link {
 public:
  Link() = default;
  Link(std::nullopt_t) {}
  Link(std::string target) : target_(std::make_shared<const std::string>(std::move(target))) {}
  Link(const char* target) : Link(std::string(target)) {}

  explicit operator bool() const { return target_ != nullptr; }
  const std::string& operator*() const { return *target_; }
  const std::string* operator->() const { return target_.get(); }
  // Whether both hold the very same target (not only the same text).
  bool shares(const Link& other) const { return target_ == other.target_; }

  bool operator==(const Link& other) const {
    if (target_ == other.target_) return true;
    return target_ && other.target_ && *target_ == *other.target_;
  }

 private:
  std::shared_ptr<const std::string> target_;
};

// One run of text with uniform marks. The text is cleaned and may hold line feeds (hard breaks,
// code). `link` is present only for a target that passed `safe_link`; the parse gives every run
// of one target the same held link.
struct Span {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool code = false;
  bool strike = false;
  Link link;

  bool operator==(const Span&) const = default;
};

using Cell = std::vector<Span>;
using Row = std::vector<Cell>;

// One block. `kind` is "paragraph", "heading", "code", "rule", "notes" or "table" (empty only
// while a block is being built). `marker` is "•" or "N." for the first block of a list item.
// `rows` is used by tables only; its first row is the header row. `level` is a heading's level
// (1 to 6); `indent` the number of lists and block quotes open where the block starts.
struct Block {
  std::string kind;
  std::string marker;
  std::vector<Span> runs;
  std::vector<Row> rows;
  std::uint32_t level = 0;
  std::uint32_t indent = 0;

  bool operator==(const Block&) const = default;
};

// The template look. Points for text size, millimetres for margins (top, right, bottom, left)
// and page (width, height), pixels for the logo; the logo is PNG bytes in standard base64.
struct Look {
  std::string font;
  std::string accent;  // RRGGBB, no "#"
  std::optional<std::string> heading_font;
  std::optional<float> body_pt;
  std::optional<std::array<std::uint32_t, 4>> margins_mm;
  std::optional<std::array<std::uint32_t, 2>> page_mm;
  std::optional<std::string> logo;
  std::optional<std::array<std::uint32_t, 2>> logo_px;

  // "Helvetica Neue", accent "3347E0", everything else absent.
  static Look defaults();

  bool operator==(const Look&) const = default;
};

struct Document {
  std::string title;
  std::string subtitle;
  std::vector<Block> blocks;        // at most kMaxBlocks
  std::vector<std::string> warnings;  // byte order, no duplicates
  Look look;                        // `parse` gives the default look; callers set the export's

  bool operator==(const Document&) const = default;
};

// ---- What one document may cost ----
//
// Everything built from a text stays a constant times the text's length, counted as it is built.
// The size of a document is the bytes of its texts (title, subtitle, kinds, markers, runs), each
// held link target once, and kPieceBytes for every block, run and cell. The parse counts that
// size (and kPieceBytes for every mark it opens) as it builds, and stops with kTooComplex past
// kBuildPerByte times the text's bytes plus kBuildFloor. Every writer counts the bytes it builds
// from a document (XML, Typst source, the deck's JSON and slides, cells) against the document's
// `output_budget`, and stops with kOutputPastText past it: a writer's output per byte of text
// or per piece stays well inside kOutputPerByte, whatever marks, links and cells the text holds.

inline constexpr std::size_t kPieceBytes = 64;
inline constexpr std::size_t kBuildPerByte = 80;
inline constexpr std::size_t kBuildFloor = 16u << 20;
inline constexpr std::size_t kOutputPerByte = 32;
inline constexpr std::size_t kOutputFloor = 4u << 20;

struct Document;

// The size of a document as described above. Linear in the document.
std::size_t size_of(const Document& document);
// The bytes any one writer may build from `document`: kOutputPerByte × size_of + kOutputFloor.
std::size_t output_budget(const Document& document);

// ---- Text ----

// The text with every control character other than tab, line feed and carriage return, and the
// non-characters U+FFFE and U+FFFF, replaced by U+FFFD (invalid UTF-8 too). DEL and the C1
// controls stay; nothing is trimmed.
std::string clean(std::string_view text);

// Whether a link target may be kept: it starts with "https://", "http://" or "mailto:" (exactly,
// case-sensitive) and holds no control character (below U+0020, or U+007F to U+009F).
bool safe_link(std::string_view target);

// Appends `text`, cleaned, in `style`'s marks and link (the style's own text is ignored): to the
// block's last run when that run carries the same marks and link, else as a new run (even empty).
void push_text(Block& block, const Span& style, std::string_view text);

// ---- Parsing ----

// The Document of a title, a subtitle and a Markdown body, or the sentence of the first limit
// it exceeds. Speaker notes are lines between "::: notes" and ":::" outside fenced code; each
// becomes a "notes" block where it stood. This is the only place the program has Markdown read by
// the library, and the body is judged first (markdown_judge.hpp): a table of more than 32 columns, a
// table line of more than 128 cells (kTooManyColumns), tables padded past the text's length
// (kTooManyCells), more than 16 blocks opened on one line, a bracket walk, reference copies or
// scans for raw HTML closers past the text's length, or more nodes built than the text's length
// allows (kTooComplex) are refused before the library or the writers do work that grows faster than
// the text. The library then runs in the reader process (a session of sources/reader, which reuses
// a waiting reader, and another one once when a reader dies of anything but the text's ceilings): a
// text that needs more than its share of processor time or memory there is refused with
// kTooMuchWorkFor, one that ends the reader otherwise, twice, with kReaderStopped, and this program
// goes on.
Result<Document> parse(std::string_view title, std::string_view subtitle, std::string_view body);

// The Document of a title, a subtitle and a Markdown body whose tree (sources/markdown_tree) is
// `tree`, as `parse` builds it from the reader's answer: the tree is checked whole first (kBadTree),
// and the body is not judged.
Result<Document> from_tree(std::string_view title, std::string_view subtitle, std::string_view body,
                           std::string_view tree);

// ---- JSON forms ----
//
// Keys in declared order (a Block's as kind, level, indent, marker, runs, rows); every Span and
// Block key always present (a missing link is null, a link the number of its target below). The Look writes font, accent, heading_font,
// body_pt, margins_mm and page_mm always (null when absent), logo and logo_px only when present;
// body_pt in the shortest form that reads back as the same 32-bit value ("11.0", "10.5").

// A span's "link" is the number of its target in the document's "links" array (null for none),
// so a target shared by many runs is written once: `JsonLinks` numbers the targets in the order
// runs first carry them, each held target once.
class JsonLinks {
 public:
  std::size_t number(const Link& link);
  const std::vector<Link>& targets() const { return targets_; }

 private:
  std::vector<Link> targets_;
  std::unordered_map<const std::string*, std::size_t> numbers_;
};

void write_span(std::string& out, const Span& span, JsonLinks& links);
void write_block(std::string& out, const Block& block, JsonLinks& links);
// Compact: the form handed to the deck layout script. Keys title, subtitle, blocks, links (the
// targets as strings), warnings and look.
std::string document_json(const Document& document);
// The look's record, its keys in their order: what the writers below put out.
nlohmann::ordered_json look_ordered(const Look& look);
// Compact, as in a document and in the client-files fingerprint.
std::string look_json(const Look& look);
// Two-space indent, as stored in look.json.
std::string look_json_pretty(const Look& look);
// The same keys and presence rules as a value tree (for the window's state view).
nlohmann::json look_value(const Look& look);

// Reads a look stored as JSON: an object with the required "font" and "accent" and six optional
// keys (unknown keys skipped, a known key given twice refused), or an array of the values in
// field order with at least the first two. Values are taken as they stand.
Result<Look> read_look(const nlohmann::json& value);
// The same from JSON text, refusing a known key given twice ("duplicate field `font` ...").
Result<Look> read_look_text(std::string_view text);

// ---- Saving ----

// Writes `bytes` to `path` as a new file only: at most kMaxOfficeBytes (else kOutputTooLarge and
// nothing touched); created exclusively with permission bits 0600 and never through a symbolic
// link at the last component (else kCannotCreate); written whole and flushed to disk, or removed
// again (kCannotFinish).
Result<void> save(std::string_view bytes, const std::filesystem::path& path);

}  // namespace noxel_core::office_export
