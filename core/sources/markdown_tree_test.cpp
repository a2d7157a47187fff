/*
 * Tests the compact Markdown tree from both sides. Real texts go through `build`, `read` and a
 * Cursor and are compared as written-out walks, which shows that the writer and the two decoders
 * agree. Bytes put together by hand go straight to `read`, to show which forms it refuses and with
 * which error. The limits are tested at their edges, with sizes taken from `most_nodes` and
 * `most_bytes`.
 */
#include "sources/markdown_tree.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/repeat.hpp"

namespace noxel_core::markdown_tree {
namespace {

using testkit::repeat;

// A walk written out: "+kind fields" on entering, "-kind" on leaving, one step a line.
std::string walked(const Tree& tree) {
  // Indexed by the value of Kind, so the names must stand in the enum's order; the empty first
  // entry fills the place of 0, the end mark, which is no kind.
  static constexpr const char* kNames[] = {"",      "paragraph", "heading", "quote",   "list",   "item",  "table",
                                           "row",   "cell",      "block?",  "emph",    "strong", "link",  "image",
                                           "strike", "inline?",  "code_block", "html_block", "rule", "text",
                                           "html", "code",      "soft",    "hard"};
  std::string out;
  Cursor cursor(tree);
  for (Step step; cursor.next(step);) {
    out += step.enter ? "+" : "-";
    out += kNames[static_cast<int>(step.kind)];
    // Fields are printed on entering only, though a Cursor gives a container's fields again on
    // leaving.
    if (step.enter) {
      if (is_block(step.kind)) out += fmt::format("@{}:{}", step.line, step.column);
      if (step.kind == Kind::heading) out += fmt::format(" {}", step.level);
      if (step.kind == Kind::list) out += step.ordered ? fmt::format(" from {}", step.start) : " bullets";
      if (step.kind == Kind::item && step.task != Task::none) out += step.task == Task::done ? " [x]" : " [ ]";
      if (step.fenced) out += " fenced";
      if (!step.text.empty()) out += fmt::format(" \"{}\"", step.text);
    }
    out += "\n";
  }
  return out;
}

// Returns an empty string when either side fails, but records a failure as well, so a case that
// expects an empty walk cannot pass by accident.
std::string tree_of(std::string_view markdown) {
  auto built = build(markdown);
  if (!built) {
    ADD_FAILURE() << built.error();
    return "";
  }
  auto tree = read(*built, markdown.size());
  EXPECT_TRUE(tree) << tree.error();
  // The tree views the bytes in `built`, so it is walked while `built` is still alive.
  return tree ? walked(*tree) : "";
}

// What the library builds crosses whole: every kind the program reads, with its fields, where each
// block starts, and its text or address.
TEST(MarkdownTree, CarriesWhatTheLibraryBuilds) {
  EXPECT_EQ(tree_of("# Title\n\nSome *it* **bold** ~~gone~~ `code` [a](https://e.com) ![p](x.png)<b>\nnext  \nlast\n"),
            "+heading@1:1 1\n+text \"Title\"\n-heading\n"
            "+paragraph@3:1\n+text \"Some \"\n+emph\n+text \"it\"\n-emph\n+text \" \"\n+strong\n+text \"bold\"\n-strong\n"
            "+text \" \"\n+strike\n+text \"gone\"\n-strike\n+text \" \"\n+code \"code\"\n+text \" \"\n"
            "+link \"https://e.com\"\n+text \"a\"\n-link\n+text \" \"\n+image \"x.png\"\n+text \"p\"\n-image\n"
            "+html \"<b>\"\n+soft\n+text \"next\"\n+hard\n+text \"last\"\n-paragraph\n");
  // Only the list holds a number: its first is 3, and the item written as 4 has none of its own.
  EXPECT_EQ(tree_of("> quoted\n\n3. three\n4. four\n\n- [x] done\n- [ ] open\n\n---\n"),
            "+quote@1:1\n+paragraph@1:3\n+text \"quoted\"\n-paragraph\n-quote\n"
            "+list@3:1 from 3\n+item@3:1\n+paragraph@3:4\n+text \"three\"\n-paragraph\n-item\n"
            "+item@4:1\n+paragraph@4:4\n+text \"four\"\n-paragraph\n-item\n-list\n"
            "+list@6:1 bullets\n+item@6:1 [x]\n+paragraph@6:7\n+text \"done\"\n-paragraph\n-item\n"
            "+item@7:1 [ ]\n+paragraph@7:7\n+text \"open\"\n-paragraph\n-item\n-list\n+rule@9:1\n");
  EXPECT_EQ(tree_of("| a | b |\n|---|---|\n| 1 |\n\n```js\nx\n```\n\n    indented\n\n<div>\nhi\n</div>\n"),
            "+table@1:1\n+row@1:1\n+cell@1:2\n+text \"a\"\n-cell\n+cell@1:6\n+text \"b\"\n-cell\n-row\n"
            "+row@3:1\n+cell@3:2\n+text \"1\"\n-cell\n+cell@3:0\n-cell\n-row\n-table\n"
            "+code_block@5:1 fenced \"x\n\"\n+code_block@9:5 \"indented\n\"\n+html_block@11:1 \"<div>\nhi\n</div>\n\"\n");
  // A reference link carries its definition's destination.
  EXPECT_EQ(tree_of("[x]\n\n[x]: https://e.com/a \"T\"\n"),
            "+paragraph@1:1\n+link \"https://e.com/a\"\n+text \"x\"\n-link\n-paragraph\n");
  EXPECT_EQ(tree_of(""), "");
}

// A tree larger than the text's length allows is refused as the library builds it: one long
// reference definition used many times would otherwise be copied into every link.
TEST(MarkdownTree, BuildingStopsAtTheBoundOfTheText) {
  // The text has 6 + 5,000 + 2 + 4,000 = 9,008 bytes, which allow 9,008 × 12 + 4,194,304 =
  // 4,302,400 bytes of tree.
  const std::string text = "[x]: /" + std::string(5'000, 'u') + "\n\n" + repeat("[x] ", 1'000);
  // Guards the premise: the addresses alone would take 5,000,000 bytes. Were the bounds raised
  // past that, this line would fail rather than the refusal below.
  ASSERT_GT(1'000 * 5'000u, most_bytes(text.size()));
  auto built = build(text);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), kTooLarge);
  // The same definition used a few times is built.
  EXPECT_TRUE(build("[x]: /" + std::string(5'000, 'u') + "\n\n" + repeat("[x]", 10)));
}

// The program checks every byte of what the reader sent before it reads any of it.
TEST(MarkdownTree, ReadingRefusesWhatTheReaderNeverWrites) {
  // A tree the library built must read first, so the refusals below are not those of a `read` that
  // refuses everything.
  auto good = build("# T\n\n- a *b*\n");
  ASSERT_TRUE(good);
  ASSERT_TRUE(read(*good, 14));
  const auto node = [](Kind kind) { return std::string(1, static_cast<char>(kind)); };
  const std::string para = node(Kind::paragraph) + "\x01\x01";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t text_bytes;
    std::string_view error;
  } cases[] = {
      {"an unknown kind", std::string(1, '\x18'), 100, kUnreadable},
      {"an end with nothing open", para + '\0' + '\0', 100, kUnreadable},
      {"a container left open", para, 100, kUnreadable},
      {"a block without its place", node(Kind::paragraph), 100, kUnreadable},
      {"a number that does not end", node(Kind::paragraph) + "\x81\x81", 100, kUnreadable},
      {"a number past 32 bits", node(Kind::paragraph) + "\xFF\xFF\xFF\xFF\x7F\x01" + '\0', 100, kUnreadable},
      {"a line past the text", node(Kind::paragraph) + "\x66\x01" + '\0', 100, kUnreadable},
      {"a heading of level 7", node(Kind::heading) + "\x01\x01\x07" + '\0', 100, kUnreadable},
      {"a list of a third kind", node(Kind::list) + "\x01\x01\x02\x00" + '\0', 100, kUnreadable},
      {"a task box of a third kind", node(Kind::item) + "\x01\x01\x03" + '\0', 100, kUnreadable},
      {"text longer than what is left", node(Kind::text) + "\x05" + "abc", 100, kUnreadable},
      {"a leaf with an end", node(Kind::text) + "\x01" + "a" + '\0', 100, kUnreadable},
      {"more nodes than the text allows", repeat(node(Kind::softbreak), most_nodes(0) + 1), 0, kTooLarge},
      {"more bytes than the text allows", node(Kind::text) + "\x80\x80\x80\x02" + std::string(most_bytes(0), 'a'), 0,
       kTooLarge},
  };
  for (const Case& c : cases) {
    auto tree = read(c.bytes, c.text_bytes);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error(), c.error) << c.name;
  }
  // Within the bounds, the same forms read.
  EXPECT_TRUE(read(repeat(node(Kind::softbreak), most_nodes(0)), 0));
  EXPECT_TRUE(read(node(Kind::paragraph) + "\x65\x01" + '\0', 100));
}

}  // namespace
}  // namespace noxel_core::markdown_tree
