#include "sources/office_xml.hpp"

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

bool Tokens::next(Tok& out) {
  const std::string_view t = text_;
  while (pos_ < t.size()) {
    const std::size_t q = t.find('<', pos_);
    if (q == std::string_view::npos) {
      out.kind = Tok::Kind::Text;
      out.text = webtext::decode(t.substr(pos_));
      pos_ = t.size();
      return true;
    }
    if (q > pos_) {
      out.kind = Tok::Kind::Text;
      out.text = webtext::decode(t.substr(pos_, q - pos_));
      pos_ = q;
      return true;
    }
    const std::string_view rest = t.substr(q);
    if (rest.starts_with("<!--")) {
      const std::size_t close = t.find("-->", q);
      pos_ = close == std::string_view::npos ? t.size() : close + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t begin = q + 9;
      const std::size_t close = t.find("]]>", begin);
      const std::size_t length = (close == std::string_view::npos ? t.size() : close) - begin;
      out.kind = Tok::Kind::Text;
      out.text.assign(t.substr(begin, length));
      pos_ = std::min(t.size(), begin + length + 3);
      return true;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      const std::size_t close = t.find('>', q + 1);
      pos_ = close == std::string_view::npos ? t.size() : close + 1;
      continue;
    }
    auto tag = webtext::read_tag(t, t.size(), q + 1);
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
  std::vector<Relationship> out;
  Tokens reader(xml);
  Tok tok;
  while (reader.next(tok)) add_relationship(tok, out);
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
