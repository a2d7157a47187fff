// The look the person chose in Settings: the theme and the crew colours, kept in the data folder's
// appearance.json. The page keeps them in its own storage too, but a browser keeps that storage per
// address and the browser mode takes a new port at every start, so the program's copy is the one
// that both the window and the browser mode find after a restart.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app::appearance {

namespace json = noxel_core::json;

inline constexpr std::string_view kFile = "appearance.json";
// The most of it that is read: the choice takes some fifty bytes.
inline constexpr std::size_t kMostBytes = 64 * 1024;

struct Appearance {
  std::string theme = "system";   // "system", "light" or "dark"
  std::string palette = "classic";  // one of the crew colours' ids

  bool operator==(const Appearance&) const = default;
};

// The choice saved in `dir`; none when nothing was saved, or when what was saved cannot be read as
// one (the page then keeps its own): a link, a FIFO, a device or a file larger than kMostBytes in
// its place is not read, and answers at once.
std::optional<Appearance> read(const std::filesystem::path& dir);

// Saves the saved choice with `theme` and `palette` in place where given, and gives what is saved
// now. Refuses a theme or palette the page does not offer, naming it.
noxel_core::Result<Appearance> choose(const std::filesystem::path& dir, const std::optional<std::string>& theme,
                                      const std::optional<std::string>& palette);

// {"theme", "palette"}, or null for none.
json::Value to_json(const std::optional<Appearance>& appearance);

}  // namespace noxel_app::appearance
