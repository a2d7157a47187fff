// noxel_deck: a PowerPoint deck from a Markdown file as a program, for the whole-program
// comparison with pandoc -t pptx (bench/deck_compare.sh).
//   noxel_deck IN.md OUT.pptx              the deck of IN.md (title "Quarterly review"), written as
//                                          the new file OUT.pptx
//   noxel_deck --markdown SLIDES OUT.md    writes a Markdown file whose deck has SLIDES slides: the
//                                          title slide and one section per further slide, the
//                                          sections taking turns at bullet points, wrapped paragraphs
//                                          and a six-column table
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "deck_markdown.hpp"
#include "documents/deck.hpp"
#include "documents/office_export.hpp"
#include "whole_file.hpp"

namespace {

// The title slide and one section per further slide, the kinds taking turns.
std::string deck_markdown(int slides) {
  std::string body;
  for (int s = 1; s < slides; ++s) body += fernhive_bench::deck_section(s, (s - 1) % 3);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--markdown") {
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << deck_markdown(std::atoi(argv[2]));
    return out ? 0 : 1;
  }
  if (argc != 3) {
    std::fputs("usage: noxel_deck IN.md OUT.pptx | noxel_deck --markdown SLIDES OUT.md\n", stderr);
    return 2;
  }
  std::string markdown;
  if (!fernhive_bench::read_whole_file(argv[1], markdown)) {
    std::fprintf(stderr, "noxel_deck: cannot read %s\n", argv[1]);
    return 1;
  }
  auto document = noxel_core::office_export::parse("Quarterly review", "For the board", markdown);
  if (!document) {
    std::fprintf(stderr, "noxel_deck: %s\n", document.error().c_str());
    return 1;
  }
  // Measured against the 30-second limit, not cut by it: on a busy machine a deck's wall time can
  // pass it while its own CPU time stays well inside.
  noxel_core::office_export::RuntimeLimits limits;
  limits.time = std::chrono::minutes(10);
  auto made = noxel_core::office_export::deck(*document, argv[2], limits, {});
  if (!made) {
    std::fprintf(stderr, "noxel_deck: %s\n", made.error().c_str());
    return 1;
  }
  return 0;
}
