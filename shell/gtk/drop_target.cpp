/*
 * Feeds GTK's drag signals on the view to a drop tracker and carries out the step each one
 * returns. The motion and drop handlers may claim a new drag context, while leave and data act
 * just on the one already claimed. A step can ask for the data, finish the drop, post a settle or
 * emit an event, and the claim is given up as soon as the tracker is idle again.
 */
#include "shell/gtk/drop_target.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

#include "shell/gtk/main_loop.hpp"

namespace noxel_app {

namespace {

constexpr std::string_view kUriList = "text/uri-list";

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom wanted = gdk_atom_intern_static_string(kUriList.data());
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
  }
  return false;
}

}  // namespace

struct DropTarget::State : std::enable_shared_from_this<DropTarget::State> {
  Emit emit;
  drops::DropTracker drop;
  GdkDragContext* drop_context = nullptr;

  void apply(const drops::DropStep& step, GtkWidget* widget, GdkDragContext* context, guint time) {
    if (step.fetch) gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList.data()), time);
    if (step.finish) gtk_drag_finish(context, TRUE, FALSE, time);
    // The settle runs in a later turn with null widget and context: the step it returns asks for
    // neither data nor a finish, so they stay unused.
    if (step.settle) {
      gtk_idle([weak = weak_from_this()] {
        if (auto held = weak.lock()) held->apply(held->drop.settle(), nullptr, nullptr, 0);
      });
    }
    if (step.event && emit) emit(*step.event);
    if (drop.idle()) drop_context = nullptr;
  }

  // A drag from another program carrying a uri-list is ours; the page's own drags stay WebKit's.
  bool ours(GdkDragContext* context) {
    if (context == drop_context) return true;
    if (gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) return false;
    // An unknown context is a new drag, so whatever the tracker still held of an earlier one, such
    // as a leave waiting to settle, is discarded.
    drop = drops::DropTracker();
    drop_context = context;
    return true;
  }

  static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->ours(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    state->apply(state->drop.motion(), widget, context, time);
    // TRUE ends the signal's emission, so WebKit's own handler does not see a claimed drag.
    return TRUE;
  }

  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->ours(context)) return FALSE;
    state->apply(state->drop.drop(), widget, context, time);
    return TRUE;
  }

  static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (context != state->drop_context) return;
    // This signal has no return value to end it with, so the emission is stopped by name to keep
    // WebKit's handler out.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    state->apply(state->drop.leave(), widget, context, time);
  }

  static void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (context != state->drop_context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::string_view list;
    // Failed or empty data becomes an empty list that still goes to the tracker, because a waiting
    // drop is finished by this call.
    if (bytes != nullptr && length > 0) {
      list = std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    state->apply(state->drop.data(list), widget, context, time);
  }
};

DropTarget::DropTarget(Emit emit) : state_(std::make_shared<State>()) { state_->emit = std::move(emit); }

void DropTarget::connect(GtkWidget* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(&State::on_motion), state_.get());
  g_signal_connect(view, "drag-drop", G_CALLBACK(&State::on_drop), state_.get());
  g_signal_connect(view, "drag-leave", G_CALLBACK(&State::on_leave), state_.get());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&State::on_data), state_.get());
}

}  // namespace noxel_app
