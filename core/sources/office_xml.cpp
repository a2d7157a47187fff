#include "sources/office_xml.hpp"

#include <algorithm>

#include "sources/webtext.hpp"

namespace noxel_core::office {

const std::string* Tok::attr(std::string_view n) const {
  for (const auto& [key, value] : attributes)
    if (key == n) return &value;
  return nullptr;
}

std::string_view Tok::attr_or_empty(std::string_view n) const {
  const std::string* v = attr(n);
  return v ? std::string_view(*v) : std::string_view();
}

namespace {

// Whether the "<" at `at` begins "<!" or "<?" (a comment, character data, a declaration or an
// instruction) rather than a tag.
bool special_at(std::string_view t, std::size_t at) {
  return at + 1 < t.size() && (t[at + 1] == '!' || t[at + 1] == '?');
}

constexpr std::string_view kCdataOpen = "<![CDATA[";

// Where the comment, declaration or instruction beginning at `at` ends: past its "-->" or ">", or
// the end of the text.
std::size_t past_special(std::string_view t, std::size_t at) {
  const bool comment = t.substr(at).starts_with("<!--");
  const std::size_t close = comment ? t.find("-->", at) : t.find('>', at + 1);
  return close == std::string_view::npos ? t.size() : close + (comment ? 3 : 1);
}

}  // namespace

std::size_t Tokens::piece_end(std::size_t end, bool references) const {
  if (end - pos_ <= kTextPiece) return end;
  std::size_t cut = pos_ + kTextPiece;
  // Not inside a reference: "&" and at most ten characters before its ";".
  if (references) {
    const std::size_t amp = text_.substr(cut - 11, 11).rfind('&');
    if (amp != std::string_view::npos) cut = cut - 11 + amp;
  }
  // Not inside a character.
  while (cut > pos_ + 1 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool Tokens::next(Tok& out) {
  const std::string_view t = text_;
  if (in_cdata_) {
    // CDATA content is text taken as written, given piece by piece.
    const std::size_t cut = piece_end(cdata_end_, false);
    out.kind = Tok::Kind::Text;
    out.text.assign(t.substr(pos_, cut - pos_));
    pos_ = cut;
    if (cut == cdata_end_) {
      in_cdata_ = false;
      pos_ = std::min(t.size(), cdata_end_ + 3);
    }
    return true;
  }
  while (pos_ < t.size()) {
    if (!less_than_known_ || less_than_ < pos_) {
      less_than_ = t.find('<', pos_);
      less_than_known_ = true;
    }
    const std::size_t q = less_than_;
    if (q != pos_) {
      const std::size_t cut = piece_end(q == std::string_view::npos ? t.size() : q, true);
      out.kind = Tok::Kind::Text;
      out.text = webtext::decode(t.substr(pos_, cut - pos_));
      pos_ = cut;
      return true;
    }
    // Comments, character data, declarations and instructions all begin "<!" or "<?"; a tag
    // (nearly every "<") is told from them by its second byte alone.
    if (special_at(t, q)) {
      if (t.substr(q).starts_with(kCdataOpen)) {
        const std::size_t begin = q + kCdataOpen.size();
        const std::size_t close = t.find("]]>", begin);
        pos_ = std::min(begin, t.size());
        cdata_end_ = close == std::string_view::npos ? t.size() : close;
        in_cdata_ = true;
        return next(out);
      }
      pos_ = past_special(t, q);
      continue;
    }
    auto tag = webtext::read_tag(t, t.size(), q + 1, Tok::kMaxAttributes);
    if (!tag) {
      out.kind = Tok::Kind::Text;
      out.text.assign("<");
      pos_ = q + 1;
      return true;
    }
    pos_ = std::max(tag->end, q + 1);
    out.name = std::move(tag->name);
    if (tag->closing) {
      out.kind = Tok::Kind::Close;
      out.attributes.clear();
      out.self_closing = false;
    } else {
      out.kind = Tok::Kind::Open;
      out.attributes = std::move(tag->attributes);
      out.self_closing = tag->self_closing;
    }
    return true;
  }
  return false;
}

namespace {

bool xml_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool xml_name_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the tag whose name starts at `p` ends, read as the tag reader reads it (webtext::read_tag)
// but without keeping its name or attributes: just past its '>', or the end of the text.
std::size_t tag_end(std::string_view t, std::size_t p) {
  const std::size_t end = t.size();
  while (p < end && !xml_tag_space(t[p]) && t[p] != '/' && t[p] != '>') ++p;
  while (p < end) {
    const char c = t[p];
    if (xml_tag_space(c) || c == '/') {
      ++p;
      continue;
    }
    if (c == '>') return p + 1;
    while (p < end && !xml_tag_space(t[p]) && t[p] != '/' && t[p] != '=' && t[p] != '>') ++p;
    while (p < end && xml_tag_space(t[p])) ++p;
    if (p < end && t[p] == '=') {
      ++p;
      while (p < end && xml_tag_space(t[p])) ++p;
      if (p < end && (t[p] == '"' || t[p] == '\'')) {
        const char quote = t[p++];
        while (p < end && t[p] != quote) ++p;
        if (p < end) ++p;
      } else {
        while (p < end && !xml_tag_space(t[p]) && t[p] != '>') ++p;
      }
    }
  }
  return end;
}

// Whether the tag name at `p` is `name` (lower case), in any letter case.
bool name_at(std::string_view t, std::size_t p, std::string_view name) {
  if (t.size() - p < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = t[p + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  const std::size_t after = p + name.size();
  return after == t.size() || xml_tag_space(t[after]) || t[after] == '/' || t[after] == '>';
}

}  // namespace

bool OpenTags::next(Tok& out) {
  // The same walk as Tokens::next: only the tags of the name are read whole.
  const std::string_view t = text_;
  while (pos_ < t.size()) {
    const std::size_t q = t.find('<', pos_);
    if (q == std::string_view::npos) break;
    if (special_at(t, q)) {
      if (t.substr(q).starts_with(kCdataOpen)) {
        const std::size_t begin = q + kCdataOpen.size();
        const std::size_t close = t.find("]]>", begin);
        const std::size_t length = (close == std::string_view::npos ? t.size() : close) - begin;
        pos_ = std::min(t.size(), begin + length + 3);
        continue;
      }
      pos_ = past_special(t, q);
      continue;
    }
    std::size_t p = q + 1;
    const bool closing = p < t.size() && t[p] == '/';
    if (closing) ++p;
    if (p >= t.size() || !xml_name_letter(t[p])) {
      pos_ = q + 1;  // a "<" that starts no tag is text
      continue;
    }
    if (!closing && name_at(t, p, name_)) {
      auto tag = webtext::read_tag(t, t.size(), q + 1, Tok::kMaxAttributes);
      pos_ = std::max(tag->end, q + 1);
      out.kind = Tok::Kind::Open;
      out.name = std::move(tag->name);
      out.attributes = std::move(tag->attributes);
      out.self_closing = tag->self_closing;
      return true;
    }
    pos_ = std::max(tag_end(t, p), q + 1);
  }
  pos_ = t.size();
  return false;
}

std::vector<Tok> tokens(std::string_view text) {
  std::vector<Tok> out;
  Tokens reader(text);
  Tok tok;
  while (reader.next(tok)) out.push_back(tok);
  return out;
}

namespace {

void add_relationship(const Tok& tok, std::vector<Relationship>& out) {
  if (!tok.is_open("relationship")) return;
  const std::string* id = tok.attr("id");
  const std::string* target = tok.attr("target");
  if (id && target) out.push_back({*id, *target});
}

}  // namespace

std::vector<Relationship> rels(const std::vector<Tok>& toks) {
  std::vector<Relationship> out;
  for (const Tok& tok : toks) add_relationship(tok, out);
  return out;
}

std::vector<Relationship> rels(std::string_view xml) {
  // Only the relationship tags are read, into a list made once at about its size, since growing it
  // would move every relationship again at each step. The size is guessed from the tags there can
  // be: each starts with a "<", and a relationship tag takes at least 26 bytes
  // (<relationship id= target=>). Room reserved and never used is never touched.
  constexpr std::size_t kShortestRelationship = 26;
  std::vector<Relationship> out;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<')),
                                     xml.size() / kShortestRelationship));
  Tok tok;
  for (OpenTags tags(xml, "relationship"); tags.next(tok);) add_relationship(tok, out);
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t most) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RelationshipIndex::RelationshipIndex(const std::vector<Relationship>& list) {
  by_id_.reserve(list.size());
  for (const Relationship& r : list) by_id_.emplace(r.id, &r);
}

const Relationship* RelationshipIndex::find(std::string_view id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

}  // namespace noxel_core::office
