/*
 * Pins down which numbers, headings and notes blocks are found in a text, and which changes
 * between a draft and its polished version are reported. `problems` is tested last, on its full
 * messages in their full order, so the wording and the sequence of numbers, structure and length
 * count as part of its behaviour.
 */
#include "documents/humanise.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::humanise {
namespace {

using List = std::vector<std::string>;

TEST(Humanise, NumberTokens) {
  struct Case {
    std::string text;
    List tokens;
  };
  // Tokens come in byte order, so "1,200" precedes "12.5" because a comma sorts below "2". In
  // "12.5%% off" the first % is followed by another and stays, the second by a space and goes. The
  // dash literal is split before 42, or the hex escape would take in those digits.
  const Case cases[] = {
      {"Sales rose 12.5% to 1,200 units.", {"1,200", "12.5"}},
      {"in 2024.", {"2024"}},
      {"2024-05-01", {"01", "05", "2024"}},
      {"-3 and 3.75", {"3", "3.75"}},
      {"12.5%% off", {"12.5%"}},
      {"rate 50%,7", {"50", "7"}},
      {"no digits, just words.", {}},
      {"9 10 9", {"10", "9"}},
      {"\xE2\x80\x94" "42\xE2\x80\x94", {"42"}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers(c.text), c.tokens) << c.text;
}

TEST(Humanise, HeadingsOfALevel) {
  // "##Plan" has no space and "##" has no title, so neither counts. The indented fence line closes
  // the code block and "~~~" opens none, which is why "After" is found.
  const std::string text =
      "# Title\n"
      "## Plan ##\r\n"
      "  ##   Risks  \n"
      "### Plan\n"
      "##Plan\n"
      "##\n"
      "```\n"
      "## Inside a fence\n"
      "   ```\n"
      "~~~\n"
      "## After\n";
  EXPECT_EQ(headings(text, 1), (List{"Title"}));
  EXPECT_EQ(headings(text, 2), (List{"Plan ##", "Risks", "After"}));
  EXPECT_EQ(headings(text, 3), (List{"Plan"}));
  EXPECT_EQ(headings(text, 0), List{});
  EXPECT_EQ(notes_blocks("::: notes\nx\n:::\n  ::: notes here\n:::notes\n"), 2u);
}

// A deck of `slides` level-2 slides, each with a notes block, the last one titled `last`.
std::string deck(int slides, const std::string& last = "Questions to expect") {
  std::string out;
  for (int i = 1; i <= slides; ++i) {
    out += "## " + (i == slides ? last : "Slide") + "\n\n::: notes\nSay it.\n:::\n\n";
  }
  return out;
}

TEST(Humanise, Problems) {
  const std::string thousand(1000, 'a');
  std::string accents;  // 700 characters in 1,400 bytes
  // As bytes, 1,400 against 1,000 would be too long; as characters, 700 is just within the lower
  // bound.
  for (int i = 0; i < 700; ++i) accents += "\xC3\xA9";
  // Without this body a small heading edit would also trip the length check: the "Risks" draft
  // would grow from 10 to 15 characters.
  const std::string body = "Some longer body text that keeps the length about the same.\n";
  struct Case {
    std::string name;
    std::string draft;
    std::string polished;
    List problems;
  };
  // On 1,000 characters 700 and 1,300 still pass; 20 to 27 is 1.35 times and does not. Slide
  // titles in a deck are not compared, apart from a closing "Questions to expect", and an empty
  // draft brings no length problem.
  const Case cases[] = {
      {"identical", "# A\n\nText 1.", "# A\n\nText 1.", {}},
      {"numbers kept", "Sales rose 12.5% to 1,200 units.", "Sales climbed to 1,200 units, up 12.5%.", {}},
      {"numbers missing", "We need 3 of 4 seats", "We need three of four seats",
       {"the numbers changed (missing: 3, 4; new: none)", "the length changed from 20 to 27 characters"}},
      {"numbers new", "In the year we grew.", "In 2025 the team grew.",
       {"the numbers changed (missing: none; new: 2025)"}},
      {"five named, sorted by bytes", "1 2 3 4 5 6 7 10 9", "none of them here",
       {"the numbers changed (missing: 1, 10, 2, 3, 4; new: none)"}},
      {"order", "## A\n\n## B\n", "## B\n\n## A\n", {"the level 2 headings are in a different order"}},
      {"renamed", "## Risks\n\n" + body, "## Open risks\n\n" + body,
       {"level 2 headings changed (\"Risks\" became \"Open risks\")"}},
      {"added", "# T\n\n## A\n\n" + body, "# T\n\n## A\n### B\n\n" + body, {"level 3 headings were added (\"B\")"}},
      {"dropped two", "# T\n\n# U\n\n# V\n", "# T\n\nwords here\n", {"level 1 headings were dropped (\"U\", \"V\")"}},
      {"fenced heading ignored", "## A\n```\n## Code\n```\n", "## A\n```\n## Other\n```\n", {}},
      {"deck drops a slide", deck(12), deck(11), {"the slide count changed from 12 to 11",
                                                  "the notes blocks changed from 12 to 11"}},
      {"deck closing case-insensitive", deck(3, "QUESTIONS TO EXPECT"), deck(3, "Questions to Expect"), {}},
      {"deck closing retitled", deck(3), deck(3, "Likely questions"),
       {"the last slide is no longer headed Questions to expect"}},
      {"deck headings only counted", deck(2, "Ending"), deck(2, "Finale"), {}},
      {"length lower bound", thousand, std::string(700, 'b'), {}},
      {"length upper bound", thousand, std::string(1300, 'b'), {}},
      {"length too short", thousand, std::string(650, 'b'), {"the length changed from 1000 to 650 characters"}},
      {"length counts characters", thousand, accents, {}},
      {"empty draft", "", "Anything at all, 1.", {"the numbers changed (missing: none; new: 1)"}},
      {"order of checks", "Costs 40 and 50 in total, as budgeted for the year.", "Costs 40.",
       {"the numbers changed (missing: 50; new: none)", "the length changed from 51 to 9 characters"}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.draft, c.polished), c.problems) << c.name;
}

}  // namespace
}  // namespace noxel_core::humanise
