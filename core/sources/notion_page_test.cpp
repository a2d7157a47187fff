/*
 * Checks how links, titles, blocks, limits and failures are handled by giving the reader answers
 * built in memory. Small builders make page and block JSON, and FakeNotion serves them in lists of
 * 100 through a Fetch while recording each path asked for. Most reading tests can therefore
 * compare both the Markdown and the requests that led to it. The paging test uses its own small
 * fetch functions, because it needs cursors and answer shapes FakeNotion does not produce. The
 * connector test puts a scripted transport under through_connector instead, so URL building,
 * refusal and JSON parsing are covered too.
 */
#include "sources/notion_page.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/scripted_transport.hpp"
#include "util/json.hpp"

namespace noxel_core::notion_page {
namespace {

using Json = nlohmann::json;

const std::string kPage = "0123456789abcdef0123456789abcdef";

// Json::array keeps the outer list a list; the inner pair becomes an object, giving one rich-text
// element.
Json rich(const std::string& text) { return Json::array({{{"plain_text", text}}}); }

// The content sits under a key named after the type, so tests can add fields such as "checked" to
// b[type] afterwards. Without an id the key is absent, not empty.
Json block(const std::string& type, const std::string& text, const std::string& id = "", bool has_children = false) {
  Json b = {{"object", "block"}, {"type", type}, {"has_children", has_children}};
  b[type] = {{"rich_text", rich(text)}};
  if (!id.empty()) b["id"] = id;
  return b;
}

Json page_answer(const std::string& name) {
  return {{"properties", {{"Name", {{"type", "title"}, {"title", rich(name)}}}}}};
}

// A Notion workspace in memory: the page answer and each block's children, served 100 a request
// with cursors "c1", "c2", ...; every path asked for is recorded.
struct FakeNotion {
  Json page = page_answer("Plan");
  std::map<std::string, std::vector<Json>> kids;  // block id -> its children
  // In request order, failed and unexpected paths included, so its size is the full number of
  // requests.
  std::vector<std::string> asked;
  std::map<std::string, std::string> failing;  // path -> sentence

  // The function holds a pointer to this object, so the FakeNotion must outlive it; children or
  // failures set after this call are still seen.
  Fetch fetch() {
    return [this](const std::string& path) -> Result<Json> {
      asked.push_back(path);
      if (auto f = failing.find(path); f != failing.end()) return fail(f->second);
      if (path == "/v1/pages/" + kPage) return page;
      const std::string prefix = "/v1/blocks/";
      if (!path.starts_with(prefix)) return fail("unexpected path " + path);
      const std::string rest = path.substr(prefix.size());
      const std::string id = rest.substr(0, rest.find('/'));
      std::size_t from = 0;
      // The marker is 15 characters long with its "c", so what follows is the list number: "c10"
      // starts at block 1000.
      if (auto c = rest.find("&start_cursor=c"); c != std::string::npos) from = std::stoul(rest.substr(c + 15)) * 100;
      EXPECT_NE(rest.find("/children?page_size=100"), std::string::npos) << path;
      // An id with no entry gets an empty list here, so a block nobody set up answers as childless
      // instead of failing.
      const auto& all = kids[id];
      Json results = Json::array();
      for (std::size_t i = from; i < all.size() && i < from + 100; ++i) results.push_back(all[i]);
      // Strictly less, so a list that ends exactly at the last block says there is no more: with
      // 1,000 blocks the list from 900 is the last.
      const bool more = from + 100 < all.size();
      Json answer = {{"results", results}, {"has_more", more}};
      answer["next_cursor"] = more ? Json("c" + std::to_string(from / 100 + 1)) : Json(nullptr);
      return answer;
    };
  }
};

TEST(NotionPageLink, IdFromLinksAndIds) {
  struct Case {
    std::string link;
    std::optional<std::string> id;
  } cases[] = {
      {"https://www.notion.so/team/Launch-Plan-0123456789ABCDEF0123456789abcdef?pvs=4", kPage},
      {"01234567-89ab-cdef-0123-456789abcdef", kPage},
      {"0123456789abcdef0123456789abcdef", kPage},
      {"https://www.notion.so/x/Page#0123456789abcdef0123456789abcdef", std::nullopt},
      {"https://www.notion.so/x/Page?p=0123456789abcdef0123456789abcdef", std::nullopt},
      {"https://www.notion.so/Page-0123456789abcdef", std::nullopt},
      {"", std::nullopt},
      // The last piece is too long; the last 32 hexadecimal digits of the whole text are taken.
      {"https://notion.so/ff0123456789abcdef0123456789abcdef", kPage},
  };
  // Upper-case digits come back lower-case and hyphens are dropped. Digits after "?" or "#" do not
  // count, so a link whose only id stands there gives none.
  for (const auto& c : cases) EXPECT_EQ(page_id(c.link), c.id) << c.link;
}

TEST(NotionPageTitle, Cases) {
  // Spaces around a title are kept; only a title that is blank altogether is replaced.
  EXPECT_EQ(title(page_answer("  Plan  ")), "  Plan  ");
  EXPECT_EQ(title(page_answer("   ")), kUntitled);
  EXPECT_EQ(title(Json::object()), kUntitled);
  EXPECT_EQ(title(Json{{"properties", Json::array()}}), kUntitled);
  // Properties are looked at in name order; the first title property decides, even when empty.
  Json two = {{"properties",
               {{"b", {{"type", "title"}, {"title", rich("second")}}},
                {"a", {{"type", "title"}, {"title", Json::array({{{"plain_text", 5}}})}}},
                {"0", {{"type", "rich_text"}, {"rich_text", rich("not a title")}}}}}};
  // "0" comes first in name order but is not a title property. "a" then decides: its plain_text is
  // a number and gives no text, and "second" in "b" is not used as a fallback.
  EXPECT_EQ(title(two), kUntitled);
  Json parts = {{"properties", {{"T", {{"type", "title"}, {"title", Json::array({{{"plain_text", "a"}}, {{"x", 1}}, {{"plain_text", "b"}}})}}}}}};
  // The middle element has no plain_text and adds nothing, without ending the joining.
  EXPECT_EQ(title(parts), "ab");
}

TEST(NotionPageRead, EveryKindOfBlock) {
  FakeNotion notion;
  Json todo = block("to_do", "Ship", "aa-01", false);
  todo["to_do"]["checked"] = true;
  Json code = block("code", "x = 1\ny = 2");
  code["code"]["language"] = "python";
  // Marked as having children, so that the check on the requests below can show that a sub-page is
  // not descended into.
  Json sub = {{"type", "child_page"}, {"child_page", {{"title", "Notes"}}}, {"id", "bb"}, {"has_children", true}};
  notion.kids[kPage] = {
      block("heading_1", ""),
      block("heading_2", "Two"),
      block("heading_3", "Three"),
      block("paragraph", "Hello", "11", true),
      block("numbered_list_item", "first"),
      block("quote", "said"),
      block("callout", "note"),
      block("toggle", "more"),
      code,
      Json{{"type", "divider"}, {"divider", Json::object()}},
      sub,
      block("paragraph", ""),
  };
  notion.kids["11"] = {todo, block("bulleted_list_item", "deep", "22", true)};
  notion.kids["22"] = {block("paragraph", "deepest")};

  auto r = read(notion.fetch(), kPage);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "Plan");
  // The title takes "#", so each heading moves down one level. Children are indented two spaces
  // per depth and stand right after their parent, before its next sibling. The empty paragraph at
  // the end leaves no trace and is not counted as left out.
  EXPECT_EQ(r->text,
            "# Plan\n\n## \n### Two\n#### Three\nHello\n  - [x] Ship\n  - deep\n    deepest\n1. first\n> said\n"
            "> note\n- more\n```python\nx = 1\ny = 2\n```\n---\n- Page: Notes\n");
  EXPECT_TRUE(r->notes.empty());
  for (const auto& path : notion.asked) EXPECT_EQ(path.find("/v1/blocks/bb/"), std::string::npos) << "sub-pages are listed, not read";
}

TEST(NotionPageRead, EmptyPageAndLeftOutBlocks) {
  FakeNotion empty;
  auto r = read(empty.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "# Plan\n");
  EXPECT_TRUE(r->notes.empty());
  // One request for the page and one for its blocks, even when there are none.
  EXPECT_EQ(empty.asked, (std::vector<std::string>{"/v1/pages/" + kPage, "/v1/blocks/" + kPage + "/children?page_size=100"}));

  FakeNotion one;
  one.kids[kPage] = {Json{{"type", "image"}, {"image", Json::object()}}, block("paragraph", "text")};
  r = read(one.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes, std::vector<std::string>{"1 block with no text (pictures, embeds or databases) was left out"});

  // A table and its rows; columns and the column list; a block without a type.
  FakeNotion layout;
  // Six blocks without text: the table, its two rows, the column list, its column and the block
  // whose type is a number. Containers are still descended into, so the paragraph at depth 2
  // appears with four spaces.
  layout.kids[kPage] = {Json{{"type", "table"}, {"id", "d7"}, {"has_children", true}},
                        Json{{"type", "column_list"}, {"id", "c0"}, {"has_children", true}},
                        Json{{"type", 3}}};
  layout.kids["d7"] = {Json{{"type", "table_row"}}, Json{{"type", "table_row"}}};
  layout.kids["c0"] = {Json{{"type", "column"}, {"id", "c1"}, {"has_children", true}}};
  layout.kids["c1"] = {block("paragraph", "in a column")};
  r = read(layout.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "# Plan\n\n    in a column\n");
  EXPECT_EQ(r->notes, std::vector<std::string>{"6 blocks with no text (pictures, embeds or databases) were left out"});
}

TEST(NotionPageRead, NestingBelowTwoLevelsIsCut) {
  FakeNotion notion;
  notion.kids[kPage] = {block("bulleted_list_item", "top", "a1", true)};
  notion.kids["a1"] = {block("bulleted_list_item", "mid", "a2", true)};
  // "low" is at depth 2, the deepest level read. Its children would be at depth 3, so they are not
  // requested and the cut-short note is given.
  notion.kids["a2"] = {block("bulleted_list_item", "low", "a3", true)};
  notion.kids["a3"] = {block("paragraph", "never")};
  auto r = read(notion.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "# Plan\n\n- top\n  - mid\n    - low\n");
  EXPECT_EQ(r->notes, std::vector<std::string>{"The page is long or deeply nested, so only the first 1000 blocks and two "
                                               "levels of nesting were read"});
  for (const auto& path : notion.asked) EXPECT_EQ(path.find("/v1/blocks/a3/"), std::string::npos);
}

std::vector<Json> paragraphs(int n, const std::string& prefix) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(block("paragraph", prefix + std::to_string(i)));
  return out;
}

TEST(NotionPageRead, BlockLimit) {
  // 1,050 first-level blocks: the first 1,000 and the cut-short note, no request after the mark.
  FakeNotion long_page;
  long_page.kids[kPage] = paragraphs(1050, "p");
  // It uses up one of the 1,000 places, so the text still ends at p999 rather than p1000. It also
  // adds the left-out note, which comes before the cut-short one.
  long_page.kids[kPage][3] = Json{{"type", "image"}};  // counted though it has no text
  auto r = read(long_page.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_NE(r->text.find("\np998\np999\n"), std::string::npos);
  EXPECT_TRUE(r->text.ends_with("\np999\n"));
  EXPECT_EQ(r->notes.size(), 2u);
  EXPECT_EQ(r->notes.back(),
            "The page is long or deeply nested, so only the first 1000 blocks and two levels of nesting were read");
  // The tenth list reaches 1,000 but says there is more, so an eleventh is fetched; its first
  // block goes over the limit and sets the mark.
  EXPECT_EQ(long_page.asked.size(), 1u + 11u) << "the page and eleven lists of 100 (the last one cut)";

  // Exactly 1,000 first-level blocks: no cut note and no request after the tenth list.
  FakeNotion full;
  full.kids[kPage] = paragraphs(1000, "p");
  r = read(full.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->notes.empty());
  EXPECT_EQ(full.asked.size(), 1u + 10u);

  // The limit counts all levels together: 999 blocks, the last with children, leave room for one.
  FakeNotion nested;
  nested.kids[kPage] = paragraphs(998, "p");
  // The toggle is block 999, so k0 is the thousandth and k1 sets the mark.
  nested.kids[kPage].push_back(block("toggle", "open", "d1", true));
  nested.kids["d1"] = paragraphs(3, "k");
  r = read(nested.fetch(), kPage);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->text.ends_with("\n- open\n  k0\n"));
  EXPECT_EQ(r->notes.size(), 1u);
  // Once the mark is set, no block with children is descended into.
  FakeNotion after;
  after.kids[kPage] = paragraphs(999, "p");
  // Put first, so the toggle is within the first 1,000 blocks while the level as a whole has
  // 1,001. The mark is set while the level is still being fetched, before any descent, so even
  // this early toggle is not opened.
  after.kids[kPage].insert(after.kids[kPage].begin(), block("toggle", "a", "e1", true));
  after.kids[kPage].push_back(block("toggle", "b", "e2", true));
  after.kids["e1"] = paragraphs(1, "x");
  r = read(after.fetch(), kPage);
  ASSERT_TRUE(r);
  for (const auto& path : after.asked) EXPECT_EQ(path.find("/v1/blocks/e1/"), std::string::npos) << path;
  EXPECT_EQ(r->notes.size(), 1u);
}

TEST(NotionPageRead, PagingStopsOnUnusableCursors) {
  struct Case {
    // Both are Json so that a case can serve a wrong type, such as the text "true" or the number
    // 7.
    Json has_more;
    Json cursor;
    std::size_t requests;  // block-list requests made
  } cases[] = {
      {true, "abc-DEF-123", 2},
      {true, "", 1},
      {true, "a/b", 1},
      {true, "a b", 1},
      {true, 7, 1},
      {true, nullptr, 1},
      {"true", "abc", 1},
      {false, "abc", 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Fetch fetch = [&](const std::string& path) -> Result<Json> {
      if (path.starts_with("/v1/pages/")) return page_answer("P");
      ++calls;
      // Without has_more this answer ends the paging, so a usable cursor leads to exactly two
      // requests.
      if (calls > 1) return Json{{"results", Json::array({block("paragraph", "second")})}};
      return Json{{"results", Json::array({block("paragraph", "first")})}, {"has_more", c.has_more}, {"next_cursor", c.cursor}};
    };
    auto r = read(fetch, kPage);
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<std::size_t>(calls), c.requests) << c.cursor.dump();
  }

  // An answer without a results list gives no blocks.
  Fetch odd = [](const std::string& path) -> Result<Json> {
    if (path.starts_with("/v1/pages/")) return Json("a string");
    return Json{{"results", "none"}, {"has_more", true}, {"next_cursor", "x"}};
  };
  auto r = read(odd, kPage);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "# Untitled Notion page\n");
}

TEST(NotionPageRead, FetchFailuresEndTheReading) {
  FakeNotion notion;
  notion.kids[kPage] = {block("toggle", "a", "f1", true)};
  notion.kids["f1"] = {block("paragraph", "b")};
  // The failure comes one level down, after the first level was read; the whole reading still
  // fails and no partial text is returned.
  notion.failing["/v1/blocks/f1/children?page_size=100"] = "Notion could not be read: NotFound";
  auto r = read(notion.fetch(), kPage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Notion could not be read: NotFound");

  FakeNotion no_page;
  no_page.failing["/v1/pages/" + kPage] = "down";
  r = read(no_page.fetch(), kPage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "down");
  // The page is asked for first, and its failure prevents any request for blocks.
  EXPECT_EQ(no_page.asked.size(), 1u);
}

class NotionCredentials final : public connector::Credentials {
 public:
  // Ignores the name asked for and gives the same credential each time.
  connector::Lookup get(std::string_view) const override {
    return connector::Credential{std::string("ntn_") + std::string(40, 'z'), {}};
  }
};

TEST(NotionPageRead, ThroughTheConnector) {
  auto registry = connector::Connectors::builtin();
  NotionCredentials creds;

  auto ok = testkit::ScriptedTransport::answering(200, R"({"results": []})");
  // Registry, transport and credentials are named locals because the fetch function needs them
  // alive whenever it is called.
  auto fetch = through_connector(registry, ok, creds);
  auto answer = fetch("/v1/blocks/ab/children?page_size=100");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["results"], Json::array());
  EXPECT_EQ(ok.requests.at(0).url, "https://api.notion.com/v1/blocks/ab/children?page_size=100");

  auto refused = testkit::ScriptedTransport::answering(401, "");
  auto r = through_connector(registry, refused, creds)("/v1/pages/" + kPage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Notion could not be read: Revoked(401)");
  // The three reads share one registry, so the block left by the 401 is lifted before the next
  // read; otherwise that read could not reach its garbled answer.
  registry.unblock("notion");

  auto garbled = testkit::ScriptedTransport::answering(200, "<html>");
  r = through_connector(registry, garbled, creds)("/v1/pages/" + kPage);
  ASSERT_FALSE(r);
  // Only the fixed beginning is compared, since the rest is the JSON library's own wording.
  EXPECT_TRUE(r.error().starts_with("Notion's answer was not readable: ")) << r.error();
}

}  // namespace
}  // namespace noxel_core::notion_page
