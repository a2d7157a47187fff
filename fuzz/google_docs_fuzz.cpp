// What the Google Docs sign-in and reader take from outside: a document's JSON from the Docs API,
// the browser's redirect line, a pasted document link and the stored sign-in text. Byte 0 picks
// the form; the rest is the input.
#include <string>
#include <string_view>

#include "sources/google_docs.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

// Runs one reader per input and checks its promises; a refused input simply ends the run, since
// refusing is a valid answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no form byte, and size - 1 below would wrap around to a huge length.
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto document = json::parse(rest);
      if (!document) return 0;
      const auto md = google_docs::to_markdown(*document);
      // The ends_with test runs first, so size() - 1 is never taken of an empty text. A lone "\n"
      // passes with 0 equal to 0; white space left before the last line feed makes the trimmed
      // size smaller and fails.
      fuzz::check(md.text.ends_with("\n") && text::trim_end(md.text.substr(0, md.text.size() - 1)).size() ==
                                                 md.text.size() - 1,
                  "the text ends in exactly one line feed");
      fuzz::check(md.notes.size() <= 2, "at most the parts note and the pictures note");
      return 0;
    }
    case 1: {
      const std::string decoded = google_docs::decode(rest);
      fuzz::check(text::is_valid_utf8(decoded), "decoding gives valid UTF-8");
      // U+FFFD takes three bytes in UTF-8, so 10 undecodable bytes may become at most 30.
      fuzz::check(decoded.size() <= 3 * rest.size(), "decoding grows at most by replacement characters");
      const auto code = google_docs::code_from(rest, "S");
      if (code) fuzz::check(!code->empty(), "a code is never empty");
      return 0;
    }
    case 2: {
      if (const auto id = google_docs::doc_id(rest))
        fuzz::check(id->size() >= 20 && id->size() <= 100 &&
                        id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                            std::string::npos,
                    "a document id is 20 to 100 letters, digits, dashes and underscores");
      return 0;
    }
    default: {
      // Accepted text must match what to_store writes byte for byte, so a second spelling of the
      // same token fails.
      if (const auto token = google_docs::from_store(rest))
        fuzz::check(google_docs::to_store(*token) == rest, "only the text to_store writes reads back");
      // Bytes that are not valid UTF-8 must read back as nothing, not as an altered token.
      fuzz::check(google_docs::from_store(google_docs::to_store(rest)) ==
                      (text::is_valid_utf8(rest) ? std::optional<std::string>(std::string(rest)) : std::nullopt),
                  "a stored sign-in reads back");
      return 0;
    }
  }
}
