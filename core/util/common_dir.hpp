// The folder that a set of repository file paths share, shown above a proposed GitHub write.
#pragma once

#include <span>
#include <string>

namespace noxel_core::app {

// Each path is split at "/" and loses its last part (the file name); the result is the longest
// run of leading parts that all of them share (compared exactly), joined with "/". No paths, or
// no shared leading folder, give the empty text; "app/src/main.py" alone gives "app/src".
std::string common_dir(std::span<const std::string> paths);

}  // namespace noxel_core::app
