// Sentences and helpers that several files of the App facade share.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "documents/look.hpp"
#include "stage/notes.hpp"
#include "store/flow.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::app::say {

// "{name in debug quotes} is not a valid project name"
std::string invalid_name(std::string_view name);
// "there is no project named {name}"
std::string no_project(std::string_view name);
// Shared templates and notes kept everywhere need the folder that holds the projects folder.
inline constexpr std::string_view kNoDataFolder = "the app's data folder is unknown";

}  // namespace noxel_core::app::say

namespace noxel_core::app {

// Nothing when a task folder made by a begin phase lies inside the open project's folder; else
// "the project this work began in is no longer open": a finish phase records only into the
// project its work began in.
Result<void> began_here(const flow::Studio& studio, const std::filesystem::path& task_folder);
// The same for an App: also when no project is open at all.
Result<void> began_here(const std::optional<flow::Studio>& studio, const std::filesystem::path& task_folder);

// The file of the newest entry of a project's artifacts list whose `name` is `name`; nothing when
// there is none or its `file` is not a text that passes the artifact reader's name rule (a bad
// name counts as no result).
std::optional<std::string> newest_result_file(const std::vector<json::Value>& records, std::string_view name);

// The app data folder: the parent of the projects folder, or "the app's data folder is unknown".
Result<std::filesystem::path> data_folder(const std::filesystem::path& projects);

// {at, id, stage, text}: an owner note as the window is given it.
json::Value note_json(const notes::Note& note);

// A saved look as the window is given it: {from_id, from_name, has_logo, look, name, outline,
// style}, `look` null when it holds none.
Result<json::Value> saved_look_view(const look::Saved& saved);

// The name a saved result is given before ".md": "{project} - {title}" with every character but
// letters, digits, "-" and "_" made a space, spaces collapsed and trimmed, cut to 100 characters.
std::string saved_file_base(std::string_view project, std::string_view title);

}  // namespace noxel_core::app
