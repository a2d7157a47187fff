// The JSON reader, both value forms, with and without refusing repeated keys. Both forms must
// agree on every input, and what the writer makes of a value must read back as the same value.
// A document that is one number reads as the C library reads it: a number too large for a double
// is refused, one too small for it reads as zero, whatever its digits and exponent look like.
#include <cmath>
#include <cstdlib>
#include <string>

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

// The document without the white space around it, when what is left is made of the characters of
// a number only; otherwise empty.
std::string lone_number(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const std::string_view token = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  if (token.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return {};
  return std::string(token);
}

void number_as_strtod_reads_it(std::string_view text) {
  const std::string token = lone_number(text);
  if (token.empty()) return;
  const auto value = json::parse(text);
  const double expected = std::strtod(token.c_str(), nullptr);
  const bool overflow = std::isinf(expected);
  if (!value) {
    if (value.error().starts_with("number out of range"))
      fuzz::check(overflow, "only a number too large for a double is out of range");
    return;
  }
  fuzz::check(!overflow, "a number too large for a double is refused");
  fuzz::check(value->is_number(), "a number reads as a number");
  const double got = value->get<double>();
  fuzz::check(got == expected && std::signbit(got) == std::signbit(expected), "a number reads as its nearest double");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  one_mode(text, {});
  one_mode(text, {.refuse_duplicates = true});
  number_as_strtod_reads_it(text);
  // A document without repeated keys reads the same in both modes.
  const auto lenient = json::parse(text);
  const auto strict = json::parse(text, {.refuse_duplicates = true});
  if (strict) fuzz::check(lenient.has_value() && *lenient == *strict, "refusing repeats changes no accepted value");
  return 0;
}
