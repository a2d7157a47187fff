/*
 * Finds where an HTTP/1.x request head ends in received bytes and turns that head into a method,
 * target, path, query, header list and declared body length. A caller asks head_length for the
 * size first, then hands parse the bytes without the closing blank line, because a leftover empty
 * line would be refused as a field without a colon. parse works front to back on views of the
 * input, stops at the first rule broken and copies text into the result only once it has passed
 * its checks. No state is kept between calls.
 */
#include "util/http_head.hpp"

#include <charconv>

#include "util/text.hpp"

namespace noxel_core::http_head {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The characters of an RFC 9110 token (method and field names).
bool head_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool head_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!head_token_char(c)) return false;
  }
  return true;
}

// A field value may hold visible bytes, blanks, tabs and bytes above 0x7F; no other controls.
bool head_value_allowed(std::string_view value) {
  for (char c : value) {
    // char may be signed, and a byte such as 0xC3 would then compare as negative and be refused as
    // a control character.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// A target holds visible ASCII only (no blanks, no controls).
bool head_target_allowed(std::string_view target) {
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

std::string_view head_trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::unexpected<Refusal> head_refusal(std::string why, int status = 400) { return std::unexpected(Refusal{status, std::move(why)}); }

}  // namespace

const std::string* Head::header(std::string_view name) const {
  // The comparison is exact, so a name with capitals finds nothing. The pointer given back looks
  // into `headers` and holds only while that vector is neither changed nor destroyed.
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::size_t> head_length(std::string_view bytes) {
  const std::size_t end = bytes.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return end + kHeadEnd.size();
}

std::expected<Head, Refusal> parse(std::string_view head) {
  Head out;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  // Without a first blank, npos is passed on instead of searching from npos + 1, which wraps to 0.
  // One test then covers a missing target and a missing version.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return head_refusal("The request line is not understood.");
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  // Takes everything after the second blank, so a third blank or trailing text makes the version
  // comparison fail.
  const std::string_view version = line.substr(second + 1);
  if (!head_token(method)) return head_refusal("The request line is not understood.");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return head_refusal("Only HTTP/1.1 is spoken here.");
  if (target.empty() || target.front() != '/' || !head_target_allowed(target)) {
    return head_refusal("The request's target is not a path.");
  }
  out.method = std::string(method);
  out.target = std::string(target);
  // Only the first "?" divides the target: "/a?b?c" gives the path "/a" and the query "b?c".
  const std::size_t question = target.find('?');
  out.path = std::string(target.substr(0, question));
  out.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));

  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t next = rest.find("\r\n");
    const std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    const std::size_t colon = field.find(':');
    // A blank is not a token character, so "Host : x" is refused here, as is a continuation line
    // that starts with a blank.
    if (colon == std::string_view::npos || !head_token(field.substr(0, colon))) {
      return head_refusal("A request header is not understood.");
    }
    const std::string_view value = head_trim_blanks(field.substr(colon + 1));
    // Only CR LF pairs split fields, so a lone CR or LF is still inside the value and is caught
    // here.
    if (!head_value_allowed(value)) return head_refusal("A request header is not understood.");
    out.headers.emplace_back(text::ascii_lower(field.substr(0, colon)), std::string(value));
  }

  // Comes before the length is looked at, so a request with both headers is answered with 501.
  if (out.header("transfer-encoding") != nullptr) {
    return head_refusal("Request bodies must come with a Content-Length.", 501);
  }
  const std::string* declared = nullptr;
  for (const auto& [name, value] : out.headers) {
    if (name != "content-length") continue;
    // Compares text, not numbers: "12" and "012" count as different lengths.
    if (declared != nullptr && *declared != value) return head_refusal("The request has two different lengths.");
    declared = &value;
  }
  if (declared != nullptr) {
    const char* begin = declared->data();
    const char* end = begin + declared->size();
    // For an unsigned target from_chars takes no sign and no leading white space. An empty or too
    // large value sets `error`, and "1x" leaves `stop` short of `end`, so both must be tested.
    auto [stop, error] = std::from_chars(begin, end, out.content_length);
    if (error != std::errc() || stop != end) {
      return head_refusal("The request's Content-Length is not a number.");
    }
  }
  return out;
}

}  // namespace noxel_core::http_head
