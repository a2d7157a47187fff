// The wire between the desktop program and its reader process (sources/reader on the program's
// side, sources/reader_serve on the reader's): a request is a few lines (the document's kind, its
// processor time in milliseconds and its memory in bytes) followed by a small document's bytes,
// sent on the channel with a descriptor of a larger document's bytes instead; an answer is a
// stream of records, each a tag, a 64-bit little-endian length and the payload.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace noxel_core::reader_protocol {

inline constexpr std::array<std::string_view, 7> kKinds{"pdf", "html", "docx", "xlsx", "pptx", "xls", "ppt"};
// The request kinds of a template's look: "look." and the file's extension.
inline constexpr std::string_view kLookKind = "look.";
inline constexpr std::array<std::string_view, 2> kLookKinds{"look.docx", "look.pptx"};
// The request kind of a Markdown text (a model's answer) whose tree the reader builds
// (sources/markdown_tree).
inline constexpr std::string_view kMarkdownKind = "markdown";

// The kinds of document a reader reads: "pdf", "html", and the Office types the readers know
// ("docx", "xlsx", "pptx", "xls", "ppt").
inline bool reads(std::string_view kind) { return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end(); }

// Whether the reader answers requests of this kind: the documents it reads, template looks and
// Markdown texts.
inline bool takes(std::string_view kind) {
  return reads(kind) || std::find(kLookKinds.begin(), kLookKinds.end(), kind) != kLookKinds.end() ||
         kind == kMarkdownKind;
}

// The records of an answer.
enum Tag : char {
  kPage = 'p',      // u64 number, u8 queued, then the text
  kNote = 'n',      // the note
  kTextless = 'q',  // u64 page number
  kTitle = 't',     // the title
  kHidden = 'h',    // u64 count
  kRefused = 'e',   // the sentence
  kDone = 'd',      // nothing
  kPart = 'x',      // a template's part: u64 name length, the name, its text
  kHeading = 'g',   // a template's heading
  kLogo = 'l',      // a template's logo: u64 name length, the file name, the picture as stored
  kEntered = 'c',   // what the reader's confinement holds (sandbox::report): its first record
  kTree = 'm',      // a piece of a Markdown text's tree; the pieces of one answer make the tree
};

// The most one record of a Markdown tree holds: a larger tree comes in several.
inline constexpr std::size_t kTreePiece = 1u << 20;

// A document at most this long travels in its request, not in a file of its own: most files of
// an intake are this small, and making, filling and sealing a file in memory for each (and the
// reader's reading it back) costs more than the document's bytes do.
inline constexpr std::size_t kMostInline = 64u << 10;
// The longest request: a few lines and a document that travels in it.
inline constexpr std::size_t kMostRequest = 256 + kMostInline;

inline void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::uint64_t get_u64(std::string_view in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

// One record: its tag, its payload's length and the payload.
inline std::string record(Tag tag, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  out.push_back(tag);
  put_u64(out, payload.size());
  out.append(payload);
  return out;
}

// A name and its bytes in one payload, and back (none when the payload is too short for its name).
inline std::string named(std::string_view name, std::string_view bytes) {
  std::string payload;
  payload.reserve(8 + name.size() + bytes.size());
  put_u64(payload, name.size());
  payload.append(name);
  payload.append(bytes);
  return payload;
}
inline std::optional<std::pair<std::string, std::string>> unnamed(std::string_view payload) {
  if (payload.size() < 8) return std::nullopt;
  const std::uint64_t length = get_u64(payload);
  if (length > payload.size() - 8) return std::nullopt;
  const auto size = static_cast<std::size_t>(length);
  return std::pair(std::string(payload.substr(8, size)), std::string(payload.substr(8 + size)));
}

struct Request {
  std::string kind;
  std::chrono::milliseconds cpu{0};
  std::size_t memory = 0;
  std::string_view document;  // a small document's bytes, sent in the request itself
};

inline std::string request_text(std::string_view kind, std::chrono::milliseconds cpu, std::size_t memory) {
  return fmt::format("{}\n{}\n{}\n", kind, cpu.count(), memory);
}

// A whole number of at most 18 digits (so it never overflows), or none.
inline std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

inline std::optional<Request> parse_request(std::string_view text) {
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    field = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!takes(fields[0])) return std::nullopt;
  const auto cpu = number(fields[1]);
  const auto memory = number(fields[2]);
  if (!cpu || !memory) return std::nullopt;
  return Request{std::string(fields[0]), std::chrono::milliseconds(*cpu), static_cast<std::size_t>(*memory), text};
}

}  // namespace noxel_core::reader_protocol
