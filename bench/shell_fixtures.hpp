// Fixtures of the benches that drive the desktop program's commands: the program's shared state
// and a fresh project open in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/shared.hpp"

namespace bench_fixtures {

// The program's shared state over `data`/projects, with spending books that refuse every charge
// (no provider is ever called) and no tools or connectors.
inline std::shared_ptr<noxel_app::Shared> bench_state(const std::filesystem::path& data) {
  namespace spend = noxel_core::spend;
  return noxel_app::make_shared_state(data, spend::SpendBook::unreadable(spend::Unit::Dollars, "bench"),
                                      spend::SpendBook::unreadable(spend::Unit::Tokens, "bench"), {}, {});
}

// Creates the project `name` with `brief` and leaves it open; its folder. Ends the program when the
// project cannot be made.
inline std::filesystem::path open_fresh_project(noxel_app::Shared& sh, const std::string& name,
                                                const std::string& brief) {
  return sh.app->with([&](noxel_core::app::App& a) {
    auto made = a.create_project(name, brief, 1'700'000'000);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().c_str());
      std::abort();
    }
    return *a.project_root();
  });
}

}  // namespace bench_fixtures
