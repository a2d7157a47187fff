/*
 * Loads and stores a theme and a palette as one small JSON object, accepting only values from two
 * fixed lists. Reading is all or nothing: a missing or malformed file, or one unknown value, gives
 * no choice at all. Choosing checks its arguments first, then lays them over what is read back, or
 * over the defaults, and writes the whole object anew.
 */
#include "shell/appearance.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "util/fileio.hpp"

namespace noxel_app::appearance {

namespace {

constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
constexpr std::array<std::string_view, 5> kPalettes = {"classic", "graphite", "harbor", "meadow", "signal"};

template <std::size_t N>
bool offered(const std::array<std::string_view, N>& choices, std::string_view value) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

}  // namespace

std::optional<Appearance> read(const std::filesystem::path& dir) {
  auto text = noxel_core::fileio::read_file(dir / kFile, {kMostBytes});
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto theme = value->find("theme");
  auto palette = value->find("palette");
  if (theme == value->end() || palette == value->end() || !theme->is_string() || !palette->is_string())
    return std::nullopt;
  Appearance saved{theme->get<std::string>(), palette->get<std::string>()};
  if (!offered(kThemes, saved.theme) || !offered(kPalettes, saved.palette)) return std::nullopt;
  return saved;
}

noxel_core::Result<Appearance> choose(const std::filesystem::path& dir, const std::optional<std::string>& theme,
                                      const std::optional<std::string>& palette) {
  // Both arguments are checked before the file is touched, so a refused call leaves the saved
  // choice as it was.
  if (theme && !offered(kThemes, *theme))
    return std::unexpected(fmt::format("{} is not a theme Fernhive offers", json::compact(json::Value(*theme))));
  if (palette && !offered(kPalettes, *palette))
    return std::unexpected(
        fmt::format("{} is not a set of crew colours Fernhive offers", json::compact(json::Value(*palette))));
  // With light and harbor saved and only the theme dark given, dark and harbor are written; with
  // no usable file it is dark and classic.
  Appearance chosen = read(dir).value_or(Appearance{});
  if (theme) chosen.theme = *theme;
  if (palette) chosen.palette = *palette;
  TRY_VOID(noxel_core::workspace::write_atomic(dir / kFile, json::compact(to_json(chosen))));
  return chosen;
}

json::Value to_json(const std::optional<Appearance>& appearance) {
  if (!appearance) return json::Value(nullptr);
  return json::Value{{"palette", appearance->palette}, {"theme", appearance->theme}};
}

}  // namespace noxel_app::appearance
