#include "documents/deck.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "documents/office_export.hpp"
#include "util/hash.hpp"

namespace noxel_core::office_export {
namespace {

using namespace std::chrono_literals;

struct ScriptCase {
  const char* name;
  std::string layout;
  Result<std::string> expected;
};

TEST(DeckHost, ChecksWhatTheLayoutScriptHandsBack) {
  const std::string archive("PK\x03\x04", 4);
  const std::string too_long = "'A'.repeat(" + std::to_string(kMaxDeckBase64 + 4) + ")";
  const ScriptCase cases[] = {
      {"archive", "async function renderDeck(input) { return 'UEsDBA=='; }", archive},
      {"input reaches the script", "async function renderDeck(input) { return input.t; }", std::string("PK")},
      {"timers on the way",
       "async function renderDeck(input) {"
       "  for (let i = 0; i < 5; ++i) await new Promise((done) => setTimeout(done, 1000));"
       "  await new Promise((done) => setImmediate(done));"
       "  return 'UEsDBA==';"
       "}",
       archive},
      // The layout's own refusal keeps its words; anything else thrown is the layout failing.
      {"rejected by the layout", "async function renderDeck(input) { throw new Error('Deck exceeds 250 slides'); }",
       fail(std::string(kDeckTooManySlides))},
      {"table headers", "async function renderDeck(input) { throw new Error('" + std::string(kDeckHeadersTooLong) + "'); }",
       fail(std::string(kDeckHeadersTooLong))},
      {"rejected otherwise", "async function renderDeck(input) { throw new TypeError('x is undefined'); }",
       fail(std::string(kDeckLayoutFailed))},
      {"never settles", "function renderDeck(input) { return new Promise(() => {}); }",
       fail(std::string(kDeckDidNotFinish))},
      {"syntax error", "async function renderDeck(input) {", fail(std::string(kDeckScriptFailed))},
      {"no renderDeck", "globalThis.x = 1;", fail(std::string(kDeckScriptFailed))},
      {"wrong type", "async function renderDeck(input) { return 42; }", fail(std::string(kDeckScriptFailed))},
      {"flag of the wrong type", "function renderDeck(input) { globalThis.renderFailed = 'yes'; return new Promise(() => {}); }",
       fail(std::string(kDeckScriptFailed))},
      {"not base64", "async function renderDeck(input) { return 'UEsDBA='; }", fail(std::string(kDeckInvalidOutput))},
      {"not base64 alphabet", "async function renderDeck(input) { return 'UEs-BA=='; }",
       fail(std::string(kDeckInvalidOutput))},
      {"not an archive", "async function renderDeck(input) { return 'AAAA'; }", fail(std::string(kDeckNotArchive))},
      {"empty", "async function renderDeck(input) { return ''; }", fail(std::string(kDeckNotArchive))},
      {"one byte", "async function renderDeck(input) { return 'UA=='; }", fail(std::string(kDeckNotArchive))},
      {"too long", "async function renderDeck(input) { return " + too_long + "; }",
       fail(std::string(kDeckOutputTooLarge))},
  };
  for (const auto& c : cases) {
    DeckRun run;
    run.layout_script = c.layout;
    EXPECT_EQ(render_deck(R"({"t":"UEs="})", run), c.expected) << c.name;
  }
}

// A clock that moves one millisecond at every reading.
EngineClock ticking_clock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] { return *now += 1ms; };
}

TEST(DeckHost, ScriptsThatKeepRunningHitTheDeadline) {
  const ScriptCase cases[] = {
      {"busy loop in a job", "async function renderDeck(input) { await null; for (;;) {} }",
       fail(std::string(kDeckTimedOut))},
      {"endless await chain", "async function renderDeck(input) { for (;;) await null; }",
       fail(std::string(kDeckTimedOut))},
      {"endless timers", "async function renderDeck(input) { for (;;) await new Promise((d) => setTimeout(d, 0)); }",
       fail(std::string(kDeckTimedOut))},
      {"busy while evaluated", "for (;;) {}", fail(std::string(kDeckScriptFailed))},
  };
  for (const auto& c : cases) {
    DeckRun run;
    run.layout_script = c.layout;
    run.limits.time = 2s;
    run.clock = ticking_clock();
    EXPECT_EQ(render_deck("{}", run), c.expected) << c.name;
  }
}

TEST(DeckHost, TurnsAreCounted) {
  // Without a deadline in reach, an endless await chain ends at the turn limit.
  DeckRun run;
  run.layout_script = "async function renderDeck(input) { for (;;) await null; }";
  run.limits.time = std::chrono::hours(1);
  EXPECT_EQ(render_deck("{}", run), fail(std::string(kDeckDidNotFinish)));
}

// A document that uses every kind of block and mark the layout knows, in a look with its own fonts,
// accent and logo.
Document deck_bytes_document() {
  std::string body =
      "Opening words before the first heading, with a [link](https://example.com/report) and `code`.\n\n"
      "## Findings\n\n"
      "- A point with **bold**, *italic* and ~~struck~~ words\n"
      "  - A nested point\n"
      "1. A numbered point\n\n"
      "### A smaller heading\n\n";
  for (int i = 0; i < 9; ++i)
    body += "A paragraph long enough to wrap across lines and slides, with 日本語のテキスト and 𝄞 in it. ";
  body +=
      "\n\n```\nlet code = \"block\";\n```\n\n---\n\n"
      "| Region | Quarter | Sales | Costs | Margin | Notes | Extra | More |\n"
      "|---|---|---|---|---|---|---|---|\n"
      "| North | Q1 | 1,204.50 | 980.10 | 18.6% | steady <growth> & \"more\" | five | six |\n"
      "| South | Q2 | 2 | 3 | 4 | five | six | seven |\n\n"
      "::: notes\nSpeaker notes for this slide.\n:::\n\n"
      "# Second section\n\nThe end.\n";
  auto parsed = parse("Quarterly report", "For the board", body);
  Document document = parsed ? *parsed : Document{};
  document.look = Look::defaults();
  document.look.font = "Inter";
  document.look.heading_font = "Source Serif";
  document.look.accent = "8A2BE2";
  document.look.logo = hash::base64("\x89PNG\r\n\x1a\nlogo");
  document.look.logo_px = std::array<std::uint32_t, 2>{400, 100};
  return document;
}

// The layout script with the engine's clock stopped at one moment, so that the dates the
// libraries write into the archive (its entries, the document properties) are the same every run.
std::string deck_frozen_layout() {
  return "(() => { const Real = Date; const at = 1700000000000;"
         " globalThis.Date = class extends Real { constructor(...a) { super(...(a.length ? a : [at])); }"
         " static now() { return at; } }; })();\n" +
         std::string(deck_layout_script());
}

// The deck's exact bytes for one document: how the layout script packs the archive may change, what
// it packs may not. The digest was taken when the deck was packed in two passes (packed, opened
// again, its table headers marked, packed again); packing in one pass gives the same bytes.
TEST(DeckBytes, TheSameDocumentGivesTheSameDeck) {
  const std::string layout = deck_frozen_layout();
  DeckRun run;
  run.layout_script = layout;
  auto bytes = render_deck(document_json(deck_bytes_document()), run);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(hash::sha256_hex(*bytes), "fa2d168964b132c3f16daaa50b8b90f846e08656a449f5573967d27065a30886");
}

TEST(DeckHost, Base64DecodingIsStrict) {
  EXPECT_EQ(decode_base64("TWFu"), "Man");
  EXPECT_EQ(decode_base64("TWE="), "Ma");
  EXPECT_EQ(decode_base64("TQ=="), "M");
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("+/+/"), std::string("\xFB\xFF\xBF", 3));
  for (const char* bad : {"TQ", "TQ=", "T===", "=QQQ", "TW=u", "TWFu\n", "TW u", "TQ==TQ=="}) {
    EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace noxel_core::office_export
