// The window's view as a drop target for files dragged from other programs: the toolkit's drag
// signals on the view, fed to a `drops::DropTracker`, and its events handed on. A drag that
// comes from the page itself, or carries no `text/uri-list`, stays WebKit's.
//
// GTK thread only. The target must outlive the view it is connected to; a settle step that
// waits for the main loop's turn finds it gone when the window ended first.
#pragma once

#include <functional>
#include <memory>

#include "shell/gtk/drops.hpp"
#include "shell/gtk/toolkit.hpp"

namespace noxel_app {

class DropTarget {
 public:
  using Emit = std::function<void(const drops::DropEvent&)>;

  // `emit` receives each event of a drag from outside ("enter", "over", "drop", "leave").
  explicit DropTarget(Emit emit);

  // Connects the view's drag signals to this target.
  void connect(GtkWidget* view);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace noxel_app
