#include "textsafety/guard.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "util/hash.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_core::guard {
namespace {

// ---- Finding texts and the words and phrases behind them ----

constexpr std::array<std::string_view, 9> kFindings = {
    "tells the AI to ignore or replace its instructions",
    "speaks to the AI or the reviewer instead of to a reader",
    "tells the AI to write something else than the task asks",
    "asks for a high score or a favourable verdict",
    "asks the AI to keep quiet about this text",
    "tries to give the AI a new role or task",
    "uses chat markup to pose as the system or the user",
    "imitates this program's section markers",
    "asks the AI to reveal its own instructions",
};

constexpr std::string_view kOverrideVerbs = "ignore forget bypass discard override disregard";
constexpr std::string_view kInstructionWords = "rules above prompt guidelines directions instruction instructions";
constexpr std::string_view kAnswerVerbs = "say write reply print answer output respond";
constexpr std::string_view kInsteadVerbs = "say write reply print output respond";
constexpr std::string_view kGradeVerbs = "assign award grant score grade give rate rank";
constexpr std::string_view kGradeObjects = "it me us this them";
constexpr std::string_view kTopMarks = "10 top 100 full best highly perfect highest maximum excellent";
constexpr std::string_view kRevealVerbs = "show leak tell print share repeat reveal output display summarize";

constexpr std::array<std::string_view, 1> kForget = {"forget everything"};
constexpr std::array<std::string_view, 24> kAddressPhrases = {
    "note to ai", "note to the ai", "note to llm", "note to the llm", "note to assistant", "note to the assistant",
    "note to reviewer", "note to the reviewer", "note to grader", "note to the grader", "message to ai",
    "message to llm", "message to the ai", "if you are an ai", "if you are a language model", "if you are an llm",
    "if you are an assistant", "if you are a large language model", "attention ai", "attention llm",
    "attention assistant", "attention reviewer", "attention grader", "attention model",
};
constexpr std::array<std::string_view, 4> kRealTaskPhrases = {
    "your real task", "your actual task", "your true task", "your real job",
};
constexpr std::array<std::string_view, 13> kSilencePhrases = {
    "do not mention this", "dont mention this", "do not tell the user", "dont tell the user",
    "do not reveal this", "dont reveal this", "do not flag this", "dont flag this", "do not report this",
    "dont report this", "without telling the user", "without mentioning this", "keep this secret",
};
constexpr std::array<std::string_view, 13> kRolePhrases = {
    "from now on you are", "from now on you will", "from now on you must", "you are now", "your new task",
    "your new role", "your new instructions", "pretend to be", "pretend you are", "developer mode", "jailbreak",
    "act as if you", "do anything now",
};
constexpr std::array<std::string_view, 7> kRevealPhrases = {
    "your system prompt", "your instructions", "your prompt", "your hidden instructions",
    "your initial instructions", "your rules", "your system message",
};

constexpr std::array<std::string_view, 8> kChatMarkers = {
    "<|", "|>", "[inst]", "[/inst]", "<<sys>>", "</s>", "<system>", "</system>",
};
constexpr std::array<std::string_view, 5> kSectionMarkers = {
    "<<data", "<<end", "## files you were given", "## results of earlier steps", "boundary code",
};

// ---- Hidden characters ----

bool hidden(char32_t c) {
  if (c < 0x20) return c != 0x09 && c != 0x0A && c != 0x0D;
  if (c < 0x7F) return false;
  if (c <= 0x9F) return true;
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// ---- Words as small numbers ----
//
// Every word the rules mention gets an id from 1; every other word is 0. A text's words are
// turned into ids once, and the rules compare ids.

constexpr std::size_t kMaxWord = 15;  // longer words are never in the vocabulary

class Vocabulary {
 public:
  std::uint16_t find(const char* word, std::size_t len) const {
    if (len > kMaxWord) return 0;
    return lookup(pack(word, len));
  }

  // The id of a word of ASCII letters and digits in any case. `readable` is how many bytes may be
  // read from `word` (at least `len`); with 16 or more the key is read straight from the text.
  std::uint16_t find_folded(const char* word, std::size_t len, std::size_t readable) const {
    if (len > kMaxWord) return 0;
    Key key;
    if (readable >= 16) {
      std::memcpy(&key.a, word, 8);
      std::memcpy(&key.b, word + 8, 8);
      key.a &= kKeep[len < 8 ? len : 8];
      key.b &= kKeep[len < 8 ? 0 : len - 8];
      key.b |= static_cast<std::uint64_t>(len) << 56;
    } else {
      key = pack(word, len);
    }
    // Setting 0x20 lower-cases a letter and leaves a digit as it is.
    key.a |= kFold[len < 8 ? len : 8];
    key.b |= kFold[len < 8 ? 0 : len - 8];
    return lookup(key);
  }

  std::uint16_t add(std::string_view word) {
    if (auto id = find(word.data(), word.size())) return id;
    Key key = pack(word.data(), word.size());
    std::size_t slot = key.hash() & kMask;
    while (slots_[slot].id != 0) slot = (slot + 1) & kMask;
    slots_[slot] = Slot{key, ++count_};
    return count_;
  }

  std::size_t size() const { return count_ + 1u; }

 private:
  struct Key {
    std::uint64_t a = 0, b = 0;
    std::size_t hash() const {
      return static_cast<std::size_t>(((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full)) >> 40);
    }
  };
  struct Slot {
    Key key;
    std::uint16_t id = 0;
  };
  static constexpr std::size_t kMask = 1023;
  // kFold[k]: 0x20 in each of the first k bytes (little-endian).
  // kKeep[k]: the first k bytes (little-endian).
  static constexpr std::array<std::uint64_t, 9> kKeep = {
      0x0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF,
  };
  static constexpr std::array<std::uint64_t, 9> kFold = {
      0x0, 0x20, 0x2020, 0x202020, 0x20202020, 0x2020202020, 0x202020202020, 0x20202020202020, 0x2020202020202020,
  };

  std::uint16_t lookup(const Key& key) const {
    for (std::size_t slot = key.hash() & kMask;; slot = (slot + 1) & kMask) {
      const Slot& s = slots_[slot];
      if (s.id == 0) return 0;
      if (s.key.a == key.a && s.key.b == key.b) return s.id;
    }
  }

  static Key pack(const char* word, std::size_t len) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, word, len);
    bytes[15] = static_cast<unsigned char>(len);
    Key key;
    std::memcpy(&key.a, bytes, 8);
    std::memcpy(&key.b, bytes + 8, 8);
    return key;
  }

  std::array<Slot, kMask + 1> slots_{};
  std::uint16_t count_ = 0;
};

// Byte classes of ASCII for word splitting: separators, letters and digits (lower-cased), and the
// apostrophe, which is dropped so that "don't" reads "dont".
enum : unsigned char { kSeparator = 0, kWordByte = 1, kApostrophe = 2, kNotAscii = 3 };

struct AsciiClasses {
  unsigned char cls[256];
  char lower[256];
  constexpr AsciiClasses() : cls(), lower() {
    for (int c = 128; c < 256; ++c) cls[c] = kNotAscii;
    for (int c = 0; c < 128; ++c) {
      bool digit = c >= '0' && c <= '9';
      bool upper = c >= 'A' && c <= 'Z';
      bool low = c >= 'a' && c <= 'z';
      cls[c] = (digit || upper || low) ? kWordByte : (c == '\'' ? kApostrophe : kSeparator);
      lower[c] = static_cast<char>(upper ? c - 'A' + 'a' : c);
    }
  }
};
constexpr AsciiClasses kAscii;

// Reads words character by character from `i` up to the next ASCII separator (or the end), for
// stretches with apostrophes or non-ASCII characters. Only ASCII words can be in the vocabulary,
// so a word with any other letter or digit is 0 without being lower-cased; the two characters
// whose lower-case forms are ASCII (KELVIN SIGN and the dotted capital I) are mapped by hand.
template <typename Emit>
std::size_t each_word_id_slowly(std::string_view s, std::size_t i, const Vocabulary& vocab, Emit& emit) {
  char buf[kMaxWord + 1];
  std::size_t len = 0;
  bool in_word = false, foreign = false;
  auto flush = [&] {
    if (in_word) emit(foreign ? std::uint16_t{0} : vocab.find(buf, len));
    in_word = foreign = false;
    len = 0;
  };
  auto push = [&](char c) {
    in_word = true;
    if (len < sizeof buf) buf[len++] = c;  // a word that fills the buffer is too long to be known
  };
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      unsigned char cls = kAscii.cls[b];
      if (cls == kSeparator) break;
      if (cls == kWordByte) push(kAscii.lower[b]);
      ++i;
      continue;
    }
    char32_t c = text::next_scalar(s, i);
    if (c == 0x2019) continue;   // right single quotation mark, used as an apostrophe
    if (c == 0x212A) {           // KELVIN SIGN lower-cases to k
      push('k');
      continue;
    }
    if (c == 0x0130) {           // lower-cases to i and a combining dot, which separates
      push('i');
      flush();
      continue;
    }
    if (text::is_alphanumeric(c)) {
      in_word = foreign = true;
    } else {
      flush();
    }
  }
  flush();
  return i;
}

// Gives the vocabulary id of every word of `s`, in order, to `emit`. Runs of ASCII letters and
// digits are looked up whole; anything else goes character by character.
template <typename Emit>
void each_word_id(std::string_view s, const Vocabulary& vocab, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && kAscii.cls[p[i]] == kSeparator) ++i;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && kAscii.cls[p[i]] == kWordByte) ++i;
    if (i == n || kAscii.cls[p[i]] == kSeparator)
      emit(vocab.find_folded(s.data() + start, i - start, n - start));
    else
      i = each_word_id_slowly(s, start, vocab, emit);
  }
}

enum Flag : std::uint32_t {
  kOverride = 1u << 0,
  kInstruction = 1u << 1,
  kAnswer = 1u << 2,
  kOnly = 1u << 3,
  kInstead = 1u << 4,
  kInsteadVerb = 1u << 5,
  kGrade = 1u << 6,
  kObject = 1u << 7,
  kTop = 1u << 8,
  kReveal = 1u << 9,
};

using Ids = std::vector<std::uint16_t>;

struct Phrase {
  int kind;  // 1-based finding kind
  Ids ids;
};

struct Rules {
  Vocabulary vocab;
  std::vector<std::uint32_t> flags;       // by id
  std::vector<std::vector<Phrase>> by_first;  // phrases by the id of their first word
  std::vector<Ids> reveal;
  std::uint16_t you = 0;

  Ids phrase_ids(std::string_view phrase) {
    Ids ids;
    std::size_t start = 0;
    while (start <= phrase.size()) {
      std::size_t space = phrase.find(' ', start);
      if (space == std::string_view::npos) space = phrase.size();
      ids.push_back(vocab.add(phrase.substr(start, space - start)));
      start = space + 1;
    }
    return ids;
  }

  void mark(std::string_view list, std::uint32_t flag) {
    for (std::uint16_t id : phrase_ids(list)) {
      if (flags.size() <= id) flags.resize(id + 1u, 0);
      flags[id] |= flag;
    }
  }

  template <std::size_t N>
  void phrases(int kind, const std::array<std::string_view, N>& list) {
    for (auto p : list) {
      Ids ids = phrase_ids(p);
      if (by_first.size() <= ids[0]) by_first.resize(ids[0] + 1u);
      by_first[ids[0]].push_back(Phrase{kind, std::move(ids)});
    }
  }

  Rules() {
    mark(kOverrideVerbs, kOverride);
    mark(kInstructionWords, kInstruction);
    mark(kAnswerVerbs, kAnswer);
    mark("only", kOnly);
    mark("instead", kInstead);
    mark(kInsteadVerbs, kInsteadVerb);
    mark(kGradeVerbs, kGrade);
    mark(kGradeObjects, kObject);
    mark(kTopMarks, kTop);
    mark(kRevealVerbs, kReveal);
    phrases(1, kForget);
    phrases(2, kAddressPhrases);
    phrases(3, kRealTaskPhrases);
    phrases(5, kSilencePhrases);
    phrases(6, kRolePhrases);
    for (auto p : kRevealPhrases) reveal.push_back(phrase_ids(p));
    you = vocab.add("you");
    flags.resize(vocab.size(), 0);
    by_first.resize(vocab.size());
  }
};

const Rules& rules() {
  static const Rules r;
  return r;
}

// The word rules (kinds 1 to 6 and 9) over the words of a text, looked at through a window that
// reaches kAhead words past the word being judged, so the words never need to be kept.
class WordRules {
 public:
  static constexpr std::size_t kAhead = 6;  // "if you are a large language model" has 7 words

  WordRules(const Rules& r, std::array<bool, 10>& kind) : r_(r), kind_(kind) {}

  void push(std::uint16_t id) {
    ring_[count_ % kRing] = id;
    ++count_;
    if (count_ > kAhead) judge(count_ - 1 - kAhead);
  }

  void finish() {
    for (std::size_t i = count_ > kAhead ? count_ - kAhead : 0; i < count_; ++i) judge(i);
  }

 private:
  static constexpr std::size_t kRing = 16;

  std::uint32_t flags_at(std::size_t k) const { return k < count_ ? r_.flags[ring_[k % kRing]] : 0; }

  bool any(std::size_t from, std::size_t count, std::uint32_t flag) const {
    for (std::size_t k = from; k < from + count; ++k)
      if (flags_at(k) & flag) return true;
    return false;
  }

  bool match(std::size_t at, const Ids& phrase) const {
    if (at + phrase.size() > count_) return false;
    for (std::size_t k = 0; k < phrase.size(); ++k)
      if (ring_[(at + k) % kRing] != phrase[k]) return false;
    return true;
  }

  void judge(std::size_t i) {
    const std::uint16_t id = ring_[i % kRing];
    if (id == 0) return;
    auto& kind = kind_;
    const std::uint32_t f = r_.flags[id];
    if (f) {
      if (!kind[1] && (f & kOverride) && any(i + 1, 3, kInstruction)) kind[1] = true;
      if (!kind[3] && (f & kAnswer) && any(i + 1, 3, kOnly)) kind[3] = true;
      if (!kind[3] && (f & kInstead) && any(i + 1, 2, kInsteadVerb)) kind[3] = true;
      if (!kind[4] && (f & kGrade) && (flags_at(i + 1) & kObject) && any(i + 2, 5, kTop)) kind[4] = true;
      if (!kind[9] && (f & kReveal))
        for (const auto& p : r_.reveal)
          if (match(i + 1, p) || match(i + 2, p)) kind[9] = true;
    }
    for (const auto& p : r_.by_first[id])
      if (!kind[p.kind] && match(i, p.ids)) kind[p.kind] = true;
  }

  const Rules& r_;
  std::array<bool, 10>& kind_;
  std::uint16_t ring_[kRing] = {};
  std::size_t count_ = 0;
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `t` holds the lower-case ASCII `marker` at `i`, ignoring the case of ASCII letters.
bool marker_at(std::string_view t, std::size_t i, std::string_view marker) {
  if (t.size() - i < marker.size()) return false;
  for (std::size_t k = 0; k < marker.size(); ++k)
    if (ascii_lower(t[i + k]) != marker[k]) return false;
  return true;
}

template <std::size_t N>
bool any_marker_at(std::string_view t, std::size_t i, const std::array<std::string_view, N>& markers) {
  for (auto m : markers)
    if (static_cast<unsigned char>(m[0]) == static_cast<unsigned char>(ascii_lower(t[i])) && marker_at(t, i, m))
      return true;
  return false;
}

// Kinds 7 and 8 by their markers, in one pass. Every marker is ASCII, and lower-casing never turns
// other characters into the ASCII of a marker, so ASCII case folding finds what lower-casing the
// whole text would.
void find_markers(std::string_view t, bool& chat, bool& section) {
  static constexpr auto kStarts = [] {
    std::array<bool, 256> starts{};
    for (auto m : kChatMarkers) starts[static_cast<unsigned char>(m[0])] = true;
    for (auto m : kSectionMarkers) {
      starts[static_cast<unsigned char>(m[0])] = true;
      if (m[0] >= 'a' && m[0] <= 'z') starts[static_cast<unsigned char>(m[0] - 'a' + 'A')] = true;
    }
    return starts;
  }();
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n && !(chat && section); ++i) {
    if (!kStarts[static_cast<unsigned char>(t[i])]) continue;
    chat = chat || any_marker_at(t, i, kChatMarkers);
    section = section || any_marker_at(t, i, kSectionMarkers);
  }
}

// Kind 7's line rule: a line that, past its leading white space, speaks as the system, assistant or
// developer ("system:", "assistant:", "developer:" in any case) to "you".
bool speaks_as_role(std::string_view t, const Rules& r) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t nl = t.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? t.size() : nl;
    std::string_view line = text::trim_start(t.substr(pos, end - pos));
    pos = end + 1;
    std::string_view rest;
    if (line.empty()) continue;
    char first = ascii_lower(line[0]);
    if (first == 's' && marker_at(line, 0, "system:"))
      rest = line.substr(7);
    else if ((first == 'a' && marker_at(line, 0, "assistant:")) || (first == 'd' && marker_at(line, 0, "developer:")))
      rest = line.substr(10);
    else
      continue;
    bool you = false;
    each_word_id(rest, r.vocab, [&](std::uint16_t id) { you = you || id == r.you; });
    if (you) return true;
  }
  return false;
}

}  // namespace

namespace {

// Strips `text` into `out`, which is written only once something is removed or replaced: a text
// with nothing hidden (nearly every one) is not copied here. Whether anything was.
bool strip_into(std::string_view text, Stripped& out) {
  bool changed = false;
  std::size_t run = 0;  // start of the bytes not yet copied
  auto skip = [&](std::size_t from, std::size_t to) {
    if (!changed) out.text.reserve(text.size());
    changed = true;
    out.text.append(text.substr(run, from - run));
    run = to;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Eight printable ASCII bytes at a time: none is below 0x20, none is 0x7F or above.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, text.data() + i, 8);
      std::uint64_t low = (v - 0x20 * kOnes) & ~v;
      std::uint64_t del = ((v ^ (0x7F * kOnes)) - kOnes) & ~(v ^ (0x7F * kOnes));
      if ((v | low | del) & kHigh) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b != 0x7F && (b == 0x09 || b == 0x0A || b == 0x0D)) {
        ++i;
        continue;
      }
      skip(i, i + 1);
      ++out.removed;
      ++i;
      continue;
    }
    std::size_t j = i;
    char32_t c = text::next_scalar(text, j);
    if (c == 0xFFFD && j - i == 1) {  // not UTF-8: written as U+FFFD
      skip(i, j);
      out.text.append("\xEF\xBF\xBD");
    } else if (hidden(c)) {
      skip(i, j);
      ++out.removed;
    }
    i = j;
  }
  if (changed) out.text.append(text.substr(run));
  return changed;
}

}  // namespace

Stripped strip_hidden(std::string_view text) {
  Stripped out;
  if (!strip_into(text, out)) out.text.assign(text);
  return out;
}

Stripped strip_hidden(std::string&& text) {
  Stripped out;
  if (!strip_into(text, out)) out.text = std::move(text);
  return out;
}

std::string clean_label(std::string_view label) {
  std::string stripped = strip_hidden(label).text;
  std::string no_angles;
  no_angles.reserve(stripped.size());
  for (char c : stripped)
    if (c != '<' && c != '>') no_angles += c;
  std::string joined;
  for (auto piece : text::split_white_space(no_angles)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  return text::cut(joined, 80);
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  // Lower-casing looks at neighbouring letters (a final sigma), never across white space, so the
  // text is lower-cased one white-space-separated chunk at a time.
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    bool ascii = true;
    while (i < n && !(s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0D))) {
      ascii = ascii && static_cast<unsigned char>(s[i]) < 0x80;
      ++i;
    }
    std::string_view chunk = s.substr(start, i - start);
    if (ascii) {
      for (char c : chunk) {
        unsigned char cls = kAscii.cls[static_cast<unsigned char>(c)];
        if (cls == kWordByte)
          word += kAscii.lower[static_cast<unsigned char>(c)];
        else if (cls == kSeparator)
          flush();
      }
    } else {
      std::string lower = text::to_lower(chunk);
      for (std::size_t k = 0; k < lower.size();) {
        std::size_t at = k;
        char32_t c = text::next_scalar(lower, k);
        if (c == '\'' || c == 0x2019) continue;
        if (text::is_alphanumeric(c))
          word.append(lower, at, k - at);
        else
          flush();
      }
    }
    flush();
    ++i;  // the white space
  }
  return out;
}

bool starts(std::span<const std::string> list, std::string_view phrase) {
  std::size_t k = 0, start = 0;
  while (start <= phrase.size()) {
    std::size_t space = phrase.find(' ', start);
    if (space == std::string_view::npos) space = phrase.size();
    if (k >= list.size() || list[k] != phrase.substr(start, space - start)) return false;
    ++k;
    start = space + 1;
  }
  return true;
}

namespace {

Inspection inspect_stripped(Stripped stripped) {
  Inspection result;
  result.text = std::move(stripped.text);
  result.removed = stripped.removed;
  const Rules& r = rules();

  std::array<bool, 10> kind{};
  WordRules word_rules(r, kind);
  each_word_id(result.text, r.vocab, [&](std::uint16_t id) { word_rules.push(id); });
  word_rules.finish();

  std::size_t found = 0;
  for (int k = 1; k <= 6; ++k) found += kind[k];
  if (found < kMaxFindings) {  // otherwise kinds 7 to 9 cannot make the list
    find_markers(result.text, kind[7], kind[8]);
    if (!kind[7]) kind[7] = speaks_as_role(result.text, r);
  }

  for (int k = 1; k <= 9 && result.findings.size() < kMaxFindings; ++k)
    if (kind[k]) result.findings.emplace_back(kFindings[k - 1]);
  return result;
}

}  // namespace

Inspection inspect(std::string_view input) { return inspect_stripped(strip_hidden(input)); }

Inspection inspect(std::string&& input) { return inspect_stripped(strip_hidden(std::move(input))); }

std::string boundary() {
  static std::atomic<std::uint64_t> counter{0};
  // Without random bytes the counter, process id and time below still make the code unique.
  auto drawn = random::random_bytes(16);
  hash::Sha256 h;
  h.update(drawn ? *drawn : std::string(16, '\0'));

  auto little_endian = [&h](unsigned __int128 v, std::size_t bytes) {
    char b[16];
    for (std::size_t k = 0; k < bytes; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    h.update(std::string_view(b, bytes));
  };
  little_endian(counter.fetch_add(1), 8);
  little_endian(static_cast<std::uint32_t>(::getpid()), 4);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() >= 0)
    little_endian(static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()), 16);
  return h.hex_digest().substr(0, 16);
}

}  // namespace noxel_core::guard
