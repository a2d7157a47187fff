/*
 * Checks the converter from its parts up to whole pages: first decode, read_tag and
 * hidden_by_style alone, then html_to_text with its title, text and hidden count. Most tests walk
 * a table of inputs and expected results and print the input on failure, so a new case is one more
 * row. The last test feeds pages of five mebibytes built to provoke repeated scanning.
 */
#include "sources/webtext.hpp"

#include <gtest/gtest.h>

#include <string>

namespace noxel_core {
namespace {

using webtext::decode;
using webtext::hidden_by_style;
using webtext::html_to_text;
using webtext::read_tag;

// For tests that look at the text alone; title and hidden count are dropped.
std::string text_of(std::string_view html) { return html_to_text(html).text; }

// Rows that come back unchanged matter as much as the replaced ones: they pin down that an
// unknown, malformed or overlong reference is kept byte for byte. The two rows with leading zeros
// sit on either side of the nine-character limit.
TEST(WebTextDecode, ReplacesReferencesOneLevelDeep) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a &amp;lt; b", "a &lt; b"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"x&nbsp;y", "x y"},
      {"&hellip;&mdash;&ndash;&copy;&bull;", "\u2026\u2014\u2013\u00A9\u2022"},
      {"&lsquo;&rsquo;&ldquo;&rdquo;", "\u2018\u2019\u201C\u201D"},
      {"&AMP; &Lt;", "&AMP; &Lt;"},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#-65;", "&#-65;"},
      {"&#;&#x;&;", "&#;&#x;&;"},
      {"&#6a;", "&#6a;"},
      {"&unknown;", "&unknown;"},
      {"&#00000065;", "A"},                // nine characters: still a reference
      {"&#000000065;", "&#000000065;"},    // ten characters before ';'
      {"fish & chips", "fish & chips"},
      {"tail &amp", "tail &amp"},
      {"&&amp;", "&&"},
      {"&amp;&amp;", "&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
  // Kept out of the table because a string built from a literal stops at its first NUL, so the
  // expected value would be empty there.
  EXPECT_EQ(decode("&#0;"), std::string(1, '\0'));
}

// Covers the four ways to write an attribute: single quotes, double quotes, no quotes and no value
// at all. The position 1 passed to read_tag is the one just after the '<'.
TEST(WebTextTag, ReadsNamesAttributesAndEnds) {
  std::string s = "<IMG SRC='A.png' Alt=\"x y\" data-k=v checked>rest";
  auto tag = read_tag(s, s.size(), 1);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->name, "img");
  ASSERT_EQ(tag->attributes.size(), 4u);
  EXPECT_EQ(tag->attributes[0], (std::pair<std::string, std::string>{"src", "A.png"}));
  EXPECT_EQ(tag->attributes[1], (std::pair<std::string, std::string>{"alt", "x y"}));
  EXPECT_EQ(tag->attributes[2], (std::pair<std::string, std::string>{"data-k", "v"}));
  EXPECT_EQ(tag->attributes[3], (std::pair<std::string, std::string>{"checked", ""}));
  EXPECT_EQ(tag->end, s.find("rest"));
  EXPECT_FALSE(tag->closing);
  EXPECT_FALSE(tag->self_closing);

  // White space on both sides of the '=' still joins name and value.
  std::string eq = "<a href = \"x&amp;y\" >";
  auto spaced = read_tag(eq, eq.size(), 1);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->attributes.at(0).second, "x&amp;y");  // values are not decoded
}

// In the rows without a tag the two later flags are not compared.
TEST(WebTextTag, SelfClosingClosingAndNoTag) {
  struct Case {
    std::string in;
    bool tag;
    bool closing;
    bool self_closing;
  } cases[] = {
      {"<br/>", true, false, true},
      {"<br />", true, false, true},
      {"<img src=a/>", true, false, false},  // the '/' belongs to the value
      {"<img src=\"a\"/>", true, false, true},
      {"<br / >", true, false, false},
      {"</div>", true, true, false},
      {"< div>", false, false, false},
      {"</ div>", false, false, false},
      {"<1>", false, false, false},
      {"<", false, false, false},
      {"</", false, false, false},
  };
  for (const auto& c : cases) {
    auto tag = read_tag(c.in, c.in.size(), 1);
    // An ASSERT, so a wrong answer ends the test before the empty result could be dereferenced
    // below.
    ASSERT_EQ(tag.has_value(), c.tag) << c.in;
    if (!tag) continue;
    EXPECT_EQ(tag->closing, c.closing) << c.in;
    EXPECT_EQ(tag->self_closing, c.self_closing) << c.in;
  }
}

// The quote is never closed, so the value takes in the '>' and the words behind it, and the tag
// ends with the text.
TEST(WebTextTag, UnclosedTagsAndQuotesEndAtTheGivenEnd) {
  std::string s = "<a title='never closed>text";
  auto tag = read_tag(s, s.size(), 1);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->end, s.size());
  EXPECT_EQ(tag->attributes.at(0).second, "never closed>text");

  // The reader looks no further than the end it is given.
  std::string t = "<p class=x>after";
  // The first five characters stop after "cl", so the attribute name is cut there although the
  // string goes on.
  auto cut = read_tag(t, 5, 1);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->end, 5u);
  EXPECT_EQ(cut->attributes.at(0).first, "cl");

  // A vertical tab is no separator.
  std::string v = "<p\vx>";
  EXPECT_EQ(read_tag(v, v.size(), 1)->name, "p\vx");
}

// Pairs each hiding style with a close neighbour that must stay visible: a zero followed by '.' or
// a digit, a height of zero without the hidden overflow, or an offset of -99 where -999 is needed.
TEST(WebTextStyle, HiddenStylesAndNearMisses) {
  struct Case {
    const char* style;
    bool hidden;
  } cases[] = {
      {"display: none", true},
      {"DISPLAY:NONE", true},
      {"visibility : hidden", true},
      {"opacity:0", true},
      {"opacity:0;color:red", true},
      {"opacity:0.5", false},
      {"opacity:05", false},
      {"font-size:0px", true},
      {"font-size:0", true},
      {"font-size:0.8em", false},
      {"height:0;overflow:hidden", true},
      {"height:0", false},
      {"overflow:hidden;height:0.1px", false},
      {"max-height:0; overflow: hidden", true},  // also inside longer properties
      {"color:transparent", true},
      {"background-color: transparent", true},
      {"left:-9999px", true},
      {"margin-left:-9999px", true},
      {"top:-999em", true},
      {"text-indent:-9999px", true},
      {"left:-99px", false},
      {"color:red", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_by_style(c.style), c.hidden) << c.style;
}

TEST(WebTextPage, EmptyInput) {
  auto page = html_to_text("");
  EXPECT_EQ(page.title, "");
  EXPECT_EQ(page.text, "");
  EXPECT_EQ(page.hidden, 0u);
}

// Each row runs the full path, so the expected text shows the Writer's folding and the final line
// clean-up together. Five line breaks in a row still give one blank line. In the row with div and
// span, closing the div also closes the span, so the later end tag of the span does nothing. The
// pre row keeps inner and leading spaces but still has its empty lines reduced to one.
TEST(WebTextPage, WhiteSpaceBlocksListsTablesAndHeadings) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"Hello <b>big</b>   world", "Hello big world"},
      {"  \n lead and trail \t ", "lead and trail"},
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"a<br>b", "a\nb"},
      {"a<br><br><br><br><br>b", "a\n\nb"},
      {"<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
      {"<table><tr><td>x</td><td>y</td></tr><tr><th>z</th><td>w</td></tr></table>", "x | y\nz | w"},
      {"<h2>Plans</h2>text", "## Plans\n\ntext"},
      {"<h06>deep</h06>", "###### deep"},
      {"<h+1>one</h+1>", "# one"},
      {"<h7>no</h7>", "no"},
      {"1 < 2 and 3 <4", "1 < 2 and 3 <4"},
      {"<!DOCTYPE html><?xml version=\"1.0\"?>body", "body"},
      {"a &amp;lt; b&nbsp;&nbsp;c", "a &lt; b c"},
      {"<div>x<span>y</div>z</span>", "xy\n\nz"},
      {"stray</b> end", "stray end"},
      {"<pre>  a  b\r\n\r\n\r\n   c</pre>after", "  a  b\n\n   c\n\nafter"},
      {"<p>x  </p>", "x"},
      {"caf\xC3\xA9\xE2\x80\x83!", "caf\xC3\xA9 !"},  // an em space is white space
      {"a\v\f\r b\x1c c\x1f", "a b\x1c c\x1f"},  // U+001C to U+001F are not white space
      {"<p>x\xC2\xA0</p><pre>a\v\xC2\x85\nb\x1c</pre>", "x\n\na\nb\x1c"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.html), c.text) << c.html;
}

// The first title holds only blanks and is passed over, the second is taken with its reference
// decoded and its white space collapsed, and the third comes too late.
TEST(WebTextPage, TitleIsTheFirstNonEmptyOneAndStaysOutOfTheText) {
  auto page = html_to_text(
      "<html><head><title>  </title><TITLE>My\n   Page &amp;  co</TITLE><title>Second</title></head>"
      "<body>Body</body></html>");
  EXPECT_EQ(page.title, "My Page & co");
  EXPECT_EQ(page.text, "Body");
  // A title left open runs to the end of the page and nothing else is written.
  auto open = html_to_text("x<title>Open title");
  // The open title uses up the rest of the page, so the x before it is the only text.
  EXPECT_EQ(open.title, "Open title");
  EXPECT_EQ(open.text, "x");
}

// The form with two nested hidden elements expects 1 as well: the count goes by the outermost
// element, although both levels hold text.
TEST(WebTextPage, EachHiddenFormIsLeftOutAndCountedOnce) {
  const char* hidden_forms[] = {
      "<div hidden>secret</div>",
      "<span aria-hidden=\" TRUE \">secret</span>",
      "<p style=\"display: none\">secret</p>",
      "<p style=\"visibility:hidden\">secret</p>",
      "<p style=\"opacity:0\">secret</p>",
      "<p style=\"font-size:0px\">secret</p>",
      "<p style=\"height:0;overflow:hidden\">secret</p>",
      "<p style=\"color:transparent\">secret</p>",
      "<p style=\"left:-9999px\">secret</p>",
      "<p style=\"top:-999px\">secret</p>",
      "<p style=\"text-indent:-9999px\">secret</p>",
      "<p style=\"margin-left:-9999px\">secret</p>",
      "<div hidden><p hidden>secret</p>more</div>",
      "<!-- secret -->",
  };
  // Text on both sides shows that hiding ends with the element and does not swallow what follows.
  for (const char* form : hidden_forms) {
    auto page = html_to_text(std::string("before ") + form + " after");
    EXPECT_EQ(page.hidden, 1u) << form;
    EXPECT_EQ(page.text.find("secret"), std::string::npos) << form;
    EXPECT_NE(page.text.find("before"), std::string::npos) << form;
    EXPECT_NE(page.text.find("after"), std::string::npos) << form;
  }
}

// A count of zero has several causes here: the content is shown, the hidden element or comment
// holds no visible character, or the element is of a kind dropped without counting. The svg with a
// hidden attribute shows that the last of these wins over the attribute.
TEST(WebTextPage, NearMissesAndUncountedContent) {
  struct Case {
    const char* html;
    const char* text;
    std::uint64_t hidden;
  } cases[] = {
      {"<p style=\"opacity:0.5\">seen</p>", "seen", 0},
      {"<span aria-hidden=\"false\">seen</span>", "seen", 0},
      {"<div hidden>  &nbsp; </div>x", "x", 0},
      {"<div hidden></div>x", "x", 0},
      {"<!---->x<!--   -->", "x", 0},
      {"<script>var a = '<p>no</p>';</script>x", "x", 0},
      {"<style>p { color: red }</style>x", "x", 0},
      {"<svg><text>no</text></svg>x", "x", 0},
      {"<iframe>no</iframe><noscript>no</noscript><template>no</template>x", "x", 0},
      {"<svg hidden>no</svg>x", "x", 0},
      {"<SCRIPT>a</script >x", "x", 0},
      {"<div hidden>a</div><div hidden>b</div>", "", 2},
      {"<div hidden>open to the end", "", 1},
      {"<div hidden><script>x</script></div>y", "y", 0},
      {"<!-- no end", "", 1},
  };
  for (const auto& c : cases) {
    auto page = html_to_text(c.html);
    EXPECT_EQ(page.text, c.text) << c.html;
    EXPECT_EQ(page.hidden, c.hidden) << c.html;
  }
}

TEST(WebTextPage, HiddenElementsWriteNoStructure) {
  // No list marker, cell separator or heading mark leaks out of a hidden element.
  EXPECT_EQ(text_of("<ul hidden><li>a</li></ul><table><tr><td hidden>x</td><td>y</td></tr></table>"), "y");
  // The heading closes inside the hidden div and leaves a paragraph break there, yet the text
  // starts with z because breaks before the first kept line are dropped.
  EXPECT_EQ(text_of("<div style=\"display:none\"><h1>t</h1></div>z"), "z");
}

// These inputs would take quadratic time in a reader that walks its stack, re-reads the rest of
// the page for each raw-text element, or copies it; here they finish like plain text would.
TEST(WebTextPage, LargeAdversarialInputsStayLinear) {
  // No time is measured; a quadratic reader would show itself by a test that takes far too long.
  // The size must stay large enough for that to be noticed.
  const std::size_t size = 5 * 1024 * 1024;
  // Each style element must find its own end tag and stop there.
  std::string styles;
  while (styles.size() < size) styles += "<style></style>";
  EXPECT_EQ(html_to_text(styles).text, "");

  // About 400,000 hidden elements are open at once. None is closed, so the single count comes from
  // the check at the end of the page.
  std::string nested;
  while (nested.size() < size) nested += "<div hidden>x";
  auto hidden = html_to_text(nested);
  EXPECT_EQ(hidden.text, "");
  EXPECT_EQ(hidden.hidden, 1u);

  // More than a million end tags for an element that was never opened, above a stack of 100,002
  // entries. Each must be turned away by the lookup by name; then one end tag of the div clears
  // the whole stack.
  std::string closes = "<div><b>";
  for (std::size_t i = 0; i < 100000; ++i) closes += "<span>";
  while (closes.size() < size) closes += "</i>";
  closes += "</div>end";
  EXPECT_EQ(html_to_text(closes).text, "end");

  // The first script has no end tag, so it takes the rest of the page in a single search and the
  // later ones are never looked at.
  std::string unclosed_scripts;
  while (unclosed_scripts.size() < size) unclosed_scripts += "<script>a<title>b";
  EXPECT_EQ(html_to_text(unclosed_scripts).text, "");
}

}  // namespace
}  // namespace noxel_core
