// What the parts of the peer module share: the task copy of an artifact, written and read back
// without following a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/flow.hpp"
#include "util/result.hpp"

namespace noxel_core::peer::detail {

// The artifact's name in every review and revision task folder.
inline constexpr std::string_view kTaskFile = "artifact.md";

// Writes `bytes` as artifact.md in the started task's folder. The task is started already, so a
// write that fails also fails the task with the system's sentence (no usage), which leaves no
// token hold and no running task; the sentence is answered (or the failure's own error).
Result<void> copy_into_task(flow::Studio& studio, const flow::Dispatch& dispatch, std::string_view bytes,
                            std::uint64_t now);

// The bytes of artifact.md in a task folder; fails when it is missing, a link or not a regular file.
Result<std::string> read_task_copy(const std::filesystem::path& folder);

}  // namespace noxel_core::peer::detail
