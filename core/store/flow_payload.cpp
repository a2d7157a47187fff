/*
 * Fills a fixed table of typed slots, one per kept member, from a journal payload. read_text()
 * drives a recursive scanner that moves one cursor over the text and stores a value only where it
 * is given a slot; read_tree() fills the same slots from a parsed tree and remembers each node.
 * The accessors then go by a slot's node or type, whichever way it was filled. Both readers start
 * with clear(), so one object can serve many payloads, and slots hold views into the current one.
 */
#include "store/flow_payload.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace noxel_core::flow::detail {

namespace {

// The order must follow the Key enumerators, because a position here is cast to a Key and back. A
// new name also has to fit the length bounds in key_of().
constexpr std::string_view kKeyNames[kKeys] = {
    "task", "stage", "kind", "reason", "route", "model", "hash", "by", "limit", "per_task", "matrix", "plan",
    "id", "outcome", "scope", "step", "meter", "status", "detail", "value", "secs", "too_long",
};

// The JSON reader's limit: the document's own container and 126 more inside it.
constexpr int kDepth = 128;

// Characters a string run copies as they stand: ASCII from the space up, but the quote and the
// backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

bool plain(unsigned char c) { return kPlain[c]; }

// The key a member name stands for, if the ledger keeps it. Names are told apart by their length
// and first letter before they are compared.
std::optional<Key> key_of(std::string_view name) {
  // The shortest kept names, "id" and "by", have 2 characters and the longest, "per_task" and
  // "too_long", have 8. A kept name outside these bounds would never be found.
  if (name.size() < 2 || name.size() > 8) return std::nullopt;
  for (std::size_t k = 0; k < kKeys; ++k) {
    const std::string_view known = kKeyNames[k];
    if (known.size() == name.size() && known.front() == name.front() && known == name) return static_cast<Key>(k);
  }
  return std::nullopt;
}

}  // namespace

std::string_view key_name(Key key) { return kKeyNames[static_cast<std::size_t>(key)]; }

// Reads JSON text front to back with the JSON reader's grammar and limits. Every function gives
// false where the reader would fail, and also where this scanner leaves the text to the reader.
class Fields::Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool done() const { return i_ == s_.size(); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // No bounds check: callers first confirm the current character with at().
  void next() { ++i_; }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // A string after its opening quote. With `slot`, its value is kept: a view into the text when
  // it has no escape, else the decoded copy.
  bool string(Slot* slot) {
    const std::size_t start = i_;
    bool escaped = false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        // The view of the decoded copy is taken only at the closing quote, since appending may
        // move the string's storage.
        if (slot) slot->text = escaped ? std::string_view(slot->decoded) : s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (b == '\\') {
        // At the first escape the text read so far is copied, which also drops what an earlier
        // string left in the slot. For t\"1 the decoded copy grows from t to t" to t"1.
        if (!escaped && slot) slot->decoded.assign(s_.substr(start, i_ - start));
        escaped = true;
        if (++i_ >= s_.size()) return false;
        char c;
        switch (s_[i_++]) {
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          case '/': c = '/'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default: return false;  // \u escapes are left to the reader, anything else is invalid
        }
        if (slot) slot->decoded.push_back(c);
        continue;
      }
      if (b < 0x20) return false;
      const std::size_t run = i_;
      if (b < 0x80) {
        while (i_ < s_.size() && plain(static_cast<unsigned char>(s_[i_]))) ++i_;
      } else {
        const char32_t c = text::next_scalar(s_, i_);
        // U+FFFD spelled out in the text takes three bytes, so a replacement character after a
        // single byte means that byte is not valid UTF-8.
        if (c == 0xFFFD && i_ - run == 1) return false;
      }
      if (escaped && slot) slot->decoded.append(s_.substr(run, i_ - run));
    }
  }

  // Any value; `depth` counts down the containers still allowed.
  bool value(int depth, Slot* slot) {
    if (i_ >= s_.size()) return false;
    const std::size_t start = i_;
    switch (s_[i_]) {
      case 'n':
        if (!word("null")) return false;
        if (slot) slot->type = Type::Null;
        return true;
      case 't':
        if (!word("true")) return false;
        if (slot) slot->type = Type::Bool, slot->unsigned_value = 1;
        return true;
      case 'f':
        if (!word("false")) return false;
        if (slot) slot->type = Type::Bool, slot->unsigned_value = 0;
        return true;
      case '"':
        ++i_;
        if (!string(slot)) return false;
        if (slot) slot->type = Type::String;
        return true;
      case '[':
      case '{': {
        const bool object = s_[i_] == '{';
        // The count is lowered before going in, and a container that would bring it to 0 is
        // refused. From the 127 that read_text() passes, the 126th nested container gets 1 and the
        // 127th fails.
        if (--depth == 0) return false;
        ++i_;
        if (!(object ? members(depth) : elements(depth))) return false;
        if (slot) {
          slot->type = object ? Type::Object : Type::Array;
          // The brackets are included so that tree() can parse the span by itself.
          slot->text = s_.substr(start, i_ - start);
        }
        return true;
      }
      default:
        return number(slot);
    }
  }

 private:
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool word(std::string_view w) {
    // Near the end of the text substr() gives a shorter piece, which then differs from the word,
    // so no separate length check is needed.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // After '['.
  bool elements(int depth) {
    ws();
    if (at(']')) return ++i_, true;
    for (;;) {
      ws();
      if (!value(depth, nullptr)) return false;
      ws();
      if (at(']')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
      ws();
      if (at(']')) return false;
    }
  }

  // After '{'.
  bool members(int depth) {
    ws();
    if (at('}')) return ++i_, true;
    for (;;) {
      ws();
      if (!at('"')) return false;
      ++i_;
      // Names inside a nested object are checked but not looked up, so a "task" within "plan" does
      // not fill the ledger's own task member.
      if (!string(nullptr)) return false;
      ws();
      if (!at(':')) return false;
      ++i_;
      ws();
      if (!value(depth, nullptr)) return false;
      ws();
      if (at('}')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
      ws();
      if (at('}')) return false;
    }
  }

  // Integers stay integers (unsigned when not negative, "-0" a float), everything else is a
  // float; a float out of range is left to the reader.
  bool number(Slot* slot) {
    const std::size_t start = i_;
    const bool negative = at('-');
    if (negative) ++i_;
    if (!digit()) return false;
    if (s_[i_] == '0') {
      ++i_;
      // JSON allows no leading zeros: 0 and 0.5 pass, 01 fails. from_chars() would accept 01,
      // hence the check by hand.
      if (digit()) return false;
    } else {
      while (digit()) ++i_;
    }
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    Slot ignored;
    // The conversion runs even without a slot, so an out-of-range number in a member that is not
    // kept, such as 1e999, still makes the read fail.
    Slot& out = slot ? *slot : ignored;
    if (!is_float) {
      if (negative) {
        std::int64_t n = 0;
        auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) {
          // An integer cannot hold the sign of -0, so it is kept as a float.
          if (n == 0) {
            out.type = Type::Float;
            out.float_value = -0.0;
          } else {
            out.type = Type::Signed;
            out.signed_value = n;
          }
          return true;
        }
      } else {
        std::uint64_t n = 0;
        auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) {
          out.type = Type::Unsigned;
          out.unsigned_value = n;
          return true;
        }
      }
    }
    // Integers too large for 64 bits arrive here too: 18446744073709551616 is one above the
    // unsigned range and becomes a float.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
    out.type = Type::Float;
    out.float_value = d;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A slot's text, decoded copy and numbers keep their old contents, which the Absent type hides.
// The node has to be reset because tree() looks at it before the type.
void Fields::clear() {
  for (Slot& s : slots_) {
    s.type = Type::Absent;
    s.node = nullptr;
  }
  object_ = false;
  text_ = {};
  tree_ = nullptr;
}

bool Fields::read_text(std::string_view text) {
  clear();
  Scanner in(text);
  Slot key;  // the member's name, kept only for the look-up
  auto scan = [&]() -> bool {
    in.ws();
    if (!in.at('{')) return false;  // not an object, or not JSON: left to the reader
    in.next();
    const int depth = kDepth - 1;
    in.ws();
    if (in.at('}')) {
      in.next();
    } else {
      for (;;) {
        in.ws();
        if (!in.at('"')) return false;
        in.next();
        if (!in.string(&key)) return false;
        in.ws();
        if (!in.at(':')) return false;
        in.next();
        in.ws();
        // key.text may point into key.decoded, so the look-up has to come before the next name is
        // read. A repeated member gets the same slot again, and the last value wins because the
        // type is overwritten along with it.
        const std::optional<Key> known = key_of(key.text);
        if (!in.value(depth, known ? &slot(*known) : nullptr)) return false;
        in.ws();
        if (in.at('}')) {
          in.next();
          break;
        }
        if (!in.at(',')) return false;
        in.next();
        in.ws();
        if (in.at('}')) return false;
      }
    }
    in.ws();
    return in.done();
  };
  if (!scan()) {
    // Members taken before the failure must not stay visible, for example task in {"task":"t1",}.
    clear();
    return false;
  }
  object_ = true;
  text_ = text;
  return true;
}

void Fields::read_tree(const json::Value& payload) {
  clear();
  tree_ = &payload;
  object_ = payload.is_object();
  if (!object_) return;
  for (std::size_t k = 0; k < kKeys; ++k) {
    auto it = payload.find(kKeyNames[k]);
    if (it == payload.end()) continue;
    Slot& s = slots_[k];
    // Points into the caller's tree. tree() copies from here, so containers need no text of their
    // own.
    s.node = &*it;
    switch (it->type()) {
      case json::Value::value_t::boolean:
        s.type = Type::Bool;
        s.unsigned_value = it->get<bool>() ? 1 : 0;
        break;
      case json::Value::value_t::number_unsigned:
        s.type = Type::Unsigned;
        s.unsigned_value = it->get<std::uint64_t>();
        break;
      case json::Value::value_t::number_integer:
        s.type = Type::Signed;
        s.signed_value = it->get<std::int64_t>();
        break;
      case json::Value::value_t::number_float:
        s.type = Type::Float;
        s.float_value = it->get<double>();
        break;
      case json::Value::value_t::string:
        s.type = Type::String;
        s.text = it->get_ref<const std::string&>();
        break;
      case json::Value::value_t::array: s.type = Type::Array; break;
      case json::Value::value_t::object: s.type = Type::Object; break;
      default: s.type = Type::Null; break;
    }
  }
}

std::optional<std::string_view> Fields::str(Key key) const {
  const Slot& s = slot(key);
  if (s.type != Type::String) return std::nullopt;
  return s.text;
}

std::optional<std::uint64_t> Fields::count(Key key) const {
  const Slot& s = slot(key);
  // Only Unsigned qualifies: -3 is Signed, 1e3 is Float, and true is Bool although its 1 sits in
  // the same field.
  if (s.type != Type::Unsigned) return std::nullopt;
  return s.unsigned_value;
}

std::optional<double> Fields::number(Key key) const {
  const Slot& s = slot(key);
  switch (s.type) {
    // Integers beyond 2^53 may be rounded to a nearby double.
    case Type::Unsigned: return static_cast<double>(s.unsigned_value);
    case Type::Signed: return static_cast<double>(s.signed_value);
    case Type::Float: return s.float_value;
    default: return std::nullopt;
  }
}

json::Value Fields::tree(Key key) const {
  const Slot& s = slot(key);
  if (s.node) return *s.node;
  switch (s.type) {
    case Type::Absent:
    case Type::Null: return json::Value();
    case Type::Bool: return json::Value(s.unsigned_value != 0);
    case Type::Unsigned: return json::Value(s.unsigned_value);
    case Type::Signed: return json::Value(s.signed_value);
    case Type::Float: return json::Value(s.float_value);
    case Type::String: return json::Value(std::string(s.text));
    case Type::Array:
    case Type::Object: {
      // The text was checked as it was read, so the reader takes it.
      auto parsed = json::parse(s.text);
      return parsed ? std::move(*parsed) : json::Value();
    }
  }
  return json::Value();
}

json::Value Fields::whole() const {
  // A payload read from text is parsed again in full on each call, so this costs the tree that
  // read_text() avoided.
  if (tree_) return *tree_;
  auto parsed = json::parse(text_);
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace noxel_core::flow::detail
