#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  return noxel_app::main([] { return noxel_app::make_context(noxel_app::assets::embedded(), noxel_app::default_icon()); },
                         noxel_app::open_window_shell, argc, argv);
}
