/*
 * Builds a GTK menu from a list of entries, attaches it to an app indicator and reports picks
 * through one callback. The shared State owns the GTK references and keeps `layout` and `items` in
 * step, so an index into one fits the other. `set_text` hands a change to the default main context
 * together with a share of State, which therefore outlives a Tray dropped in the meantime.
 * `write_icon` puts the picture on disk, since `make` takes it by path.
 */
#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <system_error>
#include <utility>

#include "util/fd.hpp"
#include "util/folder.hpp"

namespace noxel_platform::tray {

namespace {

// What a menu item's "activate" handler needs.
struct TrayItemLink {
  std::string id;
  // Borrowed from State::chosen; its address is stable because State is made on the heap and not
  // moved.
  Tray::Chosen* chosen = nullptr;
};

}  // namespace

noxel_core::Result<fs::path> write_icon(const fs::path& folder, std::string_view png) {
  if (const std::error_code made = noxel_core::fd::make_folders(folder)) return std::unexpected(made.message());
  const noxel_core::folder::Folder dir = TRY(noxel_core::folder::Folder::open(folder));
  const std::string name = "fernhive-tray.png";
  // Only as much as the icon is read: a larger file is not it.
  if (auto held = dir.read(name, noxel_core::fd::ReadLimit{png.size()}); held && *held == png) return folder / name;
  // The icon is written again at every start when it is lost or short, so it needs no syncs.
  noxel_core::folder::Replace how;
  how.sync = false;
  TRY_VOID(dir.replace(name, png, how));
  return folder / name;
}

struct Tray::State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  Chosen chosen;
  std::vector<Entry> layout;
  std::vector<GtkWidget*> items;  // beside `layout`
  // Held by pointer because GTK keeps the raw address of each link, which must not change when the
  // vector grows.
  std::vector<std::unique_ptr<TrayItemLink>> links;

  ~State() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    // The members are destroyed after this body, so the links are still there while the menu is
    // released.
    if (menu != nullptr) g_object_unref(menu);
  }
};

Tray::Tray(std::shared_ptr<State> state) : state_(std::move(state)) {}
Tray::~Tray() = default;

noxel_core::Result<std::unique_ptr<Tray>> Tray::make(const std::vector<Entry>& entries, const fs::path& icon,
                                                     Chosen chosen) {
  // Checked before any widget is made, as GTK cannot make widgets without a display.
  if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("There is no display for the tray"));
  auto state = std::make_shared<State>();
  state->chosen = std::move(chosen);
  state->layout = entries;
  state->menu = gtk_menu_new();
  // Turns the floating reference of a new widget into one that State owns and its destructor gives
  // back.
  g_object_ref_sink(state->menu);
  for (const auto& entry : entries) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      auto link = std::make_unique<TrayItemLink>(TrayItemLink{entry.id, &state->chosen});
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* chosen_link = static_cast<TrayItemLink*>(data);
                         // Calling an empty std::function throws, and the exception would have to
                         // pass through GTK's C code.
                         if (*chosen_link->chosen) (*chosen_link->chosen)(chosen_link->id);
                       }),
                       link.get());
      state->links.push_back(std::move(link));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), item);
    // Separators are added as well, to keep the indexes equal to those of `layout`.
    state->items.push_back(item);
  }
  gtk_widget_show_all(state->menu);

  state->indicator = app_indicator_new("usage", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here destroys State, which releases the menu and skips the null indicator.
  if (state->indicator == nullptr) return std::unexpected(std::string("The tray icon could not be made"));
  app_indicator_set_title(state->indicator, "Fernhive");
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

void Tray::set_text(std::string_view id, std::string text) {
  struct Change {
    std::shared_ptr<State> state;
    std::string id;
    std::string text;
  };
  // A C callback carries one raw pointer, so the change is allocated here and handed over to GLib,
  // whose destroy function below deletes it.
  auto* change = new Change{state_, std::string(id), std::move(text)};
  // On a thread that already owns the default context the change is made before this call returns;
  // from other threads it is queued for the main loop.
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Change*>(data);
        for (std::size_t i = 0; i < c->state->layout.size(); ++i) {
          auto& entry = c->state->layout[i];
          // A separator has no label to set, so it is skipped even if its id matches. The loop
          // does not stop at a match: entries that share an id all get the text.
          if (entry.separator || entry.id != c->id) continue;
          entry.text = c->text;
          gtk_menu_item_set_label(GTK_MENU_ITEM(c->state->items[i]), c->text.c_str());
        }
        // Makes a queued change run once; G_SOURCE_CONTINUE would repeat it.
        return G_SOURCE_REMOVE;
      },
      change, [](gpointer data) { delete static_cast<Change*>(data); });
}

std::vector<Entry> Tray::entries() const {
  std::vector<Entry> now;
  for (std::size_t i = 0; i < state_->layout.size(); ++i) {
    // Id and separator come from `layout`, text and enabled from the widgets. A separator
    // therefore reads back with an empty text and disabled.
    Entry entry{.id = state_->layout[i].id, .text = {}, .enabled = false, .separator = state_->layout[i].separator};
    GtkWidget* item = state_->items[i];
    if (!entry.separator) {
      const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      entry.text = label != nullptr ? label : "";
      entry.enabled = gtk_widget_get_sensitive(item) != FALSE;
    }
    now.push_back(std::move(entry));
  }
  return now;
}

}  // namespace noxel_platform::tray
