// The head of a request to a loopback server, as any local program can send it: the bytes up to
// the blank line are read into a method, a target, header fields and a declared body length, or
// refused with 400 or 501. Whatever it accepts keeps the reader's promises.
#include <string>
#include <string_view>

#include "support.hpp"
#include "util/http_head.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  const auto length = http_head::head_length(bytes);
  if (length) {
    fuzz::check(*length >= 4 && *length <= bytes.size() && bytes.substr(*length - 4, 4) == "\r\n\r\n",
                "a head ends with its blank line");
    fuzz::check(bytes.substr(0, *length - 4).find("\r\n\r\n") == std::string_view::npos, "the first blank line ends it");
  }
  const auto head = http_head::parse(length ? bytes.substr(0, *length - 4) : bytes);
  if (!head) {
    fuzz::check(head.error().status == 400 || head.error().status == 501, "a refusal is 400 or 501");
    fuzz::check(!head.error().why.empty(), "a refusal says why");
    return 0;
  }
  fuzz::check(!head->method.empty() && head->target.starts_with('/'), "a head has a method and a path");
  fuzz::check(head->target == (head->query.empty() && head->target.find('?') == std::string::npos
                                   ? head->path
                                   : head->path + "?" + head->query),
              "the path and the query make the target");
  for (const auto& [name, value] : head->headers) {
    fuzz::check(!name.empty(), "a field has a name");
    for (char c : name) fuzz::check(!(c >= 'A' && c <= 'Z'), "a field's name is lower case");
    for (char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      fuzz::check(byte >= 0x20 || c == '\t', "a field's value holds no line break");
    }
    fuzz::check(name != "transfer-encoding", "a head with Transfer-Encoding is refused");
  }
  if (head->content_length > 0) fuzz::check(head->header("content-length") != nullptr, "a length is declared");
  return 0;
}
