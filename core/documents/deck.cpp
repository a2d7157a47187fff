#include "documents/deck.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>
#include <optional>

#include "documents/deck_library.hpp"

namespace noxel_core::office_export {

const std::string_view kDeckCallScript =
    "renderDeck(JSON.parse(inputJson),inputJson.length).then(v=>{globalThis.outputBase64=v;},"
    "e=>{globalThis.renderPastBudget=!!(e&&e.pastBudget);"
    "globalThis.renderMessage=String((e&&e.message)||'');globalThis.renderFailed=true;});\n";

std::string_view deck_layout_script() { return deck_library::layout(); }

namespace {

// The library text as engine bytecode, compiled once for the whole process by its first deck (in a
// runtime of its own, on that deck's thread); every deck then runs the bytecode in its own runtime
// instead of parsing 360 KB of script again. Empty when it did not compile: decks then evaluate the
// text, and fail as that fails.
const std::string& deck_library_bytecode() {
  static const std::string compiled = BoundedRuntime::compile(deck_library::text(), "library.js").value_or("");
  return compiled;
}

bool deck_run_library(BoundedRuntime& engine) {
  const std::string& bytecode = deck_library_bytecode();
  return bytecode.empty() ? engine.evaluate(deck_library::text(), "library.js") : engine.run_compiled(bytecode);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::array<signed char, 256> kValue = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::size_t real = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int value = 0;
      if (i < real) {
        value = kValue[static_cast<unsigned char>(text[at + i])];
        if (value < 0) return std::nullopt;  // outside the alphabet, or '=' before the end
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16 & 0xFF));
    if (real > 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (real > 3) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

Result<std::string> render_deck(std::string_view input_json, const DeckRun& run) {
  deck_library_bytecode();  // compiled before this deck's runtime and clock start, on the first deck
  const EngineClock clock = run.clock ? run.clock : EngineClock([] { return std::chrono::steady_clock::now(); });
  auto engine = BoundedRuntime::make(run.limits, clock);
  if (engine == nullptr) return fail(std::string(kDeckCannotStart));
  const auto deadline = clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(run.limits.time);
  if (!engine->make_context()) return fail(std::string(kDeckCannotCreateContext));

  if (!engine->evaluate(kEnginePrelude, "prelude.js") || !deck_run_library(*engine) ||
      !engine->evaluate(run.layout_script, "layout.js") || !engine->set_global_string("inputJson", input_json) ||
      !engine->evaluate(kDeckCallScript, "call.js")) {
    return fail(std::string(kDeckScriptFailed));
  }

  std::string output;
  for (int turn = 1;; ++turn) {
    // A stop by the interrupt handler counts as the deadline too: the handler's deadline comes a
    // moment before this loop's, and the stopped job may have been the last one queued.
    if (clock() > deadline || engine->interrupted()) return fail(std::string(kDeckTimedOut));
    auto failed = engine->global_bool("renderFailed");
    if (!failed) return fail(std::string(kDeckScriptFailed));
    if (failed->value_or(false)) {
      auto past = engine->global_bool("renderPastBudget");
      if (past && past->value_or(false)) return fail(std::string(kOutputPastText));
      // The layout's own refusals say what to change; anything else the library threw is told as
      // the layout failing, never in the library's words.
      if (auto said = engine->global_string("renderMessage"); said && said->has_value())
        for (const std::string_view own : {kDeckTooManySlides, kDeckHeadersTooLong})
          if (**said == own) return fail(std::string(own));
      return fail(std::string(kDeckLayoutFailed));
    }
    auto text = engine->global_string("outputBase64");
    if (!text) return fail(std::string(kDeckScriptFailed));
    if (text->has_value()) {
      output = std::move(**text);
      break;
    }
    if (engine->run_one_job() == BoundedRuntime::Job::none || turn == kMaxDeckTurns) {
      return fail(std::string(kDeckDidNotFinish));
    }
  }
  engine.reset();

  if (output.size() > kMaxDeckBase64) return fail(std::string(kDeckOutputTooLarge));
  auto bytes = decode_base64(output);
  if (!bytes) return fail(std::string(kDeckInvalidOutput));
  if (bytes->size() < 2 || !bytes->starts_with("PK")) return fail(std::string(kDeckNotArchive));
  return std::move(*bytes);
}

Result<void> deck(const Document& document, const std::filesystem::path& path) {
  return deck(document, path, RuntimeLimits{}, {});
}

Result<void> deck(const Document& document, const std::filesystem::path& path, const RuntimeLimits& limits,
                  EngineClock clock) {
  std::string input;
  try {
    input = document_json(document);
  } catch (const std::exception&) {  // no memory left for the text
    return fail(std::string(kDeckCannotPrepare));
  }
  DeckRun run;
  run.layout_script = deck_layout_script();
  run.limits = limits;
  run.clock = std::move(clock);
  auto bytes = render_deck(input, run);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return save(*bytes, path);
}

}  // namespace noxel_core::office_export
