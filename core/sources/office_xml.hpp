// The XML tokenizer of the Office readers, and the relationship lists that tie an Office file's
// parts together.
//
// The tokenizer is forgiving and bounded: it never fails, malformed markup degrades into text, and
// it is one left-to-right pass. Tag and attribute names are ASCII-lower-cased ("w:pStyle" reads as
// "w:pstyle"); attribute values stay exactly as written (references in them are not decoded); text
// between tags is decoded. Comments, processing instructions and declarations give no tokens;
// CDATA content is text taken as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace noxel_core::office {

struct Tok {
  enum class Kind : std::uint8_t { Open, Close, Text };

  // The attributes an Open tag keeps, the first ones in document order. No element of the formats
  // has nearly so many; a tag of more is read to its end without keeping the rest.
  static constexpr std::size_t kMaxAttributes = 256;

  Kind kind = Kind::Text;
  // Open and Close: the lower-cased tag name.
  std::string name;
  // Open: in document order (at most kMaxAttributes), names lower-cased, values as written.
  std::vector<std::pair<std::string, std::string>> attributes;
  // Open: the tag ended with "/>".
  bool self_closing = false;
  // Text: the decoded text.
  std::string text;

  bool is_open(std::string_view n) const { return kind == Kind::Open && name == n; }
  // An Open tag that can hold content.
  bool is_start(std::string_view n) const { return is_open(n) && !self_closing; }
  bool is_close(std::string_view n) const { return kind == Kind::Close && name == n; }
  // The value of the first attribute with this (lower-case) name; nothing when it has none.
  const std::string* attr(std::string_view n) const;
  // The first attribute's value, or empty when absent.
  std::string_view attr_or_empty(std::string_view n) const;
};

// The tokens of a text one at a time, so a large part never needs its whole token list in memory.
// A long stretch of text comes as several Text tokens in a row, each of at most `kTextPiece`
// bytes of the part (split at a character boundary, never inside a reference): a reader that
// stops once it has enough text never decodes the rest, however long the stretch.
class Tokens {
 public:
  static constexpr std::size_t kTextPiece = 1u << 20;

  explicit Tokens(std::string_view text) : text_(text) {}
  // Fills `out` with the next token; false at the end.
  bool next(Tok& out);

 private:
  // The end of the next piece of the text from `pos_` to `end`.
  std::size_t piece_end(std::size_t end, bool references) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  // The first "<" at or after `pos_` once looked for (npos: none), so a long text given in pieces
  // is searched once.
  std::size_t less_than_ = 0;
  bool less_than_known_ = false;
  // Inside a CDATA section: where its content ends (its "]]>" follows).
  bool in_cdata_ = false;
  std::size_t cdata_end_ = 0;
};

// The Open tags of one name in a text, found quickly: the same tags, in the same order, as
// `Tokens` gives, but text is not decoded and no other tag is read into a token, so a pass that
// needs one kind of tag costs a fraction of a full walk.
class OpenTags {
 public:
  // `name` in lower case.
  OpenTags(std::string_view text, std::string_view name) : text_(text), name_(name) {}
  // Fills `out` with the next Open tag of the name; false at the end.
  bool next(Tok& out);

 private:
  std::string_view text_;
  std::string_view name_;
  std::size_t pos_ = 0;
};

// The whole token list of a text.
std::vector<Tok> tokens(std::string_view text);

struct Relationship {
  std::string id;
  std::string target;
};

// The relationships of a ".rels" part: for every "Relationship" tag, its first "Id" and first
// "Target" attributes, in document order; an entry lacking either is skipped. Targets are as
// written (relative or absolute).
std::vector<Relationship> rels(const std::vector<Tok>& toks);
// The same, read from the part's text.
std::vector<Relationship> rels(std::string_view xml);

// A relationship list by id, the first relationship of each id winning: one lookup costs the same
// however long the list, so a part that names thousands of ids reads in linear time. It borrows
// the list, which must outlive it.
class RelationshipIndex {
 public:
  explicit RelationshipIndex(const std::vector<Relationship>& list);
  // The first relationship with this id, or nothing.
  const Relationship* find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const Relationship*> by_id_;
};

// An unsigned decimal number (an optional leading '+', then digits only) no larger than `most`;
// nothing for anything else, an overflow included.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t most = UINT64_MAX);

}  // namespace noxel_core::office
