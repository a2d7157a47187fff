// For the tests of the commands whose work is the program's (shell/works): the answer a page is
// given once that work has ended.
#pragma once

#include <memory>
#include <string>

#include "shell/dispatch.hpp"
#include "shell/shared.hpp"

namespace noxel_app::testing {

// `begun`, the answer of a command that began work ({"work": {id, …}}), as the work ended: its
// answer when made, else its sentence as the error. Any other answer is given as it is.
inline Reply ended(Shared& sh, Reply begun) {
  if (!begun || !begun->is_object() || !begun->contains("work")) return begun;
  const Work work = sh.works->wait((*begun)["work"]["id"].get<std::string>());
  if (work.state == "made") return work.answer;
  return std::unexpected(json::Value(work.error));
}

}  // namespace noxel_app::testing
