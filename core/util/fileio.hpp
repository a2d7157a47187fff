// Whole-file reads with the system's error text ("No such file or directory (os error 2)"). A file
// that a database connection of this process holds is never read: it is refused with
// held_files::refusal().
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace noxel_core::fileio {

// The file's bytes; the error is the system error text alone.
Result<std::string> read_file(const std::filesystem::path& path);

// The file's bytes, or nothing when the file does not exist; other failures give the system
// error text alone.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace noxel_core::fileio
