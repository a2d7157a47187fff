/*
 * Tests the tokenizer, the single-name tag finder and the relationship lists on XML held in string
 * literals. Short inputs are tokenized into a list and rendered as one line for comparison. Other
 * tests drive a reader by hand with a reused Tok until next returns false, then check that the
 * streaming and list routes agree. The readers and the relationship index keep views or pointers
 * into their input, so each test holds the XML or the list in a local that outlives them.
 */
#include "sources/office_xml.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace noxel_core::office {
namespace {

// A compact picture of a token list: O:name[key=value]/ for an Open tag (the slash when it
// closes itself), C:name for a Close tag, T:"text" for text.
std::string shown(std::string_view xml) {
  std::string out;
  for (const Tok& t : tokens(xml)) {
    if (!out.empty()) out += ' ';
    // Only the fields of the token's own kind are read. Tokens::next refills one Tok, so a Text
    // token still carries the name and attributes of the tag before it, and a tag carries the text
    // before it.
    switch (t.kind) {
      case Tok::Kind::Open:
        out += "O:" + t.name;
        for (const auto& [k, v] : t.attributes) out += "[" + k + "=" + v + "]";
        if (t.self_closing) out += "/";
        break;
      case Tok::Kind::Close:
        out += "C:" + t.name;
        break;
      case Tok::Kind::Text:
        out += "T:\"" + t.text + "\"";
        break;
    }
  }
  return out;
}

TEST(OfficeXmlTokens, Table) {
  // Rows worth knowing before a change: an empty CDATA section still gives an empty Text token, a
  // "<" that starts no tag becomes a Text token of its own, and "<!-->" is a whole comment because
  // the search for "-->" starts at the "<" and may share its dashes.
  const struct {
    std::string xml;
    std::string tokens;
  } cases[] = {
      {"<w:P W:Val=\"x\">a</W:p>", "O:w:p[w:val=x] T:\"a\" C:w:p"},
      {"<a>1 &lt; 2</a>", "O:a T:\"1 < 2\" C:a"},
      {"<a v=\"&lt;&amp;\"/>", "O:a[v=&lt;&amp;]/"},
      {"<a><![CDATA[x &lt; <b>]]></a>", "O:a T:\"x &lt; <b>\" C:a"},
      {"<![CDATA[open to the end", "T:\"open to the end\""},
      {"<a><![CDATA[]]></a><![CDATA[", "O:a T:\"\" C:a T:\"\""},
      {"a < b", "T:\"a \" T:\"<\" T:\" b\""},
      {"<a> </a>", "O:a T:\" \" C:a"},
      {"x<!-- <b>hidden</b> -->y", "T:\"x\" T:\"y\""},
      {"x<!-->y", "T:\"x\" T:\"y\""},
      {"x<!-- never closed <b>", "T:\"x\""},
      {"<?xml version=\"1.0\"?><!DOCTYPE x><r/>", "O:r/"},
      {"<?xml never closed", ""},
      {"</a b=\"c\">", "C:a"},
      {"<1a>", "T:\"<\" T:\"1a>\""},
      {"x<", "T:\"x\" T:\"<\""},
      {"x<!", "T:\"x\""},
      {"x<?", "T:\"x\""},
      {"x<!-", "T:\"x\""},
      {"tail", "T:\"tail\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.xml), c.tokens) << c.xml;
}

TEST(OfficeXmlTokens, LongTextComesInPieces) {
  constexpr std::size_t kPiece = Tokens::kTextPiece;
  // A reference and a two-byte character each laid across where a piece would end.
  const std::string text = std::string(kPiece - 3, 'a') + "&amp;" + std::string(kPiece - 6, 'b') + "\u00e9" +
                           std::string(kPiece / 2, 'c');
  const std::string expected = std::string(kPiece - 3, 'a') + "&" + std::string(kPiece - 6, 'b') + "\u00e9" +
                               std::string(kPiece / 2, 'c');
  const struct {
    const char* what;
    std::string xml;
    std::string text;
  } cases[] = {
      {"text", "<t>" + text + "</t>", expected},
      {"CDATA, taken as written", "<t><![CDATA[" + text + "]]></t>", text},
  };
  for (const auto& c : cases) {
    Tokens reader(c.xml);
    Tok tok;
    std::string joined;
    std::size_t pieces = 0;
    while (reader.next(tok)) {
      if (tok.kind != Tok::Kind::Text) continue;
      EXPECT_LE(tok.text.size(), kPiece) << c.what;
      EXPECT_TRUE(noxel_core::text::is_valid_utf8(tok.text)) << c.what;
      joined += tok.text;
      ++pieces;
    }
    EXPECT_EQ(pieces, 3u) << c.what;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of over two million
    // bytes.
    EXPECT_TRUE(joined == c.text) << c.what;
  }
}

TEST(OfficeXmlTokens, StreamingGivesTheSameTokensAsTheList) {
  const std::string xml = "<r a='1'>x &amp; y<![CDATA[z]]><b/></r> < tail";
  std::vector<Tok> streamed;
  Tokens reader(xml);
  Tok tok;
  while (reader.next(tok)) streamed.push_back(tok);
  const std::vector<Tok> listed = tokens(xml);
  // Fatal on a mismatch, because the loop indexes both lists by the same position.
  ASSERT_EQ(streamed.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(streamed[i].kind, listed[i].kind);
    EXPECT_EQ(streamed[i].kind == Tok::Kind::Text ? streamed[i].text : streamed[i].name,
              listed[i].kind == Tok::Kind::Text ? listed[i].text : listed[i].name);
  }
}

TEST(OfficeXmlTokens, ATagKeepsItsFirstAttributesOnly) {
  // A tag of many attributes (a slide list whose quotes went astray) keeps the first ones, ends
  // where it ends, and the tokens after it are read as before.
  std::string xml = "<p:sldId";
  for (std::size_t i = 0; i < Tok::kMaxAttributes + 1000; ++i) xml += " a" + std::to_string(i) + "=\"v\"";
  xml += " r:id=\"rId1\"/>after<p:sldId r:id=\"rId2\"/>";
  const std::vector<Tok> listed = tokens(xml);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].attributes.size(), Tok::kMaxAttributes);
  // Attributes are numbered from 0, so with a limit of 256 the last one kept is a255. The r:id
  // comes after all 1256 numbered ones and is dropped.
  EXPECT_EQ(listed[0].attributes.back().first, "a" + std::to_string(Tok::kMaxAttributes - 1));
  EXPECT_EQ(listed[0].attr("r:id"), nullptr);
  EXPECT_TRUE(listed[0].self_closing);
  EXPECT_EQ(listed[1].text, "after");
  EXPECT_EQ(listed[2].attr_or_empty("r:id"), "rId2");
  // The finder lower-cases only the text it scans, not the name it is given, so "p:sldId" here
  // would match nothing.
  OpenTags finder(xml, "p:sldid");
  Tok tok;
  ASSERT_TRUE(finder.next(tok));
  EXPECT_EQ(tok.attributes, listed[0].attributes);
}

TEST(OfficeXmlTokens, TheTagFinderFindsWhatTheTokensGive) {
  // Tags of the name hidden in comments, CDATA, declarations and attribute values are not tags;
  // a closing tag, a longer name and a "<" before a space are not the tag either.
  const std::string xml =
      "<cols><!-- <col hidden=\"1\"/> --><![CDATA[<col a=\"cdata\"/>]]><?pi <col?><!DOCTYPE <col>"
      "<x title='<col a=\"in a value\"/>' other=unquoted<col/><COL Min=\"2\" hidden=\"1\"/>"
      "<colgroup/>< col/></col><col a=\"b>c\">text<col/>";
  std::vector<Tok> from_tokens;
  for (const Tok& t : tokens(xml))
    if (t.is_open("col")) from_tokens.push_back(t);
  std::vector<Tok> found;
  OpenTags finder(xml, "col");
  Tok tok;
  while (finder.next(tok)) found.push_back(tok);
  ASSERT_EQ(found.size(), from_tokens.size());
  // The fixed count keeps the two readers from agreeing on a wrong result. The three are the
  // upper-case COL, the col with "b>c" and the last col; the one after "unquoted" belongs to that
  // value, which runs up to the ">".
  ASSERT_EQ(found.size(), 3u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].attributes, from_tokens[i].attributes) << i;
    EXPECT_EQ(found[i].self_closing, from_tokens[i].self_closing) << i;
  }
  EXPECT_EQ(found[0].attr_or_empty("min"), "2");
  EXPECT_EQ(found[1].attr_or_empty("a"), "b>c");
}

TEST(OfficeXmlRels, ReadsIdAndTargetInAnyOrderAndCase) {
  const std::string xml =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">"
      "<Relationship Id=\"rId1\" Type=\"t\" Target=\"slides/slide1.xml\"/>"
      "<RELATIONSHIP TARGET=\"/ppt/slides/slide2.xml\" ID=\"rId2\"/>"
      "<Relationship Id=\"rId3\" Type=\"no target\"/>"
      "<Relationship Target=\"no id\"/>"
      "<Relationship Id=\"rId1\" Target=\"second with one id\"/>"
      "<Relationship Id=\"rId4\" Target=\"a&amp;b\"></Relationship>"
      "</Relationships>";
  const auto list = rels(tokens(xml));
  // Six relationship tags less the two lacking an id or a target. The repeated rId1 stays in the
  // list as entry 2; only the index drops it.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "rId1");
  EXPECT_EQ(list[0].target, "slides/slide1.xml");
  EXPECT_EQ(list[1].id, "rId2");
  EXPECT_EQ(list[1].target, "/ppt/slides/slide2.xml");
  EXPECT_EQ(list[3].target, "a&amp;b");  // as written
  // The first relationship of an id wins.
  const RelationshipIndex index(list);
  // The index is filled with emplace, which leaves an existing key alone, so entry 2 does not
  // replace entry 0.
  EXPECT_EQ(index.find("rId1")->target, "slides/slide1.xml");
  EXPECT_EQ(index.find("rId9"), nullptr);
  // This overload scans the text with OpenTags instead of taking a full token list, and must give
  // the same entries.
  const auto from_text = rels(xml);
  ASSERT_EQ(from_text.size(), list.size());
  EXPECT_EQ(from_text[1].target, list[1].target);
}

}  // namespace
}  // namespace noxel_core::office
