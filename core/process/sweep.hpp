// The start-up sweep: ends the child process groups that an earlier run recorded in
// `children.jsonl` (app data folder) and empties the file.
//
// Each line of the file is a JSON object {"pid", "pgid", "start_time", "label"?}. A group is ended
// only while its record still names our child (see process::signal_group; our children lead their
// own group, so a record whose pid is not its group id is never ours): terminate first, then,
// after the grace period, kill. A missing file is normal and is left missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "util/result.hpp"

namespace noxel_core::sweep {

namespace fs = std::filesystem;

// One handled record.
struct Swept {
  std::string label;  // empty when the record has none
  std::int32_t pid = 0;
  bool signalled = false;  // terminate was delivered to the group

  bool operator==(const Swept&) const = default;
};

// Handles every well-formed record of the file in order and empties it. Lines that are not JSON
// or lack an integer "pid"/"pgid" (signed 32-bit) or a text "start_time" are skipped and not
// listed. Fails only on reading an existing file or on emptying it, with the system's error text.
Result<std::vector<Swept>> sweep(const fs::path& file, std::chrono::milliseconds grace,
                                 const process::System& system = process::host());

}  // namespace noxel_core::sweep
