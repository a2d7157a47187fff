#include "shell/startup.hpp"

int main() { return noxel_app::main(); }
