/*
 * Tests parse_queue with a table of Markdown inputs and finish with direct calls. summary flattens
 * each post to one string, so a table row states the whole expected result, including the order of
 * the posts and that no others appear.
 */
#include "outbound/social.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noxel_core::social {
namespace {

// One line per post: "heading | text | hashtags | visual | alt", line feeds shown as "/".
std::vector<std::string> summary(std::string_view markdown) {
  // Takes its string by value because it overwrites the line feeds in place.
  auto flat = [](std::string s) {
    for (auto& c : s)
      if (c == '\n') c = '/';
    return s;
  };
  std::vector<std::string> out;
  for (const auto& p : parse_queue(markdown))
    out.push_back(flat(p.heading + " | " + p.text + " | " + p.hashtags + " | " + p.visual + " | " + p.alt_text));
  return out;
}

// Empty parts keep their separators, so a post with only text ends in three bars. In the row on
// skipped fences, the "~~~" inside the backticks changes nothing, the second backtick line closes
// the fence, and the next "~~~" opens one that hides "# Post 3"; "Text: b" therefore still belongs
// to Post 1, giving "a/b".
TEST(SocialQueue, EdgeCases) {
  struct Case {
    const char* name;
    const char* markdown;
    // An empty list means that the input must give no post.
    std::vector<std::string> posts;
  } cases[] = {
      {"empty queue", "", {}},
      {"no post heading", "# Summary\n- Text: hello\n", {}},
      {"a full post",
       "# Post 1 \xC2\xB7 LinkedIn\n- **Text:** We shipped.\n- **Hashtags:** #launch #team\n"
       "- **Visual direction:** A photo\n- **Alt text:** Five people\n",
       {"Post 1 \xC2\xB7 LinkedIn | We shipped. | #launch #team | A photo | Five people"}},
      {"a later heading ends the post and opens none",
       "## Post 2 \xE2\x80\x94 X\n- Text: one\n# Summary\n- Text: skipped\n",
       {"Post 2 \xE2\x80\x94 X | one |  |  | "}},
      {"no space after the hashes is no heading",
       "## Post 2\n- Text: one\n#Post 3\n",
       {"Post 2 | one/#Post 3 |  |  | "}},
      {"seven hashes are no heading", "# Post\nText: a\n####### Post 9\n", {"Post | a/####### Post 9 |  |  | "}},
      {"heading forms",
       "# Postscript\nText: no\n# post:1\nText: a\n# Post-3\nText: b\n# POST\nText: c\n# Post7\nText: d\n",
       {"post:1 | a |  |  | ", "Post-3 | b |  |  | ", "POST | c |  |  | ", "Post7 | d |  |  | "}},
      {"bullets and bold around labels",
       "# Post 1\n- **Text:** Hello\n# Post 2\n* Text: Hello\n# Post 3\n\xE2\x80\xA2 text : Hello\n",
       {"Post 1 | Hello |  |  | ", "Post 2 | Hello |  |  | ", "Post 3 | Hello |  |  | "}},
      {"no labels: all lines are the text",
       "# Post 1\n- First line\n\n  **Second** line  \n",
       {"Post 1 | - First line/Second line |  |  | "}},
      {"hashtags without text", "# Post 1\nHashtags: #a\n", {}},
      {"an empty text label, then a line", "# Post 1\nText:\nloose afterwards? no: it joins the text\n",
       {"Post 1 | loose afterwards? no: it joins the text |  |  | "}},
      {"only an empty text label", "# Post 1\nText:\n# Post 2\nText: b\n", {"Post 2 | b |  |  | "}},
      {"unknown label continues the section",
       "# Post 1\n- Text: Hello\n- Character count: 212\nCopy: second\n",
       {"Post 1 | Hello/- Character count: 212/second |  |  | "}},
      {"loose lines before the first label are dropped when there is text",
       "# Post 1\nintro\nText: body\n",
       {"Post 1 | body |  |  | "}},
      {"fenced lines are skipped, headings included",
       "# Post 1\nText: a\n```\n# Post 2\nText: inside\n~~~\n```\n~~~\n# Post 3\n~~~\nText: b\n",
       {"Post 1 | a/b |  |  | "}},
      {"a tilde fence closes only on tildes",
       "# Post 1\n  ~~~md\nText: x\n```\n~~~\nText: y\n",
       {"Post 1 | y |  |  | "}},
      {"carriage returns", "# Post 1\r\nText: a\r\nHashtag: #b\r\n", {"Post 1 | a | #b |  | "}},
      {"label names", "# Post\nPost text: t\nImage: i\nAlt: a\nhashtag: h\n", {"Post | t | h | i | a"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(summary(c.markdown), c.posts) << c.name;
}

// Calls finish with padded lines, which take_line would already have trimmed, so the trimming seen
// here is done by finish itself.
TEST(SocialQueue, FinishJoinsAndTrims) {
  // The hashtags join to "#x" and a line feed, which the trim removes; "loose" is ignored because
  // there is text.
  auto post = finish("H", {" a", "b "}, {"#x", ""}, {}, {"alt"}, {"loose"});
  // Must be an ASSERT: it leaves the test before an empty result is dereferenced below.
  ASSERT_TRUE(post);
  EXPECT_EQ(*post, (QueuedPost{"H", "a\nb", "#x", "", "alt"}));
  EXPECT_EQ(finish("H", {}, {}, {}, {}, {"  one", "two  "})->text, "one\ntwo");
  EXPECT_FALSE(finish("H", {}, {}, {}, {}, {}));
  // One empty text line is what a bare "Text:" label produces. The list is not empty although its
  // joined text is, so the loose line may not step in.
  EXPECT_FALSE(finish("H", {""}, {}, {}, {}, {"loose"}));
}

}  // namespace
}  // namespace noxel_core::social
