#include "documents/deck.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
      {"rejected", "async function renderDeck(input) { throw new Error('Deck exceeds 250 slides'); }",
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
