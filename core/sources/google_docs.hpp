// Google Docs: the form POST through which the sign-in reaches Google's token endpoint, and the
// form encoder every implementation of it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::google_docs {

// One (key, value) pair of a form body.
using FormField = std::pair<std::string, std::string>;

// The answer to a form POST, whatever its status.
struct FormAnswer {
  std::uint16_t status = 0;
  std::string body;
};

class FormPost {
 public:
  virtual ~FormPost();
  // Sends one POST to `url` with the fields as an "application/x-www-form-urlencoded" body (see
  // `form_body`). Any status is an answer; only a failure to send or to read the answer is an
  // error sentence. Const, and safe to call from several threads when the object allows it.
  virtual Result<FormAnswer> post_form(std::string_view url, const std::vector<FormField>& fields) const = 0;
};

// The text percent-encoded for a form body: ASCII letters, digits, '-', '.', '_' and '~' stay;
// every other byte of the UTF-8 text becomes '%' and two upper-case hexadecimal digits.
std::string encode(std::string_view text);

// The body of a form POST: "key=value" for each field, both encoded, joined with '&' in order.
std::string form_body(const std::vector<FormField>& fields);

}  // namespace noxel_core::google_docs
