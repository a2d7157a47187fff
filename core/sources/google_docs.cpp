#include "sources/google_docs.hpp"

namespace noxel_core::google_docs {

FormPost::~FormPost() = default;

std::string encode(std::string_view text) {
  static constexpr char hexdig[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hexdig[b >> 4]);
      out.push_back(hexdig[b & 15]);
    }
  }
  return out;
}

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
