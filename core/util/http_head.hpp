// The head of one HTTP/1.x request read from outside bytes: its request line and header fields,
// with the length of the body it declares. The loopback servers judge a request on its head alone
// (its Host, Origin, method, path and credential) before they read a byte of its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noxel_core::http_head {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Head {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", without it
  Fields headers;      // names in lower case, values without surrounding blanks, in order
  std::uint64_t content_length = 0;  // the declared body length; 0 without a Content-Length

  // The first header of that lower-case name, or none.
  const std::string* header(std::string_view name) const;
};

// Why a head was refused, with the status to answer it with: 400 (not understood) or 501 (a body
// framing this reader does not take, such as Transfer-Encoding).
struct Refusal {
  int status = 400;
  std::string why;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The length of the head at the start of `bytes`, its closing blank line included; none while the
// blank line has not arrived.
std::optional<std::size_t> head_length(std::string_view bytes);

// Reads a head: `head` is its bytes without the closing blank line. The request line must be
// "METHOD TARGET HTTP/1.1" (or 1.0) with a token method and a target that begins with "/"; every
// field must be "name: value" with a token name and no control characters in its value. A body
// is declared only by one Content-Length of decimal digits (repeated fields must agree); any
// Transfer-Encoding is refused with 501. Never reads beyond `head`.
std::expected<Head, Refusal> parse(std::string_view head);

}  // namespace noxel_core::http_head
