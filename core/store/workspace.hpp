// The project folder on disk: its layout, the atomic writer every JSON state file goes through,
// task folders, checkpoints and the promotion of a task's file into the project's artifacts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::workspace {

namespace fs = std::filesystem;

// The caps of the project's files when they are read whole (fileio): a larger one is refused
// unread, with a sentence that names it.
//   - A stored result (a step's result file, an artifact): 25 MiB, as much as the program takes in
//     as a source and packs into a review package.
//   - project.json: its brief is whatever the person wrote or pasted, escaped.
//   - artifacts.json: an entry of some 200 bytes per promoted result.
inline constexpr std::size_t kMostResultBytes = 26'214'400;
inline constexpr std::size_t kMostProjectBytes = 32u << 20;
inline constexpr std::size_t kMostArtifactListBytes = 16u << 20;

// Project, task and artifact names: 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
bool valid_name(std::string_view name);

// The folders of `projects` that hold a regular project.json (a link to one counts), by name in
// byte order, each name made valid UTF-8; an unreadable folder gives none. `before_look` runs with
// each entry's name as it is stored, after the listing and before its project file is looked at
// (so that a watch set up there hears any change to it after the look).
std::vector<std::string> every_project(const fs::path& projects,
                                       const std::function<void(const std::string&)>& before_look = {});

class Project {
 public:
  // Makes projects/<name> with tasks/, artifacts/, checkpoints/ and project.json.
  static Result<Project> create(const fs::path& projects, std::string_view name, std::string_view brief,
                                std::uint64_t created_at);
  // Opens a folder whose project.json is readable JSON.
  static Result<Project> open(const fs::path& folder);

  const fs::path& root() const { return root_; }

  // The "brief" member of project.json.
  Result<std::string> brief() const;
  // tasks/<task>, after checking the name; touches nothing.
  Result<fs::path> task_path(std::string_view task) const;
  // Creates tasks/<task>; an existing folder is an error.
  Result<fs::path> new_task_dir(std::string_view task) const;
  // checkpoints/<task>-<n>.json (the name is not checked).
  fs::path manifest_path(std::string_view task, std::uint32_t n) const;
  // Writes the next checkpoint of the task folder: (number, path of the checkpoint file).
  Result<std::pair<std::uint32_t, fs::path>> checkpoint(std::string_view task) const;
  // The entries of artifacts.json, oldest first (empty when the file does not exist).
  Result<std::vector<json::Value>> artifacts() const;
  // The bytes of artifacts/<file>, the one way a stored result is read. `file` comes from a
  // stored list that may have been edited, so it must be a plain name of that folder: not empty,
  // no leading ".", no "/", "\" or "..", no NUL; neither the folder nor the file may be a link,
  // and the file must be a regular file. Anything else fails with "{file}: not a file of the
  // artifacts folder"; a file that cannot be read fails with "{file}: {system error}".
  Result<std::string> read_artifact(std::string_view file) const;
  // Whether `file` passes the name rule of `read_artifact` (a plain name of the artifacts folder).
  static bool artifact_file_name(std::string_view file);
  // Copies tasks/<task>/<relative> into artifacts/ as <name>-<8 hex><ext> and lists it; a file
  // larger than kMostResultBytes is refused.
  Result<fs::path> promote(std::string_view task, std::string_view relative, std::string_view name) const;

 private:
  explicit Project(fs::path root) : root_(std::move(root)) {}
  fs::path root_;
};

// Replaces `target` with `bytes` atomically and durably, never writing through a symbolic link,
// as folder::Folder::replace does: the target's folder is opened without following a link there,
// the new bytes are written and synced into a file without a name in it, which is then linked in
// as the temporary sibling `temp_path(target)` (whatever stale entry has that name is removed
// first, and a link put there meanwhile makes the link fail) and renamed over the target, and the
// folder is synced. A link in the target's own place is replaced, not followed. The target holds
// either its old content or the complete new content, even after a crash; a writer killed midway
// leaves no temporary file (on a file system without unnamed files the temporary sibling is written
// instead, and the next process to write in that folder removes what a writer that no longer runs
// left there); a write that fails removes its temporary file again. The new file is the person's
// alone (mode 0600), like everything in the app data folder. Every failure names the target, never
// the temporary file: "cannot write {target}: {system error}" with the advice of oserror::failed.
Result<void> write_atomic(const fs::path& target, std::string_view bytes);

// The temporary sibling that a write of `target` from the calling thread goes through:
// ".{file name}.{process id}-{thread id}.tmp" in the target's folder. No two writers that run at
// the same time share it, and the leading dot keeps a left-over one out of the code walk.
fs::path temp_path(const fs::path& target);

// Refuses a symbolic link at any level from `root` (not itself checked) down to `root/relative`
// included, `relative` being plain folder names ("artifacts", "code-review/drafts"): fails with
// "{folder} is a symbolic link" for the first one found, or "{folder}: {error}" when a level
// cannot be examined. A level that does not exist yet ends the check. Run it before writing
// below a project folder, so that a link planted inside the project cannot carry a write out.
Result<void> refuse_links(const fs::path& root, const fs::path& relative);

// Pretty-prints the value (two-space indent, no final line feed) and writes it atomically.
Result<void> write_json(const fs::path& target, const json::Value& value);
Result<void> write_json(const fs::path& target, const json::Ordered& value);

}  // namespace noxel_core::workspace
