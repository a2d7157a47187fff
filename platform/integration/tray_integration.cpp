// The tray on a virtual X display (xvfb-run) with a private session bus on which no tray host
// runs: the icon is made and nothing is shown, and the menu still reads, changes and answers.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tray.hpp"
#include "testkit/tempdir.hpp"

namespace {

using noxel_platform::tray::Entry;
using noxel_platform::tray::Tray;

// Encodes a 2 by 2 image of one opaque colour in memory, so the test needs no image file.
std::string tiny_png() {
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 2);
  gdk_pixbuf_fill(pixels, 0x336699ff);
  gchar* bytes = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixels, &bytes, &size, "png", nullptr, nullptr);
  // The length is passed along because PNG data contains zero bytes, at which a plain C string
  // would end.
  std::string png(bytes, size);
  g_free(bytes);
  g_object_unref(pixels);
  return png;
}

// Runs what is ready on the default main context without blocking, and returns when nothing more
// is ready.
void drain_events() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Activates the menu item showing `label` in whatever popup menu GTK holds.
bool activate_item(std::string_view label) {
  bool found = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && !found; w = w->next) {
    // GTK keeps a popup menu as the child of a toplevel window of its own, so the menu is found
    // there without access to the tray's widgets.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      // Separators are menu items too, so they have to be ruled out by their own type.
      if (!GTK_IS_MENU_ITEM(i->data) || GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
      const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      if (text != nullptr && label == text) {
        gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
        found = true;
        // Leaves only the inner loop, so the item list is still freed; `found` then ends the outer
        // one.
        break;
      }
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return found;
}

TEST(Tray, MenuShowsItsEntriesTakesTextsFromAnyThreadAndReportsChoices) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run under xvfb-run";
  testkit::TempDir dir;
  auto icon = noxel_platform::tray::write_icon(dir.path() / "runtime", tiny_png());
  ASSERT_TRUE(icon) << icon.error();

  const std::vector<Entry> start = {
      {"today", "Today: ...", false, false},
      {"waiting", "...", false, false},
      {"", "", false, true},
      {"open", "Open Fernhive", true, false},
  };
  std::vector<std::string> chosen;
  auto tray = Tray::make(start, *icon, [&chosen](std::string_view id) { chosen.emplace_back(id); });
  ASSERT_TRUE(tray) << tray.error();
  drain_events();
  EXPECT_EQ((*tray)->entries(), start);

  // The join makes sure that all three calls have returned before the events are drained on the
  // test's thread. No entry has the id "elsewhere", so the expected list below changes in two
  // places only.
  std::thread([&] {
    (*tray)->set_text("today", "Today: $1.20 of $5.00");
    (*tray)->set_text("waiting", "Nothing is waiting for you");
    (*tray)->set_text("elsewhere", "ignored");
  }).join();
  drain_events();
  auto changed = start;
  changed[0].text = "Today: $1.20 of $5.00";
  changed[1].text = "Nothing is waiting for you";
  EXPECT_EQ((*tray)->entries(), changed);

  ASSERT_TRUE(activate_item("Open Fernhive"));
  drain_events();
  // The callback must receive the entry's id, not its label, and exactly once.
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});
}

}  // namespace
