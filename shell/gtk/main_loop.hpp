// The two ways to hand work to the GTK thread: the thread that holds the default main context
// (the one that opened the window and runs its main loop). Every GTK and WebKit call runs there.
#pragma once

#include <glib.h>

#include <utility>

namespace noxel_app {

// Runs `work` on the GTK thread: at once when called there, else on its next turn.
template <typename F>
void gtk_post(F work) {
  auto* job = new F(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
}

// Runs `work` once the GTK main loop turns, never at once.
template <typename F>
void gtk_idle(F work) {
  auto* job = new F(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace noxel_app
