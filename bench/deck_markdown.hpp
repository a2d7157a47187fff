// The Markdown of the benchmark decks: one section per slide after the title slide, in one of three
// kinds (bullet points, wrapped paragraphs, a six-column table).
#pragma once

#include <string>

namespace fernhive_bench {

enum DeckSectionKind { kDeckText = 0, kDeckWrapped = 1, kDeckTable = 2 };

// Section `s` (from 1) of the given kind, ending in a blank line.
inline std::string deck_section(int s, int kind) {
  std::string body = "## Section " + std::to_string(s) + "\n\n";
  if (kind == kDeckText) {
    for (int line = 0; line < 7; ++line)  // 8 blocks a section: 250 slides stay within 2,000 blocks
      body += "- Point " + std::to_string(line) + " of the section, with **bold** words and a `code` span\n";
    body += "\n";
  } else if (kind == kDeckWrapped) {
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
  return body;
}

}  // namespace fernhive_bench
