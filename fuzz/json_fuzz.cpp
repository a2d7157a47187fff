// The JSON reader, both value forms, with and without refusing repeated keys. Both forms must
// agree on every input, and what the writer makes of a value must read back as the same value.
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

namespace {

void one_mode(std::string_view text, json::ParseOptions options) {
  const auto value = json::parse(text, options);
  const auto ordered = json::parse_ordered(text, options);
  fuzz::check(value.has_value() == ordered.has_value(), "both forms accept the same documents");
  if (!value) {
    fuzz::check(value.error() == ordered.error(), "both forms refuse with the same sentence");
    fuzz::check(!value.error().empty(), "a refusal says why");
    return;
  }
  fuzz::check(json::Value(*ordered) == *value, "both forms read the same values");

  const std::string compact = json::compact(*value);
  const auto again = json::parse(compact, {.refuse_duplicates = true});
  fuzz::check(again.has_value() && *again == *value, "compact text reads back as the value");
  fuzz::check(json::compact(*again) == compact, "writing is stable");
  const auto pretty = json::parse(json::pretty(*value));
  fuzz::check(pretty.has_value() && *pretty == *value, "pretty text reads back as the value");

  // The ordered form keeps the document's member order through writing and reading.
  const auto ordered_again = json::parse_ordered(json::compact(*ordered));
  fuzz::check(ordered_again.has_value() && *ordered_again == *ordered, "ordered text reads back in its order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  one_mode(text, {});
  one_mode(text, {.refuse_duplicates = true});
  // A document without repeated keys reads the same in both modes.
  const auto lenient = json::parse(text);
  const auto strict = json::parse(text, {.refuse_duplicates = true});
  if (strict) fuzz::check(lenient.has_value() && *lenient == *strict, "refusing repeats changes no accepted value");
  return 0;
}
