// The application menu bar, built from the program's `MenuBar`: About and Hide act on the window,
// the editing items (Undo, Redo, Cut, Copy, Paste, Select All) go to the view as WebKit editing
// commands, and the program's own items hand their id to the program, with their accelerators.
// Installing a bar replaces the one before it.
//
// GTK thread only. The menu must outlive the application it is installed on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/toolkit.hpp"
#include "shell/window_shell.hpp"

namespace noxel_app {

// "CmdOrCtrl+Shift+Q" as GTK writes it ("<Control><Shift>q").
std::string gtk_accelerator(std::string_view text);

class AppMenu {
 public:
  // What the items act on.
  struct Window {
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GdkPixbuf* icon = nullptr;  // the About dialog's logo
    std::string version;
  };
  using Chosen = std::function<void(std::string_view id)>;

  // `chosen` receives the id of each program item the person picks.
  explicit AppMenu(Chosen chosen);
  ~AppMenu();
  AppMenu(const AppMenu&) = delete;
  AppMenu& operator=(const AppMenu&) = delete;

  // What the items act on, before the first `install`.
  void attach(Window window);
  // Makes `bar` the application's menu bar.
  void install(const MenuBar& bar);

 private:
  struct Link;

  Chosen chosen_;
  Window window_;
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace noxel_app
