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

#include "documents/deck.hpp"
#include "documents/office_export.hpp"

namespace {

std::string deck_markdown(int slides) {
  std::string body;
  for (int s = 1; s < slides; ++s) {
    body += "## Section " + std::to_string(s) + "\n\n";
    if (s % 3 == 1) {
      for (int line = 0; line < 7; ++line)
        body += "- Point " + std::to_string(line) + " of the section, with **bold** words and a `code` span\n";
      body += "\n";
    } else if (s % 3 == 2) {
      for (int para = 0; para < 2; ++para) {
        std::string text;
        while (text.size() < 330)
          text += "The review found that the *new onboarding flow* cut support tickets by a third. ";
        body += text + "\n\n";
      }
    } else {
      body += "| Region | Quarter | Sales | Costs | Margin | Notes on the figures |\n|---|---|---|---|---|---|\n";
      for (int row = 0; row < 3; ++row)
        body += "| North " + std::to_string(row) + " | Q" + std::to_string(row + 1) +
                " | 1,204.50 | 980.10 | 18.6% | steady growth across the year |\n";
      body += "\n";
    }
  }
  return body;
}

bool deck_read_file(const char* path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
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
  if (!deck_read_file(argv[1], markdown)) {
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
