#include "textsafety/redact.hpp"

#include <array>
#include <type_traits>

#include "util/text.hpp"

namespace noxel_core::redact {
namespace {

constexpr std::array<std::string_view, 14> kDropped = {
    "email",         "password",      "cookie",   "secret",  "authorization", "token",         "access_token",
    "refresh_token", "id_token",      "api_key",  "apiKey",  "headers",       "workspaceName", "env",
};

bool core_trim_char(char c) {
  switch (c) {
    case ',': case ';': case ':': case '(': case ')': case '<': case '>': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool token_char(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_';
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return true;
}

bool is_digest(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!hex_digit(c)) return false;
  return true;
}

bool looks_like_token(std::string_view core) {
  if (core.size() < 32) return false;
  for (char c : core)
    if (!token_char(c)) return false;
  return !is_uuid(core) && !is_digest(core);
}

bool is_dropped(std::string_view name) {
  for (auto d : kDropped)
    if (d == name) return true;
  return false;
}

template <typename J>
J scrub_json(const J& value, std::string_view home) {
  if (value.is_string()) return J(scrub_str(value.template get_ref<const std::string&>(), home));
  if (value.is_array()) {
    J out = J::array();
    for (const auto& e : value) out.push_back(scrub_json(e, home));
    return out;
  }
  if (value.is_object()) {
    J out = J::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!is_dropped(it.key())) out[it.key()] = scrub_json(it.value(), home);
    return out;
  }
  if constexpr (std::is_same_v<J, json::Value>) {
    // Text carried already written stands for a value: that value is scrubbed and carried again.
    if (auto held = json::carried(value)) {
      const json::Ordered scrubbed = scrub_json(*held, home);
      return json::written_record(value) ? json::written(scrubbed) : json::prewritten(json::compact(scrubbed));
    }
  }
  return value;
}

}  // namespace

std::string scrub_word(std::string_view word) {
  std::size_t a = 0, b = word.size();
  while (a < b && core_trim_char(word[a])) ++a;
  while (b > a && core_trim_char(word[b - 1])) --b;
  std::string_view core = word.substr(a, b - a);
  const char* replacement = nullptr;
  std::size_t at = core.find('@');
  if (at != std::string_view::npos && core.find('.', at) != std::string_view::npos)
    replacement = "[email]";
  else if (looks_like_token(core))
    replacement = "[token]";
  if (!replacement) return std::string(word);
  std::string out(word.substr(0, a));
  out += replacement;
  out += word.substr(b);
  return out;
}

std::string scrub_str(std::string_view text, std::string_view home) {
  std::string replaced;
  if (!home.empty()) {
    replaced.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, pos)) {
      replaced.append(text.substr(pos, at - pos));
      replaced += '~';
      pos = at + home.size();
    }
    replaced.append(text.substr(pos));
    text = replaced;
  }

  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;  // start of the current word
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = text::next_scalar(text, i);
    bool space = c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : text::is_white_space(c);
    if (!space) continue;
    out += scrub_word(text.substr(start, at - start));
    out.append(text.substr(at, i - at));
    start = i;
  }
  out += scrub_word(text.substr(start));
  return out;
}

json::Value scrub_value(const json::Value& value, std::string_view home) { return scrub_json(value, home); }

json::Ordered scrub_value(const json::Ordered& value, std::string_view home) { return scrub_json(value, home); }

}  // namespace noxel_core::redact
