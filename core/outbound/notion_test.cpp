/*
 * Checks both halves of the Notion helpers against tables of plain input and expected output. Ids
 * and refusals are compared as strings; blocks are first flattened to "type: text" so that a whole
 * body can be compared as one list.
 */
#include "outbound/notion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"

namespace noxel_core::writes {
namespace {

// The accepted spellings all lead to one dashed lower-case id. An https address on another host
// gets the second sentence; a wrong scheme, a missing id, 31 digits or a "g" among the digits gets
// the first.
TEST(NotionPageId, AddressesAndIds) {
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  const std::string a = "paste the address of a Notion page, or its 32-character id";
  const std::string b = "that is not a Notion address (notion.so or notion.site)";
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"https://www.notion.so/team/Launch-Plan-0123456789abcdef0123456789abcdef", id},
      {"https://notion.so/0123456789abcdef0123456789abcdef?pvs=4#frag", id},
      {"https://acme.notion.site/Page-0123456789ABCDEF0123456789ABCDEF", b},
      {"https://www.notion.site/Page-0123456789ABCDEF0123456789ABCDEF", id},
      {"  0123456789ABCDEF0123456789abcdef\n", id},
      {"01234567-89ab-cdef-0123-456789abcdef", id},
      {"http://www.notion.so/0123456789abcdef0123456789abcdef", a},
      {"www.notion.so/0123456789abcdef0123456789abcdef", a},
      {"https://www.notion.so", a},
      {"https://www.notion.so/", a},
      {"https://notion.so.example.com/0123456789abcdef0123456789abcdef", b},
      {"https://evil.example/0123456789abcdef0123456789abcdef", b},
      {"0123456789abcdef0123456789abcdeg", a},
      {"0123456789abcdef0123456789abcde", a},
      {"", a},
  };
  for (const auto& c : cases) {
    auto r = notion_page_id(c.in);
    // Id and refusal share the expected column, since a case yields one or the other.
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

TEST(NotionBlocks, OneBlockPerLine) {
  // Joins the pieces of a block again; a divider has no text, so its type stands alone.
  auto type_and_text = [](const json::Value& b) {
    std::string type = b["type"];
    if (type == "divider") return type;
    std::string text;
    for (const auto& piece : b[type]["rich_text"]) text += piece["text"]["content"].get<std::string>();
    return type + ": " + text;
  };
  // Near misses become paragraphs: four hashes, four dashes, "1a." and "12.x", which has no space
  // after its dot.
  std::vector<std::string> got;
  for (const auto& b : notion_blocks("### h3\r\n## h2\n# h1\n#### four\n\n   \n- a\n* b\n---\n----\n12. twelve\n"
                                     "1a. no\n12.x\n. lone\n  plain  "))
    got.push_back(type_and_text(b));
  EXPECT_EQ(got, (std::vector<std::string>{"heading_3: h3", "heading_2: h2", "heading_1: h1", "paragraph: #### four",
                                           "bulleted_list_item: a", "bulleted_list_item: b", "divider",
                                           "paragraph: ----", "numbered_list_item: twelve", "paragraph: 1a. no",
                                           "paragraph: 12.x", "paragraph: . lone", "paragraph: plain"}));

  std::string long_line;
  // Alternates a two-byte character with a one-byte one: 4,500 characters in 6,750 bytes. Cutting
  // by bytes would give four pieces instead of three.
  for (int i = 0; i < 4500; ++i) long_line += (i % 2 ? "a" : "\xC3\xA9");
  auto blocks = notion_blocks(long_line);
  ASSERT_EQ(blocks.size(), 1u);
  const auto& pieces = blocks[0]["paragraph"]["rich_text"];
  ASSERT_EQ(pieces.size(), 3u);
  std::vector<std::size_t> lengths;
  for (const auto& p : pieces) lengths.push_back(text::scalar_count(p["text"]["content"].get<std::string>()));
  EXPECT_EQ(lengths, (std::vector<std::size_t>{2000, 2000, 500}));
  EXPECT_TRUE(notion_blocks("").empty());
  // Lines of white space alone give no blocks, a CRLF line included.
  EXPECT_TRUE(notion_blocks("\n \r\n\t").empty());
}

}  // namespace
}  // namespace noxel_core::writes
