// The check every note-like text passes before it is kept: an owner's or memory note, and a
// template's writing style. Hidden characters are taken out, the text is trimmed, and an empty
// text, one over the length limit or one holding what looks like a secret is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::note_check {

// The longest text, in characters.
inline constexpr std::size_t kMaxChars = 2000;

// The cleaned text, or "a note cannot be empty", "a note can be at most {} characters", "the note
// contains what looks like a secret (line {}). A note goes to a model, so remove it first".
Result<std::string> check(std::string_view input);

}  // namespace noxel_core::note_check
