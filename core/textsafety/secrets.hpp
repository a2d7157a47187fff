// The secret scanner: the one gate that text passes before it leaves a project or goes to a model
// from a person's typing. It looks through a text line by line for things that look like
// credentials (private keys, provider, GitHub, Slack, AWS and Google keys, JSON web tokens,
// bearer tokens, long random tokens, values assigned to password-like names) and for personal
// data (home folder paths, e-mail addresses).
//
// The scanner changes and refuses nothing; each caller decides what a finding means. It is a
// fixed set of hand-written rules (no regular expressions) and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::secrets {

struct Finding {
  // The first four characters of the matched text followed by "***" (a shorter match whole).
  std::string excerpt;
  // One of the twelve rule names: "private key", "provider key", "github token", "slack token",
  // "aws key", "google key", "jwt", "high-entropy token", "bearer token", "home path",
  // "email address", "secret assignment".
  std::string rule;
  // 1-based line of the scanned text.
  std::uint64_t line = 0;
  // True only for "home path" and "email address".
  bool personal = false;

  bool operator==(const Finding&) const = default;
};

// Every finding in the text, line by line and within a line in the order the rules run. The
// same (line, rule, excerpt) is never listed twice.
std::vector<Finding> scan(std::string_view text);

// Whether a value is an example or template value rather than a real secret: it starts like a
// template or variable ("[", "{", "$", "%", "<"), contains a word such as "example" or "your",
// or repeats one character throughout.
bool placeholder(std::string_view value);

}  // namespace noxel_core::secrets
