#include "shell/context.hpp"
#include "shell/startup.hpp"

int main() {
  return noxel_app::main([] { return noxel_app::make_context(noxel_app::assets::embedded(), noxel_app::default_icon()); });
}
