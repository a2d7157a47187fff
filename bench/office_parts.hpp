// The pieces the benches make Office files of: a fixed stream of numbers and words, so that every
// run makes the same files, and the smallest parts of a document, a workbook and a presentation.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/zip_writer.hpp"

namespace bench_office {

// A small deterministic generator, so the files are the same on every run.
class Numbers {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_ = 42;
};

inline std::string words(Numbers& n, int count) {
  static constexpr std::string_view kWords[] = {"quarterly", "figures", "region", "north", "plan",   "costs",
                                                "held",      "steady",  "ahead", "spring", "notes", "budget"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[n.next() % std::size(kWords)];
  }
  return out;
}

inline std::string relationship(const std::string& id, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Target=\"" + target + "\"/>";
}

inline std::string slide_xml(const std::vector<std::string>& paragraphs) {
  std::string xml = "<p:sld><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Body\"/></p:nvSpPr><p:txBody>";
  for (const auto& p : paragraphs) xml += "<a:p><a:r><a:rPr lang=\"en-GB\"/><a:t>" + p + "</a:t></a:r></a:p>";
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

inline std::string docx_of(const std::string& body) {
  return testkit::zip_of({{"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}});
}

}  // namespace bench_office
