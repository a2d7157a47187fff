// What one model answer costs on its way through the client documents: parsed into a document,
// then written by every writer (the deck's JSON form and slides, the Word package, the Typst
// source, the spreadsheet). Everything built is counted in bytes against the text's length, never
// timed: a link's address is held once however many runs and marks it spans, a writer writes it
// once for the runs that share it, and a writer that would build past its budget refuses.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "documents/deck.hpp"
#include "documents/office_export.hpp"
#include "documents/typst_body.hpp"
#include "documents/word.hpp"
#include "documents/xlsx.hpp"
#include "sources/office_zip.hpp"
#include "testkit/markdown_answers.hpp"

namespace noxel_core::office_export {
namespace {

// The bytes a document holds: its runs' texts and each held link target once (a target held by
// several runs counts once; a copy held by each run counts each time).
std::size_t held_bytes(const Document& document) {
  std::size_t bytes = 0;
  std::unordered_set<const std::string*> targets;
  auto runs = [&](const std::vector<Span>& spans) {
    for (const Span& span : spans) {
      bytes += span.text.size();
      if (span.link && targets.insert(&*span.link).second) bytes += span.link->size();
    }
  };
  for (const Block& block : document.blocks) {
    runs(block.runs);
    for (const Row& row : block.rows)
      for (const Cell& cell : row) runs(cell);
  }
  return bytes;
}

// A clock that never moves, so the deck's time limit never depends on this machine.
EngineClock cost_frozen_clock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] { return start; };
}

// The bytes of every part of an Office archive, uncompressed.
std::size_t unpacked_bytes(std::string_view archive) {
  auto zip = office::Zip::open(archive);
  EXPECT_TRUE(zip) << zip.error();
  if (!zip) return 0;
  std::size_t bytes = 0;
  for (const std::string& name : zip->names()) {
    auto data = zip->bytes(name);
    EXPECT_TRUE(data && *data) << name;
    if (data && *data) bytes += (*data)->size();
  }
  return bytes;
}

// What each stage built from one Markdown text, in bytes.
struct Built {
  std::size_t text = 0;
  std::map<std::string, std::size_t> stages;  // "document", "json", "word", "typst", "sheet", "deck"
};

Built built_from(const std::string& body, bool with_deck) {
  Built built;
  built.text = body.size();
  auto document = parse("Report", "", body);
  EXPECT_TRUE(document) << document.error();
  if (!document) return built;
  built.stages["document"] = held_bytes(*document);
  built.stages["json"] = document_json(*document).size();
  auto parts = word_parts(*document);
  EXPECT_TRUE(parts) << parts.error();
  if (parts)
    for (const WordPart& part : *parts) built.stages["word"] += part.data.size();
  // The source alone: what Typst's PDF would repeat of a link is judged apart (below).
  auto markup = typst_body(*document, std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(markup) << markup.error();
  built.stages["typst"] = markup ? markup->size() : 0;
  auto book = xlsx::workbook(xlsx::tables(*document), output_budget(*document));
  EXPECT_TRUE(book) << book.error();
  built.stages["sheet"] = book && *book ? (*book)->size() : 0;
  if (with_deck) {
    DeckRun run;
    run.layout_script = deck_layout_script();
    run.clock = cost_frozen_clock();
    auto deck = render_deck(document_json(*document), run);
    EXPECT_TRUE(deck) << deck.error();
    built.stages["deck"] = deck ? unpacked_bytes(*deck) : 0;
  }
  return built;
}

// A link's address spans every run of its text: switching between plain and emphasised text,
// under strong emphasis opened many times inside it, in a table cell, a list item and a heading.
// Each construction at a size and at four times that size (address and text both four times as
// long): everything built grows four times and a little more for what the rest of the document
// costs, never sixteen times as a copy of the address in every run would; and it stays a constant
// per byte of text.
TEST(OfficeCost, ALinkOverManyRunsIsHeldAndWrittenOnce) {
  struct Case {
    std::string name;
    std::string (*make)(std::size_t address, std::size_t switches);
    bool deck;
  } cases[] = {
      {"a link over many runs", [](std::size_t a, std::size_t s) { return testkit::link_over_many_runs(a, s); }, true},
      {"under strong emphasis opened inside it",
       [](std::size_t a, std::size_t s) { return testkit::link_under_nested_strong(a, s, s); }, false},
      {"in a table cell",
       [](std::size_t a, std::size_t s) { return "| head |\n|---|\n| " + testkit::link_over_many_runs(a, s) + " |\n"; },
       true},
      {"in a list item", [](std::size_t a, std::size_t s) { return "- " + testkit::link_over_many_runs(a, s) + "\n"; },
       false},
      {"in a heading", [](std::size_t a, std::size_t s) { return "## " + testkit::link_over_many_runs(a, s) + "\n"; },
       true},
  };
  for (const auto& c : cases) {
    const Built small = built_from(c.make(2'048, 512), c.deck);
    const Built large = built_from(c.make(8'192, 2'048), c.deck);
    ASSERT_FALSE(large.stages.empty()) << c.name;
    for (const auto& [stage, bytes] : large.stages) {
      const std::size_t before = small.stages.at(stage);
      EXPECT_LT(bytes, 6 * before + 65'536) << c.name << ": " << stage << " grew from " << before << " to " << bytes;
      EXPECT_LT(bytes, 256 * large.text + 65'536) << c.name << ": " << stage << " built " << bytes << " bytes from "
                                                   << large.text;
    }
  }
}

// Neighbouring runs of one link are written inside one hyperlink by every writer, with its target
// once: one relationship in the Word package, one "#link" in the Typst source, one number in the
// deck's JSON form.
TEST(OfficeCost, NeighbouringRunsOfOneLinkShareOneHyperlink) {
  auto document = parse("Report", "", "See [plain *emphasised* **strong** `code`](https://e.example/one) after.");
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(document->blocks.size(), 1u);
  const std::vector<Span>& runs = document->blocks[0].runs;
  // "See ", the link's six runs, " after.".
  ASSERT_EQ(runs.size(), 8u);
  EXPECT_FALSE(runs[0].link);
  EXPECT_FALSE(runs[7].link);
  for (std::size_t i = 1; i <= 6; ++i) EXPECT_TRUE(runs[i].link.shares(runs[1].link)) << i;

  auto parts = word_parts(*document);
  ASSERT_TRUE(parts) << parts.error();
  std::map<std::string, std::string> named;
  for (const WordPart& part : *parts) named[part.path] = part.data;
  const std::string& xml = named["word/document.xml"];
  const std::string& rels = named["word/_rels/document.xml.rels"];
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(xml, "<w:hyperlink "), 1u) << xml;
  EXPECT_EQ(count(xml, "</w:hyperlink>"), 1u) << xml;
  EXPECT_EQ(count(rels, "https://e.example/one"), 1u) << rels;
  // The hyperlink holds the six runs of the link and nothing else.
  const std::size_t open = xml.find("<w:hyperlink ");
  const std::string inside = xml.substr(open, xml.find("</w:hyperlink>") - open);
  EXPECT_EQ(count(inside, "<w:r>"), 6u) << inside;
  EXPECT_EQ(inside.find(">See <"), std::string::npos);
  EXPECT_EQ(inside.find("> after.<"), std::string::npos);

  EXPECT_EQ(typst_body::inline_markup(runs),
            "#text(\"See \")#link(\"https://e.example/one\")[#text(\"plain \")#emph[#text(\"emphasised\")]"
            "#text(\" \")#strong[#text(\"strong\")]#text(\" \")#raw(\"code\")]#text(\" after.\")");

  // The deck: every piece of the link on a slide, in its text and in a table below, points at one
  // relationship of that slide, which holds the target once.
  auto with_table = parse("Report", "",
                          "See [plain *emphasised* **strong** `code`](https://e.example/one) after.\n\n"
                          "| head |\n|---|\n| [x *y*](https://e.example/one) |\n");
  ASSERT_TRUE(with_table) << with_table.error();
  DeckRun run;
  run.layout_script = deck_layout_script();
  run.clock = cost_frozen_clock();
  auto deck = render_deck(document_json(*with_table), run);
  ASSERT_TRUE(deck) << deck.error();
  auto zip = office::Zip::open(std::string_view(*deck));
  ASSERT_TRUE(zip) << zip.error();
  auto slide = zip->bytes("ppt/slides/slide1.xml");
  auto slide_rels = zip->bytes("ppt/slides/_rels/slide1.xml.rels");
  ASSERT_TRUE(slide && *slide && slide_rels && *slide_rels);
  EXPECT_EQ(count(**slide_rels, "https://e.example/one"), 1u) << **slide_rels;
  const std::string& slide_xml = **slide;
  const std::size_t first = slide_xml.find("<a:hlinkClick r:id=\"");
  ASSERT_NE(first, std::string::npos) << slide_xml;
  const std::string id = slide_xml.substr(first, slide_xml.find('"', first + 20) - first + 1);
  EXPECT_EQ(count(slide_xml, "<a:hlinkClick "), 8u) << slide_xml;
  EXPECT_EQ(count(slide_xml, id), 8u) << id;

  const std::string json = document_json(*document);
  EXPECT_EQ(count(json, "https://e.example/one"), 1u) << json;
  EXPECT_EQ(count(json, "\"link\":0"), 6u) << json;
  EXPECT_NE(json.find(R"("links":["https://e.example/one"])"), std::string::npos) << json;

  // Two links to one address share the held target; the writers keep them two links.
  auto twice = parse("Report", "", "[a](https://e.example/two) and [b](https://e.example/two)");
  ASSERT_TRUE(twice) << twice.error();
  const std::vector<Span>& both = twice->blocks[0].runs;
  ASSERT_EQ(both.size(), 3u);
  EXPECT_TRUE(both[0].link.shares(both[2].link));
  EXPECT_EQ(count(document_json(*twice), "https://e.example/two"), 1u);
  EXPECT_EQ(count(typst_body::inline_markup(both), "#link("), 2u);
}

// Restarts this process's high-water mark of resident memory from what it holds now; false where
// the system does not let it.
bool restart_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

// A field of this process's status in KiB ("VmHWM:", "VmRSS:"), -1 when it cannot be read.
long status_kib(std::string_view field) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string status(16'384, '\0');
  const ssize_t n = ::read(fd, status.data(), status.size());
  ::close(fd);
  status.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + field.size(), nullptr, 10);
}

// Strong emphasis opened many times inside a link keeps each opened mark as a style on a stack
// while the link's text is read: the stack holds the link's handle, never its address, so the
// memory the parse takes at its peak is a small multiple of the text, not the address once for
// every mark (1,024 marks over an address of 256 KiB would hold 256 MiB).
TEST(OfficeCost, MarksOpenedInsideALinkHoldNoCopyOfItsAddress) {
  const std::string body = testkit::link_under_nested_strong(262'144, 2, 1'024);
  // The reader is started and the library's first allocations made before the peak is taken.
  ASSERT_TRUE(parse("Report", "", "warm *up*"));
  if (!restart_peak()) GTEST_SKIP() << "this system does not let a process restart its high-water mark";
  const long before = status_kib("VmRSS:");
  auto document = parse("Report", "", body);
  const long grown = status_kib("VmHWM:") - before;
  ASSERT_TRUE(document) << document.error();
  EXPECT_LT(grown, 64 * 1024) << "the parse of " << body.size() << " bytes grew by " << grown << " KiB";
  EXPECT_LT(held_bytes(*document), 2 * body.size());
}

// Typst writes a link's target into its PDF again for every piece of text inside the link, so a
// long target over many runs would make a PDF of the target times the runs (an answer of 107 KB,
// a PDF of 1 GB). The Typst source counts what the PDF repeats against the document's budget: such
// a link is refused before Typst runs, while the same runs without the link, a long address over a
// few words and many ordinary links are written.
TEST(OfficeCost, WhatThePdfRepeatsOfALinkCountsAgainstItsBudget) {
  struct Case {
    std::string name;
    std::string body;
    bool written;
  } cases[] = {
      {"a long address over many runs", testkit::link_over_many_runs(25'600, 5'120), false},
      {"the same inside a list item", "- " + testkit::link_over_many_runs(25'600, 5'120) + "\n", false},
      {"the same runs without the link", [] {
         std::string text;
         for (int i = 0; i < 5'120; ++i) text += "a*b*";
         return text;
       }(), true},
      {"a long address over a few words", "See [the report](https://e.example/" + std::string(200'000, 'u') + ").",
       true},
      {"many ordinary links", [] {
         std::string text;
         for (int i = 0; i < 2'000; ++i) text += "See [**page** " + std::to_string(i) + "](https://e.example/p/" + std::to_string(i) + ") and more. ";
         return text;
       }(), true},
  };
  for (const auto& c : cases) {
    auto document = parse("Report", "", c.body);
    ASSERT_TRUE(document) << c.name << ": " << document.error();
    auto markup = typst_body(*document);
    if (c.written) {
      EXPECT_TRUE(markup) << c.name << ": " << markup.error();
    } else {
      // Past it for what the PDF repeats of the link: the advice is to change the link.
      EXPECT_EQ(markup, fail(std::string(kLinkPastText))) << c.name;
    }
    // The Word package holds the link once whatever the runs, so it is made either way.
    EXPECT_TRUE(word_parts(*document)) << c.name;
  }
}

// A writer that would build more than its budget stops there and refuses with one sentence,
// whatever it was given; the budgets a document gets keep every ordinary document whole.
TEST(OfficeCost, WritersRefusePastTheirBudget) {
  auto document = parse("Report", "", "# Title\n\nSome **bold** words and [a link](https://e.example/x).\n\n"
                                      "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n");
  ASSERT_TRUE(document) << document.error();
  const std::string past(kOutputPastText);
  EXPECT_EQ(word_parts(*document, 200), fail(past));
  EXPECT_EQ(typst_body(*document, 20), fail(past));
  EXPECT_EQ(xlsx::workbook(xlsx::tables(*document), 200), fail(past));
  EXPECT_TRUE(word_parts(*document));
  EXPECT_TRUE(typst_body(*document));
  EXPECT_TRUE(xlsx::workbook(xlsx::tables(*document), output_budget(*document)));
  EXPECT_EQ(output_budget(*document), kOutputPerByte * size_of(*document) + kOutputFloor);

  // The deck's layout counts the pieces it lays out against the length of its document's JSON
  // form: a table whose long header of many runs is repeated above each of its many rows passes it.
  std::string cell;
  for (int i = 0; i < 52; ++i) cell += "a*b*";
  std::string table = "|";
  for (int i = 0; i < 6; ++i) table += " " + cell + " |";
  table += "\n|---|---|---|---|---|---|\n";
  for (int i = 0; i < 300; ++i) table += "| x | x | x | x | x | x |\n";
  auto repeated = parse("Report", "", table);
  ASSERT_TRUE(repeated) << repeated.error();
  DeckRun run;
  run.layout_script = deck_layout_script();
  run.clock = cost_frozen_clock();
  EXPECT_EQ(render_deck(document_json(*repeated), run), fail(past));
}

}  // namespace
}  // namespace noxel_core::office_export
