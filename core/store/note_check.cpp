/*
 * Turns raw input into the note to keep or a refusal, testing emptiness, length and secrets in
 * that order, so the first failure decides the message.
 */
#include "store/note_check.hpp"

#include <fmt/format.h>

#include "textsafety/guard.hpp"
#include "textsafety/secrets.hpp"
#include "util/text.hpp"

namespace noxel_core::note_check {
namespace {

constexpr std::string_view kNoteEmpty = "a note cannot be empty";
constexpr std::string_view kNoteTooLong = "a note can be at most {} characters";
constexpr std::string_view kNoteSecret =
    "the note contains what looks like a secret (line {}). A note goes to a model, so remove it first";

}  // namespace

Result<std::string> check(std::string_view input) {
  // Stripping precedes trimming, so spaces exposed by removed characters are trimmed too.
  std::string cleaned = guard::strip_hidden(input).text;
  std::string text(text::trim(cleaned));
  if (text.empty()) return fail(std::string(kNoteEmpty));
  if (text::scalar_count(text) > kMaxChars) return fail(fmt::format(fmt::runtime(kNoteTooLong), kMaxChars));
  // Personal findings do not refuse the note; the first other one supplies the line.
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return fail(fmt::format(fmt::runtime(kNoteSecret), finding.line));
  return text;
}

}  // namespace noxel_core::note_check
