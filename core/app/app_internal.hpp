// Sentences and helpers that several files of the App facade share.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "store/flow.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::app::say {

// "{name in debug quotes} is not a valid project name"
std::string invalid_name(std::string_view name);
// "there is no project named {name}"
std::string no_project(std::string_view name);

}  // namespace noxel_core::app::say

namespace noxel_core::app {

// Nothing when a task folder made by a begin phase lies inside the open project's folder; else
// "the project this work began in is no longer open": a finish phase records only into the
// project its work began in.
Result<void> began_here(const flow::Studio& studio, const std::filesystem::path& task_folder);

// The file of the newest entry of a project's artifacts list whose `name` is `name`; nothing when
// there is none or its `file` is not a text that passes the artifact reader's name rule (a bad
// name counts as no result).
std::optional<std::string> newest_result_file(const std::vector<json::Value>& records, std::string_view name);

}  // namespace noxel_core::app
