// The PowerPoint deck's host side: runs the layout script in a bounded JavaScript engine beside the
// embedded libraries, turns the engine's job queue one job per turn until the script hands back the
// finished presentation as base64 text, checks that text and saves the bytes as a new file.
//
// Only program-made data and program-owned script text run in the engine: the document arrives as
// JSON text in the global `inputJson`; the script answers through the globals `outputBase64` (a
// string) or `renderFailed` (true).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "documents/bounded_runtime.hpp"
#include "documents/office_export.hpp"
#include "util/result.hpp"

namespace noxel_core::office_export {

inline constexpr std::size_t kMaxDeckBase64 = 46'137'344;  // 44 MiB of base64 text
inline constexpr int kMaxDeckTurns = 200'000;

inline constexpr std::string_view kDeckCannotStart = "Cannot start PowerPoint renderer";
inline constexpr std::string_view kDeckCannotCreateContext = "Cannot create PowerPoint context";
inline constexpr std::string_view kDeckCannotPrepare = "Cannot prepare PowerPoint content";
inline constexpr std::string_view kDeckScriptFailed = "PowerPoint rendering failed or exceeded its resource limit";
inline constexpr std::string_view kDeckTimedOut = "PowerPoint rendering exceeded 30 seconds";
inline constexpr std::string_view kDeckLayoutFailed = "PowerPoint layout or generation failed";
// The layout's own refusals (deck_layout.js throws them with these words).
inline constexpr std::string_view kDeckTooManySlides = "Deck exceeds 250 slides";
inline constexpr std::string_view kDeckHeadersTooLong = "Table headers are too long; shorten them before exporting";
inline constexpr std::string_view kDeckDidNotFinish = "PowerPoint renderer did not finish";
inline constexpr std::string_view kDeckOutputTooLarge = "PowerPoint output exceeds its limit";
inline constexpr std::string_view kDeckInvalidOutput = "Invalid PowerPoint output";
inline constexpr std::string_view kDeckNotArchive = "PowerPoint output is not an Office archive";

// Calls renderDeck on the parsed input and the length of its JSON text (what the layout may
// build is counted against it); the fulfilled value becomes `outputBase64`, a rejection sets
// `renderFailed`, and `renderPastBudget` when the error is marked `pastBudget` (the layout grew
// past what its text allows: kOutputPastText). Strict mode: the globals are assigned through
// globalThis.
extern const std::string_view kDeckCallScript;

// What one deck run evaluates and under which limits. The layout script defines `renderDeck`.
struct DeckRun {
  std::string_view layout_script;
  RuntimeLimits limits;
  EngineClock clock;  // the steady clock when empty
};

// The program's own layout script: defines `renderDeck`, which lays the document out on slides with
// PptxGenJS and answers with the finished presentation as base64 text.
std::string_view deck_layout_script();

// The host algorithm over a given layout script: prelude, library text, layout script, then
// `inputJson` and the call script; then the polling loop (deadline, failure flag, result, one job).
// Gives the checked bytes of the presentation, or the failure's sentence.
Result<std::string> render_deck(std::string_view input_json, const DeckRun& run);

// The deck of a finished document: laid out by the program's own layout script, checked and saved
// as a new file through `save`. Gives nothing, or the failure's sentence.
Result<void> deck(const Document& document, const std::filesystem::path& path);
// The same under given limits and clock (the steady clock when empty).
Result<void> deck(const Document& document, const std::filesystem::path& path, const RuntimeLimits& limits,
                  EngineClock clock);

// Standard base64 (with padding) to bytes; nothing when the text is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace noxel_core::office_export
