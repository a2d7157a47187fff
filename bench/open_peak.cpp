// Opens a project's run ledger, or only steps through its journal, and prints the peak resident
// memory of its own process in KiB (VmHWM: the high-water mark of this program's memory alone,
// not of the process it was started from). The benchmarks run it as a process of its own.
//   noxel_open_peak <project folder> studio|journal
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "own_usage.hpp"
#include "store/flow.hpp"
#include "store/journal.hpp"

namespace {

bool work(const std::filesystem::path& folder, std::string_view mode) {
  using namespace noxel_core;
  auto project = workspace::Project::open(folder);
  if (!project) return false;
  if (mode == "studio") return flow::Studio::open(*project).has_value();
  if (mode == "journal") {
    auto journal = journal::Journal::open(project->root() / "journal.db");
    if (!journal) return false;
    return journal->visit_since(0, [](const journal::StoredEvent&) -> Result<void> { return {}; }).has_value();
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !work(argv[1], argv[2])) return 1;
  const long peak = fernhive_bench::peak_kib();
  if (peak < 0) return 1;
  std::printf("%ld\n", peak);
  return 0;
}
