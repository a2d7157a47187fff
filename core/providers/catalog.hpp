// OpenRouter's model catalog: the rows read from OpenRouter's model list, the last good list kept
// as openrouter-models.json in the app data folder, and a short built-in list for when nothing has
// ever been fetched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::catalog {

// One catalog row. The fields in this order are also the members of its JSON object.
struct Model {
  std::string id;     // maker and model joined by '/'
  std::string name;   // the display name
  std::string maker;  // `id` up to its first '/'
  std::optional<std::uint64_t> context_length;  // tokens
  std::optional<double> input_per_mtok;         // US dollars per million input tokens
  std::optional<double> output_per_mtok;        // US dollars per million output tokens
  bool free = false;         // the model costs nothing
  bool sees_images = false;  // the model accepts pictures

  friend bool operator==(const Model&, const Model&) = default;
};

// The content of openrouter-models.json.
struct Saved {
  std::uint64_t fetched_at = 0;  // Unix seconds of the fetch
  std::vector<Model> models;

  // The first model whose id is exactly `id`.
  const Model* find(std::string_view id) const;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The file's name in the app data folder.
inline constexpr std::string_view kFileName = "openrouter-models.json";
// The most of the saved catalog that is read: it keeps part of an answer of at most 5 MiB
// (http::kMaxBody).
inline constexpr std::size_t kMostBytes = 8u << 20;

// The rows of OpenRouter's model-list answer that route R12 can use, sorted by id in byte
// order; of rows with the same id the first stays. Prices are per-token texts turned into
// dollars per million tokens, rounded to six decimals; a negative price, or one too large for a
// double per million, is left out. Elements that cannot be used are skipped; a missing `data`
// array gives an empty list.
std::vector<Model> parse(const json::Value& answer);

// The saved catalog, or none when the file is missing, unreadable, malformed or holds no model
// that R12 still accepts. The `free` flag is worked out again from the stored prices, and a
// negative price is dropped.
std::optional<Saved> load(const std::filesystem::path& data_folder);

// Writes the catalog as compact JSON through a sibling ".tmp" file moved over the old one. An
// empty list is refused with "OpenRouter returned no models".
Result<void> store(const std::filesystem::path& data_folder, const Saved& saved);

// The built-in list, in its own order: for when no catalog was ever fetched.
std::vector<Model> offline();

// The row as a JSON object with its eight members; absent values are null.
json::Value to_value(const Model& model);

}  // namespace noxel_core::catalog
