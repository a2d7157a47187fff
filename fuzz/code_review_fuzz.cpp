// Code drafts: the bundle a code-writing model answers with, and the stored draft record. Byte 0
// picks the form: odd the rest is a bundle, even a draft. Each reads back from its own written
// form, and a bundle's limits are checked without fault whatever it holds.
#include "code/code_review.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    const auto bundle = code_review::read_bundle(rest);
    if (!bundle) return 0;
    (void)code_review::validate(*bundle);
    const auto again = code_review::read_bundle(code_review::bundle_text(*bundle));
    fuzz::check(again.has_value() && *again == *bundle, "the bundle's text reads back as the bundle");
    return 0;
  }
  const auto draft = code_review::read_draft(rest);
  if (!draft) return 0;
  const auto again = code_review::read_draft(code_review::draft_text(*draft));
  fuzz::check(again.has_value() && *again == *draft, "the draft's file reads back as the draft");
  return 0;
}
