// Redaction: rewrites text or JSON that is about to be shown or logged so that it carries no home
// folder path, no e-mail address and no long token. The home folder becomes "~", an e-mail address
// "[email]", a long token-like word "[token]", and JSON members with sensitive names are dropped.
// It never refuses anything and keeps the layout: white space is copied unchanged.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace noxel_core::redact {

// The word rule for one run of non-white-space characters. Punctuation around the core of the
// word (, ; : ( ) < > " ') stays; the core is replaced by "[email]" when it holds an "@" with a
// "." at or after it, or by "[token]" when it is 32 or more ASCII letters, digits, "-" or "_"
// and is neither a UUID nor a 40- or 64-digit hex digest.
std::string scrub_word(std::string_view word);

// Replaces every occurrence of `home` (when not empty) by "~", then passes every word through
// scrub_word, copying the white space between words as it stands.
std::string scrub_str(std::string_view text, std::string_view home);

// A copy of the value with every string scrubbed and, at every depth, the members named "email",
// "password", "cookie", "secret", "authorization", "token", "access_token", "refresh_token",
// "id_token", "api_key", "apiKey", "headers", "workspaceName" or "env" left out. Member names are
// not scrubbed; other members keep their order. A value carried as already-written text
// (json::written, json::prewritten) is scrubbed as the value it stands for and carried again.
json::Value scrub_value(const json::Value& value, std::string_view home);
json::Ordered scrub_value(const json::Ordered& value, std::string_view home);

}  // namespace noxel_core::redact
