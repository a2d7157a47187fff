// The model answers the benchmarks of the client files make, hostile beside ordinary text of the
// same length (bench/document_hostile.cpp builds the files' parts from each, and
// bench/final_files_hostile.cpp makes the final files from each through the desktop program).
//
// The hostile texts are the constructions that once copied a link's address into every run inside
// it (tests/testkit/markdown_answers.hpp): one link over many switches between plain and emphasised
// text, at (address, switches) = (6,400, 5,120), (25,600, 20,480) and (100,000, 80,000) and at
// 1,000,000 bytes; the same link under strong emphasis opened 2,560, 10,240 and 40,000 times
// inside it (and 95,000 times at 1,000,000 bytes); each beside an ordinary paragraph of the same
// length that mixes bold, italics, code and a link (at 1,000,000 bytes also as sections of such
// paragraphs, in case the paragraph of that length is refused). The link's text without the link
// tells what the runs cost from what the link once cost.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "testkit/markdown_answers.hpp"

namespace fernhive_bench {

struct AnswerText {
  std::string name;  // "<kind>-<size>.md": the size in thousands of bytes ("27k") or "1m"
  std::string bytes;
};

inline std::string size_name(std::size_t bytes) { return std::to_string(bytes / 1000) + "k"; }

// Sections of a heading and a paragraph of about 1,400 bytes like the ordinary paragraph, as many
// as fill `bytes`: an ordinary text of 1,000,000 bytes that stays within the document's 2,000
// blocks.
inline std::string ordinary_sections(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    std::string part = "## Section " + std::to_string(i) + "\n\n";
    std::string paragraph = testkit::ordinary_mixed_paragraph(1'400);
    paragraph += "\n";
    if (out.size() + part.size() + paragraph.size() > bytes) break;
    out += part + paragraph;
  }
  return out + std::string(bytes - out.size(), '.');
}

// The link's text without the link, padded with plain letters to `bytes`: its runs without an
// address over them.
inline std::string switches_without_link(std::size_t bytes, std::size_t switches) {
  std::string out = "See ";
  for (std::size_t i = 0; i < switches; ++i) out += "a*b*";
  return out + std::string(bytes - out.size(), 'u');
}

// Every text; those of 1,000,000 bytes leave `heading_bytes` for the title and subtitle the text
// is made under (the export's limit of 1,000,000 bytes counts them with the text).
inline std::vector<AnswerText> answer_texts(std::size_t heading_bytes) {
  std::vector<AnswerText> out;
  struct Link {
    std::size_t address, switches, depth;
  };
  // The three sizes each construction was found at, then 1,000,000 bytes in the same proportions.
  const Link links[] = {{6'400, 5'120, 2'560}, {25'600, 20'480, 10'240}, {100'000, 80'000, 40'000}};
  for (const Link& l : links) {
    std::string runs = testkit::link_over_many_runs(l.address, l.switches);
    std::string nested = testkit::link_under_nested_strong(l.address, l.switches, l.depth);
    out.push_back({"ordinary-" + size_name(runs.size()) + ".md", testkit::ordinary_mixed_paragraph(runs.size())});
    out.push_back({"switches-without-link-" + size_name(runs.size()) + ".md",
                   switches_without_link(runs.size(), l.switches)});
    out.push_back({"hostile-link-runs-" + size_name(runs.size()) + ".md", std::move(runs)});
    out.push_back({"ordinary-" + size_name(nested.size()) + ".md", testkit::ordinary_mixed_paragraph(nested.size())});
    out.push_back({"hostile-link-nested-strong-" + size_name(nested.size()) + ".md", std::move(nested)});
  }
  // 1,000,000 bytes with the title and subtitle: 4 bytes a switch and 26 around the address.
  const std::size_t most = 1'000'000 - heading_bytes;
  const std::size_t switches = 190'476;
  out.push_back({"hostile-link-runs-1m.md", testkit::link_over_many_runs(most - 26 - 4 * switches, switches)});
  const std::size_t depth = 95'000, under = 118'000;
  out.push_back({"hostile-link-nested-strong-1m.md",
                 testkit::link_under_nested_strong(most - 27 - 4 * depth - 4 * under, under, depth)});
  out.push_back({"switches-without-link-1m.md", switches_without_link(most, switches)});
  out.push_back({"ordinary-1m.md", testkit::ordinary_mixed_paragraph(most)});
  out.push_back({"ordinary-sections-1m.md", ordinary_sections(most)});
  return out;
}

}  // namespace fernhive_bench
