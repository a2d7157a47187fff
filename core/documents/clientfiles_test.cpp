#include "documents/clientfiles.hpp"

#include <string>

#include <gtest/gtest.h>

namespace noxel_core::clientfiles {
namespace {

TEST(DocumentBody, TakesTheMarkdownOutOfOneOuterFence) {
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"```markdown\n# Title\n\nBody text.\n```", "# Title\n\nBody text."},
      {"  \n```md\r\n# Title\r\n  indented\n```  \n\n", "# Title\r\n  indented"},
      {"```md\n\n  keep the blank line and spaces  \n\n```", "\n  keep the blank line and spaces  \n"},
      {"```md\nline\n   ```   ", "line"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_body(c.text), c.body) << c.text;
}

TEST(DocumentBody, LeavesEverythingElseAsGiven) {
  const std::string cases[] = {
      "# Plain Markdown\n\nNo fence at all.\n",
      "```\n# Title\n```",                  // no language
      "```python\nprint(1)\n```",          // another language
      "```md title\nx\n```",               // more on the opening line
      " ```markdown\nx\n``` and more",     // the closing line is not a fence alone
      "```md\n```",                        // nothing inside
      "```md\n   \n```",                   // only white space inside
      "```md",                             // a single line
      "Intro first\n```md\nx\n```",        // text before the fence
      "```markdown\n# Doc\n\n```js\ncode\n```\n\nmore\n```",  // an inner code block
      "```md\ntext\n  ```inner\n```",      // an indented inner fence line
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(document_body(text), text) << text;
}

}  // namespace
}  // namespace noxel_core::clientfiles
