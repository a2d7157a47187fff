#include "sources/markdown_walk.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/repeat.hpp"

namespace noxel_core::markdown_walk {
namespace {

using testkit::repeat;

// Everything a node of the library's tree holds that a reader of it could see, one node a line:
// its kind, where it starts and ends, its text, address and title, a heading's level, a list's kind,
// start and tightness, a code block's fence and information. Adjacent texts are written as one
// (the library joins them itself; where they split is nothing a reader sees).
std::string written(cmark_node* root) {
  std::string out;
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
  bool in_text = false;
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (added(node)) continue;
    const auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_TEXT) {
      if (!in_text) out += "\ntext ";
      out += text(cmark_node_get_literal(node));
      in_text = true;
      continue;
    }
    in_text = false;
    out += fmt::format("\n{}{}", event == CMARK_EVENT_EXIT ? "/" : "", cmark_node_get_type_string(node));
    if (event == CMARK_EVENT_EXIT) continue;
    if ((cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK)
      out += fmt::format(" {}:{}-{}:{}", cmark_node_get_start_line(node), cmark_node_get_start_column(node),
                         cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    out += fmt::format(" [{}] <{}> \"{}\" h{} l{},{},{} f{}", text(cmark_node_get_literal(node)),
                       text(cmark_node_get_url(node)), text(cmark_node_get_title(node)),
                       cmark_node_get_heading_level(node), static_cast<int>(cmark_node_get_list_type(node)),
                       cmark_node_get_list_start(node), cmark_node_get_list_tight(node),
                       text(cmark_node_get_fence_info(node)));
    if (std::string_view(cmark_node_get_type_string(node)) == "tasklist")
      out += cmark_gfm_extensions_get_tasklist_item_checked(node) ? " [x]" : " [ ]";
  }
  return out;
}

// The tree the library builds alone.
std::string library_alone(std::string_view markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                       cmark_parser_free);
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> root(cmark_parser_finish(parser.get()), cmark_node_free);
  return written(root.get());
}

std::string walked(std::string_view markdown, Counts& counts) {
  const Document root = parse(markdown, &counts);
  return root ? written(root.get()) : "(none)";
}

const std::string kSentence = "The **plan** holds for the *quarter*, see `budget.xlsx` and [the note](https://example.com/n). ";

// Whatever the text, the tree is the one the library builds alone, and for ordinary texts it is
// built in one parse, floors and all.
TEST(MarkdownWalk, BuildsTheLibrarysOwnTree) {
  const struct {
    const char* name;
    std::string text;
    bool floors;  // the parse sets floors
  } cases[] = {
      {"a long paragraph of formatted prose", repeat(kSentence, 40), true},
      {"the same, a sentence a line", repeat(kSentence + "\n", 40), true},
      {"the same without a final line end", repeat(kSentence, 5) + "end", true},
      {"emphasis that spans links and images",
       "*a [b](u) c ![d](v) e* and **f [g](u)** then _h ![i](v) j_ and ~~k [l](u)~~ m ~n~", true},
      {"marks that pair only across a floor", "**a b c [x](u) d e** f *g [y](u) h* i __j [z](u) k__", true},
      {"links whose text holds no word", repeat("see **this** [`code`](u) and ![](v) then *that* [&amp;](w) ", 10),
       true},
      {"an image that holds a link", "a *b* ![c [d](u) *e* f](v) g *h* [i](w) j **k**", true},
      {"an image that holds a link and no word before it", "**a** ![[`c`](u) *d* e](v) f *g* [h](w)", true},
      {"links inside links and images inside links", "*a* [b [c](u) d](v) e **f** [g ![h](u) i](w) j", true},
      {"reference links and their definitions",
       "*A* [one] and [two][2] and [three][], **b** [four]\n\n[one]: /1 \"One\"\n[2]: </t w o>\n[three]: /3\n", true},
      {"a last paragraph that starts with a definition", "*a* [x] b\n\n[x]: /u \"t\"", true},
      {"a last paragraph that starts with a bracket", "*a* [x](u) b\n\n[y] *c* [z](v) d", true},
      {"a paragraph that ends in marks", "a *b* [c](u) _d_", true},
      {"a paragraph that ends in an underscore run", "a _b [c](u) d_ *e* [f](u) g_", true},
      {"a paragraph that ends in white space and a backslash", "*a* [b](u) c\\   \n\nd *e* [f](u) \\", true},
      {"hard and soft breaks", "*a* [b](u) c  \nd\\\ne *f*\ng", true},
      {"carriage returns", "*a* [b](u) c\r\nd *e* [f](u)\r\n\r\ng", true},
      {"no-break spaces and other letters", "\xC2\xA0*a* [\xC3\xA9t\xC3\xA9](u) \xE2\x80\x83*b*\xC2\xA0", true},
      {"tabs", "*a*\t[b](u)\tc\t*d*", true},
      {"headings, quotes, lists and tasks",
       "# *H* [a](u)\n\n> *q* [b](u) c\n> d *e*\n\n- *i* [c](u)\n- [ ] *t* [d](u)\n- [x] e\n\n1. f *g* [h](u)\n", true},
      {"a table whose cells hold links", "| *a* | [b](u) |\n|---|---|\n| c *d* [e](v) | f |\n\nafter *g* [h](w)", true},
      {"raw HTML, entities and escapes",
       "*a* <span title=\"[x]\">b</span> &amp; \\* \\[ [c](u) <!-- d --> e *f*", true},
      {"fenced and indented code", "*a* [b](u)\n\n```md\n*c* [d](u)\n```\n\n    *e* [f](u)\n\ng *h*", true},
      {"setext headings", "*a* [b](u) c\n===\n\nd *e* [f](u)\n---", false},
      {"an empty text", "", false},
      {"white space only", " \n\t\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    EXPECT_EQ(walked(c.text, counts), library_alone(c.text));
    EXPECT_FALSE(counts.again);
    EXPECT_EQ(counts.floors > 0, c.floors) << counts.floors;
  }
}

// Texts made of the pieces the library reads, many thousands of them, build the library's own tree
// (where a floor would not hold, the text is parsed again, which only costs time).
TEST(MarkdownWalk, ArbitraryTextsBuildTheLibrarysOwnTree) {
  const std::vector<std::string> pieces = {
      "a",  "word ", " ",   "  ",   "\t",   "\n",    "\n\n",  "*",    "**",     "***",   "_",    "__",    "~",
      "~~", "[",    "]",    "![",   "](",   ")",     "(u)",   "`",    "``",     "<",     ">",    "<b>",   "</b>",
      "<!--", "-->", "&amp;", "&",  "\\",   "\\*",   "# ",    "> ",   "- ",     "1. ",   "|",    "-|-",   "[ ] ",
      "[x]: /u\n", "[x]", "\"t\"", "\xC2\xA0", "\xC3\xA9", ".", ",", "!", ":", "    ", "```", "===", "\r\n",
      "<http://x.y>", "[a](u)", "![a](u)", "![a [b](c) d](e)", "![[b](c)](e)", "[`k`](u)", "![](u)",
      "*a [b](c) d*", "**a ![b](c)**", "[a ![b](c) d](e)", "[a [b](c) d](e)"};
  std::uint64_t seed = 1;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  std::size_t again = 0;
  for (int i = 0; i < 3'000; ++i) {
    std::string text;
    for (std::uint64_t n = next() % 80 + 1; n > 0; --n) text += pieces[next() % pieces.size()];
    Counts counts;
    ASSERT_EQ(walked(text, counts), library_alone(text)) << text;
    again += counts.again ? 1 : 0;
  }
  // A second parse is the exception.
  EXPECT_LT(again, 30u);
}

// However long the paragraph, the most marks the library may walk over at one link stays the
// same: the work of a paragraph grows with its length, not with its square.
TEST(MarkdownWalk, TheWalkAtALinkDoesNotGrowWithTheParagraph) {
  Counts small, large;
  ASSERT_TRUE(parse(repeat(kSentence, 80), &small));
  ASSERT_TRUE(parse(repeat(kSentence, 80 * 32), &large));
  EXPECT_FALSE(large.again);
  EXPECT_GT(large.floors, 31 * small.floors);
  EXPECT_EQ(large.longest, small.longest);
  EXPECT_LE(large.longest, 8u);
}

}  // namespace
}  // namespace noxel_core::markdown_walk
