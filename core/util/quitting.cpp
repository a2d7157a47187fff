/*
 * Keeps the program's one switch, made at the first `program()` call.
 */
#include "util/quitting.hpp"

namespace noxel_core::quitting {

Switch& program() {
  static Switch the_switch;
  return the_switch;
}

}  // namespace noxel_core::quitting
