// Model answers in Markdown that once cost far more than their length once read into a client
// document and written out: the tests that hold the document path to its length and the
// benchmark that measures it (bench/document_hostile.cpp) make them here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testkit {

// One link whose text switches between plain and emphasised `switches` times (`a*b*` each) and
// whose address is `address_bytes` long: every switch starts a run inside the link.
inline std::string link_over_many_runs(std::size_t address_bytes, std::size_t switches) {
  std::string out = "See [";
  out.reserve(out.size() + 4 * switches + address_bytes + 32);
  for (std::size_t i = 0; i < switches; ++i) out += "a*b*";
  out += "](https://e.example/";
  out.append(address_bytes, 'u');
  out += ")";
  return out;
}

// The same link with strong emphasis opened `depth` times at the start of its text and closed
// after the switches: every run inside sits under `depth` marks opened inside the link. The marks
// are written "__", so that no "*" of the switches closes against them, and a plain letter ends
// the switches before they close.
inline std::string link_under_nested_strong(std::size_t address_bytes, std::size_t switches, std::size_t depth) {
  std::string out = "See [";
  out.reserve(out.size() + 4 * depth + 4 * switches + address_bytes + 32);
  for (std::size_t i = 0; i < depth; ++i) out += "__";
  for (std::size_t i = 0; i < switches; ++i) out += "a*b*";
  out += "c";
  for (std::size_t i = 0; i < depth; ++i) out += "__";
  out += "](https://e.example/";
  out.append(address_bytes, 'u');
  out += ")";
  return out;
}

// An ordinary paragraph of `bytes` bytes (one line feed at its end, no blank line), mixing bold,
// italics, code and a link with plain words.
inline std::string ordinary_mixed_paragraph(std::size_t bytes) {
  static constexpr std::string_view kSentence =
      "The quarter's **sales grew** in every region, *as the plan said*, and the `report` tool lists them; "
      "see [the figures](https://example.com/report/figures) for the details. ";
  std::string out;
  out.reserve(bytes + kSentence.size());
  while (out.size() + kSentence.size() < bytes) out += kSentence;
  out.append(bytes - 1 - out.size(), 'x');
  out += '\n';
  return out;
}

}  // namespace testkit
