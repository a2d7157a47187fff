// Project rules: one block of rules for the whole project, written by its owner, that outranks
// everything else a model is told. Stored in `exercise.json` in the project folder with the time
// they were set and the SHA-256 of their text, and rendered as the instruction text that goes
// first into prompts.
//
// Rules are cleaned like notes (hidden characters removed, white space trimmed), limited to 6000
// characters and refused when the secret scanner finds anything but personal data. An empty text
// clears the rules; the file stays. The file is written through the synced atomic writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::exercise {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxChars = 6000;

struct Rules {
  std::string text;      // cleaned, at most 6000 characters
  std::uint64_t at = 0;  // Unix seconds when the rules were set
  std::string sha256;    // lower-case hex SHA-256 of `text`

  bool operator==(const Rules&) const = default;
};

// {"text", "at", "sha256"} in that order: the file's content and the state view's form.
json::Ordered to_json(const Rules& rules);

// The stored rules; none when exercise.json is missing or its text is empty. Fails with
// "exercise.json: {fault}".
Result<std::optional<Rules>> load(const fs::path& project);

// Checks, stores and gives the rules; an empty cleaned text clears them and gives none.
Result<std::optional<Rules>> set(const fs::path& project, std::string_view text, std::uint64_t at);

// The cleaned text (possibly empty), or why it cannot be stored.
Result<std::string> check(std::string_view text);

// The rules as the first instruction text of a prompt; empty when there are none.
Result<std::string> instructions(const fs::path& project);

}  // namespace noxel_core::exercise
