// The application-wide running-code switch: whether projects may write running code. One boolean
// in `running-code.json` (compact: {"allowed":true}) in the application's data folder; off until
// it is first set, and off whenever the file cannot be read or does not hold a boolean `allowed`.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace noxel_core::running_code {

namespace fs = std::filesystem;

// Stores the switch in `folder`/running-code.json through the atomic writer, so a reader sees the
// old or the new setting and never a partial file. Fails with the writer's sentence; the earlier
// setting then stays in force.
Result<void> set(const fs::path& folder, bool allowed);

// The stored switch; false when the file is missing, unreadable, not JSON, or its `allowed` is
// missing or not a boolean. Never fails.
bool allowed(const fs::path& folder);

}  // namespace noxel_core::running_code
