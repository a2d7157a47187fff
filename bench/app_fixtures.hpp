// Fixtures shared by the facade benchmarks: a scratch folder removed at exit, a two-step plan and
// (from journal_fill.hpp) the rows of a long-running project's journal.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "journal_fill.hpp"
#include "store/plan.hpp"

namespace bench_fixtures {

class Scratch {
 public:
  explicit Scratch(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path projects() const { return path_ / "projects"; }

 private:
  std::filesystem::path path_;
};

// A writer's draft and a reviewer's check of it.
inline noxel_core::plan::Plan two_step_plan() {
  noxel_core::plan::Plan p;
  p.brief = "Write the quarterly update for the board.";
  p.stages = {{"draft", "Draft", "writer", "", {}, std::nullopt},
              {"check", "Check", "reviewer", "", {"draft"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "medium"}};
  return p;
}

}  // namespace bench_fixtures
