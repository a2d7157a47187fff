// The injection guard: hidden characters stripped from outside text, and the kinds of instruction
// the text tries to give. The cleaned text has nothing left to strip and is what inspection
// reports on; findings are at most six and do not change when the cleaned text is inspected. A text
// handed over whole is cleaned and inspected as one that is only looked at.
#include "support.hpp"
#include "textsafety/guard.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  const auto stripped = guard::strip_hidden(text);
  fuzz::check(text::is_valid_utf8(stripped.text), "the stripped text is valid UTF-8");
  const auto twice = guard::strip_hidden(stripped.text);
  fuzz::check(twice.removed == 0 && twice.text == stripped.text, "stripped text has nothing hidden left");

  const auto inspection = guard::inspect(text);
  fuzz::check(inspection.text == stripped.text && inspection.removed == stripped.removed,
              "inspection reports on the stripped text");
  fuzz::check(inspection.findings.size() <= guard::kMaxFindings, "at most six findings");
  fuzz::check(guard::inspect(inspection.text).findings == inspection.findings, "cleaning changes no finding");

  const auto taken = guard::strip_hidden(std::string(text));
  fuzz::check(taken.text == stripped.text && taken.removed == stripped.removed, "a text handed over strips alike");
  const auto inspected = guard::inspect(std::string(text));
  fuzz::check(inspected.text == inspection.text && inspected.findings == inspection.findings &&
                  inspected.removed == inspection.removed,
              "a text handed over is inspected alike");

  const std::string label = guard::clean_label(text);
  fuzz::check(text::scalar_count(label) <= 80, "a label is at most 80 characters");
  fuzz::check(label.find_first_of("<>") == std::string::npos, "a label has no angle brackets");
  for (const auto& word : guard::words(text)) fuzz::check(!word.empty(), "words are not empty");
  return 0;
}
