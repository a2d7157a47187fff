// The tray icon on Linux: an Ayatana AppIndicator (a StatusNotifierItem, or an XEmbed icon where
// the desktop only has that) with a GTK menu, which opens on any click of the icon.
//
// The tray is made, read and dropped on the GTK thread (the thread that runs GTK's main loop, after
// GTK is initialised); `set_text` may be called from any thread and changes the text on the GTK
// thread. With no tray host on the desktop nothing is shown, and the tray still works without
// complaint.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_platform::tray {

namespace fs = std::filesystem;

// One entry of the menu: a separator, or a text with an id, enabled or only shown.
struct Entry {
  std::string id;
  std::string text;
  bool enabled = false;
  bool separator = false;

  bool operator==(const Entry&) const = default;
};

// Writes the icon's PNG bytes as "fernhive-tray.png" in `folder` (made when missing) unless the
// file already holds them, and gives the file's path.
noxel_core::Result<fs::path> write_icon(const fs::path& folder, std::string_view png);

class Tray {
 public:
  using Chosen = std::function<void(std::string_view id)>;

  // The icon (a PNG file, by path) titled "Fernhive", with a menu of `entries`; `chosen` runs on the
  // GTK thread with the id of the entry the person picks. Fails when GTK has no display.
  static noxel_core::Result<std::unique_ptr<Tray>> make(const std::vector<Entry>& entries, const fs::path& icon,
                                                        Chosen chosen);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Sets the text of the entry `id` on the GTK thread; an unknown id is ignored.
  void set_text(std::string_view id, std::string text);

  // The menu as GTK holds it now. GTK thread only.
  std::vector<Entry> entries() const;

 private:
  struct State;
  explicit Tray(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace noxel_platform::tray
