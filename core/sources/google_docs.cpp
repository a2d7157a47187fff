#include "sources/google_docs.hpp"

#include "util/text.hpp"

namespace noxel_core::google_docs {

FormPost::~FormPost() = default;

std::string encode(std::string_view text) { return text::percent_encode(text); }

std::string form_body(const std::vector<FormField>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += encode(key);
    body.push_back('=');
    body += encode(value);
  }
  return body;
}

}  // namespace noxel_core::google_docs
