// The project's code folder as a list of files, and the bounded copy between it and a task
// folder.
//
// `walk` is the one listing of code that every caller shares (the repository's first commit, the
// state view, a GitHub proposal, a step's prompt and its seed and harvest). It reads metadata
// only and leaves out what never travels with a project's code: hidden entries (but
// `.gitignore`), symbolic links, dependency and build folders (`node_modules`, `venv`, `dist`,
// `target`, `__pycache__`), files over 1 MiB and paths a repository cannot take.
//
// `copy` moves listed files between two roots: at most 500 files and 10 MiB of listed sizes per
// call, files whose target already holds the same bytes are left alone, and nothing is ever
// written through a symbolic link inside the target root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/folder.hpp"
#include "util/result.hpp"

namespace noxel_core::code {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxFileBytes = 1'048'576;
inline constexpr std::size_t kMaxCopyFiles = 500;
inline constexpr std::uint64_t kMaxCopyBytes = 10'485'760;

// One listed file: its path below the walked root ('/' between parts) and its size at walk time.
struct Listed {
  std::string path;
  std::uint64_t size = 0;

  bool operator==(const Listed&) const = default;
};

using FileList = std::vector<Listed>;

// The files below `root`, depth first, each folder's entries in byte order of their names (a
// sub-folder's files at the sub-folder's place). A root that is not a folder (missing, or a file)
// gives the empty list; a link to a folder as the root is followed. With `skip_artifact`, a file
// whose whole relative path is `artifact.md` is left out. Fails with "{folder}: {error}" when a
// folder cannot be listed, or the system's error text when an entry cannot be examined.
Result<FileList> walk(const fs::path& root, bool skip_artifact);

// The same below the open folder `root`, shown as `shown` in failures.
Result<FileList> walk(const folder::Folder& root, const fs::path& shown, bool skip_artifact);

// The project's `code` folder, opened through the project folder: nothing when there is none (or a
// file stands there), and "{project}/code is a symbolic link" when a link stands there, whatever
// it points to. Every reader and writer of the project's code goes through it.
Result<std::optional<folder::Folder>> open_code(const fs::path& project);

// The walk of the project's `code` folder as `open_code` opens it (nothing skipped as an artifact).
Result<FileList> files(const fs::path& project);

// Copies the listed files from `source` to `target` within the limits above; gives the paths it
// actually wrote, in list order. Stopping at a limit is not an error. Fails with
// "{source file}: {error}" when a source cannot be read, the system's error text when a folder
// cannot be made, and "{target file}: {error}" when a target cannot be written; files written
// before a failure stay written.
Result<std::vector<std::string>> copy(const fs::path& source, const fs::path& target, const FileList& list);
// The same, reading the listed files through the open folder `source` (shown as `source_path`).
Result<std::vector<std::string>> copy(const folder::Folder& source, const fs::path& source_path,
                                      const fs::path& target, const FileList& list);

// Copies the project's code, as `open_code` opens it, into a task folder (created as files are
// written).
Result<std::vector<std::string>> seed(const fs::path& project, const fs::path& task);

// Copies a task folder's files (but its top-level `artifact.md`) into the project's `code`
// folder; a task folder with nothing to copy changes nothing and creates no `code` folder.
Result<std::vector<std::string>> harvest(const fs::path& project, const fs::path& task);

}  // namespace noxel_core::code
