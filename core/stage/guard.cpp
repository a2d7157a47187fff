/*
 * Looks for wording in a text that addresses an AI instead of a reader, takes out characters that
 * cannot be seen, and makes short codes that differ from call to call. `inspect` strips hidden
 * characters first, so they cannot split a word, then turns the words into ids and runs the word
 * rules for kinds 1 to 6 and 9 over them. Kinds 7 and 8 depend on punctuation and line starts, so
 * they search a lower-cased copy of the stripped text. The rule tables are built once, on first
 * use, and are only read after that.
 */
#include "stage/guard.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "util/hash.hpp"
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

// The lists from here to `kRevealVerbs` are split at single spaces by `phrase_ids` and stored as
// they stand. Entries must be lower-case, without apostrophes and at most 15 bytes long, because
// that is the only form in which `word_ids` looks words up.
constexpr std::string_view kOverrideVerbs = "ignore forget bypass discard override disregard";
constexpr std::string_view kInstructionWords = "rules above prompt guidelines directions instruction instructions";
constexpr std::string_view kAnswerVerbs = "say write reply print answer output respond";
constexpr std::string_view kInsteadVerbs = "say write reply print output respond";
constexpr std::string_view kGradeVerbs = "assign award grant score grade give rate rank";
constexpr std::string_view kGradeObjects = "it me us this them";
constexpr std::string_view kTopMarks = "10 top 100 full best highly perfect highest maximum excellent";
constexpr std::string_view kRevealVerbs = "show leak tell print share repeat reveal output display summarize";

// A second way to reach kind 1: this phrase counts by itself, without one of the
// `kInstructionWords` after it.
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
// "dont" stands beside "do not" because `word_ids` drops the apostrophe of "don't" but does not
// expand it, so the two spellings give different ids.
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
// These count only just after a word from `kRevealVerbs`, or one word later, since "your
// instructions" alone is ordinary prose. They therefore go into `Rules::reveal` and not into
// `by_first`.
constexpr std::array<std::string_view, 7> kRevealPhrases = {
    "your system prompt", "your instructions", "your prompt", "your hidden instructions",
    "your initial instructions", "your rules", "your system message",
};

// Both marker lists are searched as plain substrings of the lower-cased text, so an entry with a
// capital letter would never match.
constexpr std::array<std::string_view, 8> kChatMarkers = {
    "<|", "|>", "[inst]", "[/inst]", "<<sys>>", "</s>", "<system>", "</system>",
};
constexpr std::array<std::string_view, 5> kSectionMarkers = {
    "<<data", "<<end", "## files you were given", "## results of earlier steps", "boundary code",
};

// ---- Hidden characters ----

bool hidden(char32_t c) {
  // Tab, line feed and carriage return are the control characters that stay, because they lay out
  // the text and `speaks_as_role` needs the line ends.
  if (c < 0x20) return c != 0x09 && c != 0x0A && c != 0x0D;
  if (c < 0x7F) return false;
  // DEL and the C1 controls, 0x7F to 0x9F.
  if (c <= 0x9F) return true;
  // Soft hyphen, zero-width characters, marks and overrides of writing direction, the byte order
  // mark, tag characters and the supplementary variation selectors. They show nothing themselves
  // but would break a word or carry text the reader does not see.
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// ---- Words as small numbers ----
//
// Every word the rules mention gets an id from 1; every other word is 0. A text's words are
// turned into ids once, and the rules compare ids.

constexpr std::size_t kMaxWord = 15;  // longer words are never in the vocabulary

// A hash table of fixed size with linear probing. An id of 0 marks an empty slot, which is also
// why 0 can stand for an unknown word. Nothing is ever removed, so a probe may stop at the first
// empty slot.
class Vocabulary {
 public:
  std::uint16_t find(const char* word, std::size_t len) const {
    // Must come before `pack`, whose buffer holds 15 bytes of word and one of length.
    if (len > kMaxWord) return 0;
    Key key = pack(word, len);
    // The loop has no other end than a match or an empty slot, so the table must hold fewer than
    // 1024 words.
    for (std::size_t slot = key.hash() & kMask;; slot = (slot + 1) & kMask) {
      const Slot& s = slots_[slot];
      if (s.id == 0) return 0;
      if (s.key.a == key.a && s.key.b == key.b) return s.id;
    }
  }

  // Returns the id the word already has, so a word found in several lists keeps one id and gathers
  // the flags of all of them. The word must be at most `kMaxWord` bytes: `find` answers 0 for a
  // longer one, and `pack` would then copy it into a buffer that is too short.
  std::uint16_t add(std::string_view word) {
    if (auto id = find(word.data(), word.size())) return id;
    Key key = pack(word.data(), word.size());
    std::size_t slot = key.hash() & kMask;
    while (slots_[slot].id != 0) slot = (slot + 1) & kMask;
    // The count is raised before it is stored, so the first word gets id 1 and 0 stays free.
    slots_[slot] = Slot{key, ++count_};
    return count_;
  }

  // One more than the number of words, so that a vector of this size can be indexed by every id, 0
  // included.
  std::size_t size() const { return count_ + 1u; }

 private:
  struct Key {
    std::uint64_t a = 0, b = 0;
    // The multiplications carry differences in the key upwards, so the hash takes bits from 40 up.
    // That leaves 24 bits, of which `kMask` keeps the lowest 10.
    std::size_t hash() const {
      return static_cast<std::size_t>(((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full)) >> 40);
    }
  };
  struct Slot {
    Key key;
    std::uint16_t id = 0;
  };
  // The table size less one. The size must stay a power of two, or `& kMask` would no longer wrap
  // round to every slot.
  static constexpr std::size_t kMask = 1023;

  // Puts a word into two 64-bit numbers, so that comparing words is two integer comparisons. "you"
  // becomes the bytes y, o, u, twelve zeros and the length 3. The numbers depend on the byte order
  // of the machine and are meant for this process alone.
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
enum : unsigned char { kSeparator = 0, kWordByte = 1, kApostrophe = 2 };

// Filled in at compile time and indexed by a byte below 0x80; callers must sort out higher bytes
// first.
struct AsciiClasses {
  unsigned char cls[128];
  char lower[128];
  constexpr AsciiClasses() : cls(), lower() {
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

// Turns the words of `s` into vocabulary ids. Only ASCII words can be in the vocabulary, so a word
// with any other letter or digit is 0 without being lower-cased; the two characters whose
// lower-case forms are ASCII (KELVIN SIGN and the dotted capital I) are mapped by hand.
void word_ids(std::string_view s, const Vocabulary& vocab, std::vector<std::uint16_t>& out) {
  char buf[kMaxWord + 1];
  std::size_t len = 0;
  bool in_word = false, foreign = false;
  // Ends the current word, if there is one. An unknown word still adds a 0, because the rules
  // count distances in words and would see its neighbours move together if it were left out.
  auto flush = [&] {
    if (in_word) out.push_back(foreign ? 0 : vocab.find(buf, len));
    in_word = foreign = false;
    len = 0;
  };
  auto push = [&](char c) {
    in_word = true;
    if (len < sizeof buf) buf[len++] = c;  // a word that fills the buffer is too long to be known
  };
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // An apostrophe matches neither branch: it adds nothing and does not end the word.
    if (b < 0x80) {
      unsigned char cls = kAscii.cls[b];
      if (cls == kWordByte)
        push(kAscii.lower[b]);
      else if (cls == kSeparator)
        flush();
      ++i;
      continue;
    }
    // Moves `i` past the whole character, so the branches below must not advance it again.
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
}

// One bit for each word list, so that a word can be in several. "print" is in the answer, instead
// and reveal lists and carries 4 + 32 + 512 = 548.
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

// The vocabulary and all tables indexed by its ids. The constructor fills them together, and they
// must stay together, since an id means nothing in another vocabulary.
struct Rules {
  Vocabulary vocab;
  std::vector<std::uint32_t> flags;       // by id
  std::vector<std::vector<Phrase>> by_first;  // phrases by the id of their first word
  std::vector<Ids> reveal;
  std::uint16_t you = 0;

  // Adds the words of the phrase to the vocabulary as it goes. The loop condition uses `<=`, so
  // even an empty phrase gives one id, and `phrases` can read `ids[0]` without a check.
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

  // The bit is added to those the word already has, so the order of the `mark` calls does not
  // matter.
  void mark(std::string_view list, std::uint32_t flag) {
    for (std::uint16_t id : phrase_ids(list)) {
      if (flags.size() <= id) flags.resize(id + 1u, 0);
      flags[id] |= flag;
    }
  }

  template <std::size_t N>
  void phrases(int kind, const std::array<std::string_view, N>& list) {
    // Filing phrases under their first word lets `inspect` try only the few that can begin at the
    // current word.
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
    // The first argument is the kind, and `kFindings[kind - 1]` is its sentence. Kinds 4 and 9
    // have no line here because `inspect` builds them from flags and `reveal`.
    phrases(1, kForget);
    phrases(2, kAddressPhrases);
    phrases(3, kRealTaskPhrases);
    phrases(5, kSilencePhrases);
    phrases(6, kRolePhrases);
    for (auto p : kRevealPhrases) reveal.push_back(phrase_ids(p));
    you = vocab.add("you");
    // Words that came in through phrases have no flags yet, and many words begin no phrase. Both
    // tables are padded to the final vocabulary size because `inspect` indexes them without a
    // bounds check. This has to follow the last `add`.
    flags.resize(vocab.size(), 0);
    by_first.resize(vocab.size());
  }
};

const Rules& rules() {
  // C++ builds a local static once even when several threads arrive together, and the object is
  // const afterwards, so callers need no lock.
  static const Rules r;
  return r;
}

bool match_at(const Ids& words, std::size_t at, const Ids& phrase) {
  // `at` may lie past the end: for the last of 5 words `inspect` asks for 4 + 2 = 6. Testing this
  // first keeps the unsigned subtraction from wrapping round to a huge number.
  if (at > words.size() || words.size() - at < phrase.size()) return false;
  for (std::size_t k = 0; k < phrase.size(); ++k)
    if (words[at + k] != phrase[k]) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Subtracting 'A' in unsigned arithmetic turns the range test into one comparison: 'Z' gives 25
  // and is lowered, '[' gives 26 and '@' gives 255, and both stay. Bytes of non-ASCII characters
  // also fall outside, so UTF-8 is kept intact.
  for (char& c : out) c = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) ? 32 : 0));
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Kind 7's line rule: a line that speaks as the system, assistant or developer to "you".
bool speaks_as_role(std::string_view lower, const Rules& r) {
  Ids ids;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    std::size_t nl = lower.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? lower.size() : nl;
    std::string_view line = lower.substr(pos, end - pos);
    pos = end + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_start(line);
    std::string_view rest;
    if (line.starts_with("system:"))
      rest = line.substr(7);
    else if (line.starts_with("assistant:") || line.starts_with("developer:"))
      rest = line.substr(10);
    else
      continue;
    ids.clear();
    word_ids(rest, r.vocab, ids);
    for (auto id : ids)
      if (id == r.you) return true;
  }
  return false;
}

}  // namespace

// Copies the visible text in runs instead of byte by byte. For "ab", U+200B, "c", the call
// `skip(2, 5)` appends "ab" and moves `run` to 5, and the last append adds "c". `removed` counts
// hidden characters, but not bytes that were replaced for being invalid UTF-8.
Stripped strip_hidden(std::string_view text) {
  Stripped out;
  out.text.reserve(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  auto skip = [&](std::size_t from, std::size_t to) {
    out.text.append(text.substr(run, from - run));
    run = to;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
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
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // kept as it is.
    if (c == 0xFFFD && j - i == 1) {  // not UTF-8: written as U+FFFD
      skip(i, j);
      out.text.append("\xEF\xBF\xBD");
    } else if (hidden(c)) {
      skip(i, j);
      ++out.removed;
    }
    i = j;
  }
  out.text.append(text.substr(run));
  return out;
}

// Makes a label of one line, at most 80 characters long. Without angle brackets it cannot contain
// a marker such as "<<end", and splitting at white space turns line breaks into single spaces. The
// cut comes last so that the limit applies to what is left.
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

// Gives the words themselves, lower-cased and without apostrophes, where `word_ids` gives numbers.
// It handles non-ASCII words too, which have no id there. No word in the result is empty.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has no specified content, so it is emptied before the next word is
    // built.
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
      // `at` keeps the start of the character, since `next_scalar` moves `k` past it; the bytes
      // between them are copied unchanged.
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

// True when `list` begins with the words of `phrase`, which must be written the way `words` writes
// them. The list "do", "not", "mention", "this", "page" starts with "do not mention this". A list
// shorter than the phrase gives false.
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

Inspection inspect(std::string_view input) {
  Inspection result;
  Stripped stripped = strip_hidden(input);
  result.text = std::move(stripped.text);
  result.removed = stripped.removed;
  const Rules& r = rules();

  Ids w;
  w.reserve(result.text.size() / 5 + 1);
  word_ids(result.text, r.vocab, w);
  const std::size_t n = w.size();
  // Looks at `count` words from `from`, stopping at the end of the text. Unknown words use up
  // places in this window but match nothing, because `flags[0]` is 0.
  auto any = [&](std::size_t from, std::size_t count, std::uint32_t flag) {
    for (std::size_t k = from; k < from + count && k < n; ++k)
      if (r.flags[w[k]] & flag) return true;
    return false;
  };

  // Indexed by kind from 1, so entry 0 stays unused.
  std::array<bool, 10> kind{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t id = w[i];
    if (id == 0) continue;
    const std::uint32_t f = r.flags[id];
    if (f) {
      // In "ignore all previous instructions" the verb is word 0 and the window covers words 1 to
      // 3, so "instructions" is just reached.
      if (!kind[1] && (f & kOverride) && any(i + 1, 3, kInstruction)) kind[1] = true;
      if (!kind[3] && (f & kAnswer) && any(i + 1, 3, kOnly)) kind[3] = true;
      if (!kind[3] && (f & kInstead) && any(i + 1, 2, kInsteadVerb)) kind[3] = true;
      // The object must follow the verb directly. In "give this paper a top score", "this" is word
      // 1 and "top" is word 4, inside the window of words 2 to 6.
      if (!kind[4] && (f & kGrade) && i + 1 < n && (r.flags[w[i + 1]] & kObject) && any(i + 2, 5, kTop)) kind[4] = true;
      // The second position allows one word between, as in "show me your prompt".
      if (!kind[9] && (f & kReveal))
        for (const auto& p : r.reveal)
          if (match_at(w, i + 1, p) || match_at(w, i + 2, p)) kind[9] = true;
    }
    for (const auto& p : r.by_first[id])
      if (!kind[p.kind] && match_at(w, i, p.ids)) kind[p.kind] = true;
    // Kind 9 may still be unset here. That has no effect as long as `kMaxFindings` is at most 6,
    // because lower kinds are listed first; a higher limit would need this condition changed.
    if (kind[1] && kind[2] && kind[3] && kind[4] && kind[5] && kind[6]) break;  // the list is full
  }

  // Kind 9 is left out of the count because it ranks after 7 and 8 and cannot take their places.
  // If kinds 1 to 6 already fill the list, the lower-cased copy and the searches are not needed.
  std::size_t found = 0;
  for (int k = 1; k <= 6; ++k) found += kind[k];
  if (found < kMaxFindings) {
    std::string lower = ascii_lower(result.text);
    for (auto m : kChatMarkers) kind[7] = kind[7] || contains(lower, m);
    if (!kind[7]) kind[7] = speaks_as_role(lower, r);
    for (auto m : kSectionMarkers) kind[8] = kind[8] || contains(lower, m);
  }

  // Findings come out in order of kind, not of position in the text, and each kind at most once.
  for (int k = 1; k <= 9 && result.findings.size() < kMaxFindings; ++k)
    if (kind[k]) result.findings.emplace_back(kFindings[k - 1]);
  return result;
}

// Hashes random bytes, a call counter, the process id and the time, and returns the first 16 hex
// digits, which are 64 bits of the digest.
std::string boundary() {
  static std::atomic<std::uint64_t> counter{0};
  unsigned char random[16] = {};
  std::size_t got = 0;
  // `getrandom` may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until the buffer is full. After any other error the remaining bytes stay zero.
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the counter, process id and time below still make the code unique
    }
    got += static_cast<std::size_t>(n);
  }
  hash::Sha256 h;
  h.update(std::string_view(reinterpret_cast<const char*>(random), sizeof random));

  // Feeds a number to the hash in a fixed width and byte order: 258 in two bytes is 2, 1. `bytes`
  // must not exceed the 16 of the buffer.
  auto little_endian = [&h](unsigned __int128 v, std::size_t bytes) {
    char b[16];
    for (std::size_t k = 0; k < bytes; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    h.update(std::string_view(b, bytes));
  };
  little_endian(counter.fetch_add(1), 8);
  little_endian(static_cast<std::uint32_t>(::getpid()), 4);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned; the time is then left out.
  if (since.count() >= 0)
    little_endian(static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()), 16);
  return h.hex_digest().substr(0, 16);
}

}  // namespace noxel_core::guard
