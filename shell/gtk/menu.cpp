/*
 * Turns a MenuBar into a GMenu model plus actions on the GtkApplication. A menu entry names its
 * action, as in "app.menu-0", and activating it runs a handler whose data pointer is either the
 * AppMenu or a Link. The handlers read the attached Window when they run, so a later attach
 * changes what they act on. The application itself is read by install, which is why attach has to
 * come first.
 */
#include "shell/gtk/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include <fmt/format.h>

namespace noxel_app {

// One item's action: the menu it belongs to, and its id or editing command.
struct AppMenu::Link {
  // Not owned: the menu owns its links through links_.
  AppMenu* menu;
  std::string id;
};

namespace {

// The name is bare here, while menu entries and accelerators refer to it with the "app." prefix of
// the application's action group. The action does not own `data`.
void add_action(GtkApplication* app, const std::string& name, void (*activate)(GSimpleAction*, GVariant*, gpointer),
                gpointer data) {
  // After an earlier install the name may still lead to an action with that install's data
  // pointer. With no such action this does nothing.
  g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(activate), data);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The action map holds its own reference, so the one from g_simple_action_new is given back.
  g_object_unref(action);
}

}  // namespace

// Cuts the text at each plus: the last part is the key, the ones before it are modifiers, written
// in the order given. "Ctrl+Alt+Delete" adds <Control>, then <Alt>, then finds no plus and adds
// Delete. Empty text gives an empty string.
std::string gtk_accelerator(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t plus = text.find('+');
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos || plus + 1 == text.size() ? std::string_view() : text.substr(plus + 1);
    if (plus == std::string_view::npos || text.empty()) {
      // Here the plus is the key itself. "CmdOrCtrl++" leaves "+" after the first cut, so the next
      // plus is at 0 with nothing after it, and the empty part before it becomes "+".
      if (plus != std::string_view::npos && text.empty()) part = "+";
      if (part.size() == 1) {
        char key = part[0];
        // Only a one-letter key is lowered, Q to q. Longer names such as Delete keep their case,
        // since GTK's key names are case-sensitive.
        if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
        out.push_back(key);
      } else {
        out.append(part);
      }
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" || part == "Cmd" ||
        part == "Command") {
      out += "<Control>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      out += "<Alt>";
    } else if (part == "Super" || part == "Meta") {
      out += "<Super>";
    }
  }
  return out;
}

AppMenu::AppMenu(Chosen chosen) : chosen_(std::move(chosen)) {}
AppMenu::~AppMenu() = default;

void AppMenu::attach(Window window) { window_ = std::move(window); }

void AppMenu::install(const MenuBar& bar) {
  using Kind = MenuItem::Kind;
  // The handlers capture nothing, so they convert to the plain function pointers that add_action
  // takes. What they need comes through `data`.
  static constexpr auto on_custom_item = [](GSimpleAction*, GVariant*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    if (link->menu->chosen_) link->menu->chosen_(link->id);
  };
  static constexpr auto on_edit_item = [](GSimpleAction*, GVariant*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    WebKitWebView* view = link->menu->window_.view;
    // With no view attached, an editing item does nothing.
    if (view != nullptr) webkit_web_view_execute_editing_command(view, link->id.c_str());
  };
  static constexpr auto on_about = [](GSimpleAction*, GVariant*, gpointer data) {
    const Window& shown = static_cast<AppMenu*>(data)->window_;
    gtk_show_about_dialog(GTK_WINDOW(shown.window), "program-name", "Fernhive", "version", shown.version.c_str(),
                          "logo", shown.icon, nullptr);
  };
  static constexpr auto on_hide = [](GSimpleAction*, GVariant*, gpointer data) {
    gtk_widget_hide(static_cast<AppMenu*>(data)->window_.window);
  };

  GtkApplication* app = window_.app;
  GMenu* model = g_menu_new();
  links_.clear();
  std::size_t custom = 0;
  for (const auto& submenu : bar) {
    GMenu* items = g_menu_new();
    GMenu* section = g_menu_new();
    // Ends the current section and starts an empty one. GTK draws the dividers between sections,
    // so skipping empty ones means leading, doubled or trailing separators add none.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : submenu.items) {
      auto edit = [&](const char* label, const char* action, const char* command) {
        // Each Link has its own allocation because the action keeps its address, which must not
        // change when links_ grows.
        links_.push_back(std::make_unique<Link>(Link{this, command}));
        add_action(app, action, on_edit_item, links_.back().get());
        g_menu_append(section, label, fmt::format("app.{}", action).c_str());
      };
      switch (item.kind) {
        case Kind::Separator:
          close_section();
          break;
        case Kind::About:
          add_action(app, "about", on_about, this);
          g_menu_append(section, "About Fernhive", "app.about");
          break;
        case Kind::Hide:
          add_action(app, "hide", on_hide, this);
          g_menu_append(section, "Hide Fernhive", "app.hide");
          break;
        case Kind::Undo:
          edit("Undo", "edit-undo", WEBKIT_EDITING_COMMAND_UNDO);
          break;
        case Kind::Redo:
          edit("Redo", "edit-redo", WEBKIT_EDITING_COMMAND_REDO);
          break;
        case Kind::Cut:
          edit("Cut", "edit-cut", WEBKIT_EDITING_COMMAND_CUT);
          break;
        case Kind::Copy:
          edit("Copy", "edit-copy", WEBKIT_EDITING_COMMAND_COPY);
          break;
        case Kind::Paste:
          edit("Paste", "edit-paste", WEBKIT_EDITING_COMMAND_PASTE);
          break;
        case Kind::SelectAll:
          edit("Select All", "edit-select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL);
          break;
        case Kind::Custom: {
          // Actions are numbered across the whole bar, so the third custom item is "menu-2"
          // whichever submenu it is in. The program's id stays in the Link and need not be a valid
          // action name.
          const std::string name = fmt::format("menu-{}", custom++);
          links_.push_back(std::make_unique<Link>(Link{this, item.id}));
          add_action(app, name, on_custom_item, links_.back().get());
          const std::string detailed = "app." + name;
          g_menu_append(section, item.text.c_str(), detailed.c_str());
          if (!item.accelerator.empty()) {
            const std::string accel = gtk_accelerator(item.accelerator);
            // GTK takes a list of accelerators that ends with a null pointer.
            const gchar* accels[] = {accel.c_str(), nullptr};
            gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
          }
          break;
        }
      }
    }
    // No separator need follow the last section, so it is closed here. That leaves a fresh empty
    // section, released on the next line.
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(model, submenu.title.c_str(), G_MENU_MODEL(items));
    g_object_unref(items);
  }
  gtk_application_set_menubar(app, G_MENU_MODEL(model));
  g_object_unref(model);
}

}  // namespace noxel_app
