// The secret scanner and redaction: the gate text passes before it leaves a project, and the
// scrubbing of what is shown or logged. Findings name a line of the text and are never listed
// twice; scrubbing twice changes nothing more and leaves no home folder path behind. The values
// assigned to password-like names and the example-value test are also worked out the plain way
// (every keyword occurrence, every value walked to its end, every marker searched for) and must
// agree with the scanner's one pass over the line.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support.hpp"
#include "textsafety/redact.hpp"
#include "textsafety/secrets.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

constexpr std::string_view kHome = "/home/anna";

// Members that redaction leaves out at every depth.
constexpr std::string_view kDropped[] = {"email",    "password",      "cookie",  "secret",       "authorization",
                                         "token",    "access_token",  "refresh_token", "id_token", "api_key",
                                         "apiKey",   "headers",       "workspaceName", "env"};

void no_dropped_member(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (auto name : kDropped) fuzz::check(it.key() != name, "sensitive members are left out");
      no_dropped_member(it.value());
    }
  } else if (v.is_array()) {
    for (const auto& e : v) no_dropped_member(e);
  }
}

// The plain way of the assignment rule. It walks each value once per keyword occurrence, which
// is quadratic on a long line of signs, so only lines up to this long are compared, and no more
// than this many bytes of them per input.
constexpr std::size_t kPlainLine = 1024;
constexpr std::size_t kPlainBudget = 16 * 1024;

constexpr std::array<std::string_view, 10> kKeywords = {
    "password", "passwd", "secret", "token", "api_key", "apikey", "api-key", "access_key", "private_key", "authorization",
};
constexpr std::array<std::string_view, 8> kMarkers = {
    "your", "example", "xxxx", "redacted", "changeme", "placeholder", "****", "...",
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool plain_placeholder(std::string_view value) {
  if (value.empty()) return true;
  if (std::string_view("[{$%<").find(value.front()) != std::string_view::npos) return true;
  const std::string lower = lower_ascii(value);
  for (auto marker : kMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  std::size_t i = 0;
  const char32_t first = text::next_scalar(value, i);
  while (i < value.size())
    if (text::next_scalar(value, i) != first) return false;
  return true;
}

bool token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool quote_or_blank(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

bool value_end(std::string_view line, std::size_t i) {
  const char c = line[i];
  if (c == '"' || c == '\'' || c == ',' || c == ';') return true;
  std::size_t j = i;
  return text::is_white_space(text::next_scalar(line, j));
}

// The excerpts of the values assigned on one line, in keyword order and, for each keyword, in the
// order of its occurrences, each excerpt once.
std::vector<std::string> plain_assignments(std::string_view line) {
  const std::string lower = lower_ascii(line);
  const std::size_t n = line.size();
  std::vector<std::string> out;
  for (auto keyword : kKeywords) {
    for (std::size_t at = lower.find(keyword); at != std::string::npos; at = lower.find(keyword, at + 1)) {
      std::size_t i = at + keyword.size();
      while (i < n && token_char(line[i])) ++i;
      while (i < n && quote_or_blank(line[i])) ++i;
      if (i >= n || (line[i] != '=' && line[i] != ':')) continue;
      ++i;
      while (i < n && (quote_or_blank(line[i]) || line[i] == '=')) ++i;
      const std::size_t start = i;
      while (i < n && !value_end(line, i)) ++i;
      const std::string_view value = line.substr(start, i - start);
      if (value.size() < 8 || plain_placeholder(value)) continue;
      std::string excerpt = text::cut(value, 4) + "***";
      if (std::find(out.begin(), out.end(), excerpt) == out.end()) out.push_back(std::move(excerpt));
    }
  }
  return out;
}

// Compares the scanner's assignment findings with the plain way on the short lines of the text.
// A line where a token rule named a word is passed over: such a word is not named again as an
// assigned value, and telling which words those were needs the word rules themselves.
void same_assignments(std::string_view text, const std::vector<secrets::Finding>& findings) {
  std::size_t budget = kPlainBudget;
  std::size_t pos = 0;
  std::size_t next = 0;  // the first finding of the line
  for (std::uint64_t number = 1; pos < text.size(); ++number) {
    std::size_t end = text.find('\n', pos);
    const bool broken = end != std::string_view::npos;
    if (!broken) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (broken && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;

    std::vector<std::string> assigned;
    bool token_named = false;
    for (; next < findings.size() && findings[next].line == number; ++next) {
      const auto& f = findings[next];
      if (f.rule == "secret assignment")
        assigned.push_back(f.excerpt);
      else if (f.rule != "private key" && !f.personal)
        token_named = true;
    }
    if (token_named || line.size() > kPlainLine || line.size() > budget) continue;
    budget -= line.size();
    fuzz::check(assigned == plain_assignments(line), "assigned values are those found the plain way");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  const auto findings = secrets::scan(text);
  std::uint64_t lines = 1;
  for (char c : text) lines += c == '\n';
  std::set<std::tuple<std::uint64_t, std::string, std::string>> seen;
  std::uint64_t last_line = 0;
  for (const auto& f : findings) {
    fuzz::check(f.line >= 1 && f.line <= lines && f.line >= last_line, "findings name lines in order");
    fuzz::check(seen.emplace(f.line, f.rule, f.excerpt).second, "a finding is listed once per line");
    fuzz::check(f.personal == (f.rule == "home path" || f.rule == "email address"), "only personal rules are personal");
    last_line = f.line;
  }
  fuzz::check(secrets::scan(text) == findings, "scanning is repeatable");
  same_assignments(text, findings);
  fuzz::check(secrets::placeholder(text) == plain_placeholder(text), "example values are told as the plain way tells them");

  const std::string scrubbed = redact::scrub_str(text, kHome);
  fuzz::check(scrubbed.find(kHome) == std::string::npos, "no home folder path is left");
  fuzz::check(redact::scrub_str(scrubbed, kHome) == scrubbed, "scrubbing scrubbed text changes nothing");

  if (const auto value = json::parse(text)) no_dropped_member(redact::scrub_value(*value, kHome));
  return 0;
}
