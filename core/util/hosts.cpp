/*
 * Joins the scheme and the host as given, adding no trailing slash.
 */
#include "util/hosts.hpp"

namespace noxel_core::hosts {

std::string https(std::string_view host) {
  std::string out = "https://";
  out += host;
  return out;
}

}  // namespace noxel_core::hosts
