#include "shell/context.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  return noxel_app::main([] { return noxel_app::make_context(noxel_app::assets::embedded(), noxel_app::default_icon()); },
                         [](const noxel_app::AppContext&, int, char**) { return noxel_app::open_headless_shell(); }, argc,
                         argv);
}
