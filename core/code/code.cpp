/*
 * Lists the code files below a folder and copies them, within limits, between a project's code
 * folder and a task folder. Seeding and harvesting are the same two steps in opposite directions:
 * a walk yields relative paths with sizes, and the copy reads those paths again through the same
 * open folder, compares them with the target and writes what differs. Working from open folders
 * keeps both steps on one directory even if its path is replaced meanwhile. Where a failed open is
 * sorted by errno, that test has to come before any other call that could change it.
 */
#include "code/code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "outbound/writes.hpp"
#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::code {
namespace {

// Compared with a folder's whole name at any depth; a regular file called `dist` is still listed.
constexpr std::array<std::string_view, 5> kSkippedFolders = {"node_modules", "venv", "dist", "target",
                                                             "__pycache__"};

std::string at_path(const fs::path& path, std::string_view error) {
  return fmt::format("{}: {}", path.string(), error);
}

// Gives at least one part even for empty text, so callers may take `back()` as the file name:
// "src/a.cpp" gives "src" and "a.cpp".
std::vector<std::string> parts_of(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) {
      parts.emplace_back(relative.substr(start));
      return parts;
    }
    parts.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
}

// The folder that holds `relative` below `root`, opened without following a link at the root or
// below it; with `create`, missing folders are made on the way. Fails with the system's error
// text (a link in the way is "Too many levels of symbolic links").
Result<folder::Folder> open_parent(const fs::path& root, std::string_view relative, bool create) {
  if (create) {
    // The root has to exist before it can be opened on the next step.
    if (const std::error_code ec = fd::make_folders(root)) return fail(oserror::failed("create", root.string(), ec));
  }
  folder::Folder dir = TRY(folder::Folder::open(root));
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return dir;
  // For "src/util/a.cpp" the last slash is at 8, which leaves "src/util"; a path without a slash
  // has already returned the root itself.
  const std::string_view above = relative.substr(0, slash);
  return create ? dir.make_folders(above, fd::kDataFolder) : dir.folder(above);
}

// A listed file's bytes: looked at before it is opened, so that only a regular file of at most
// kMaxFileBytes (the most a listed file holds) is read.
Result<std::string> read_source(const folder::Folder& source, const fs::path& source_path, std::string_view relative) {
  constexpr fileio::Bound kListed{kMaxFileBytes};
  auto bytes = source.read(relative, fd::ReadLimit{kListed.most});
  if (bytes) return std::move(*bytes);
  const fs::path file = source_path / relative;
  // A file that grew past the limit after the walk is refused here, and the copy stops with that
  // failure instead of skipping the file.
  if (fileio::refused(bytes.error(), kListed)) return fail(fileio::told(file.string(), bytes.error(), kListed));
  return fail(at_path(file, bytes.error().message));
}

// The target's current bytes, or nothing when it cannot be read (missing, a link, a folder).
std::optional<std::string> read_target(const fs::path& root, std::string_view relative,
                                       const std::vector<std::string>& parts) {
  // Opened without `create`, so that merely comparing leaves no new folders in the target.
  auto dir = open_parent(root, relative, false);
  if (!dir) return std::nullopt;
  auto bytes = dir->read(parts.back(), fd::ReadLimit{kMaxFileBytes});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// `dir` is the open folder at `folder`; what is below it is looked at and entered relative to it,
// never through a link.
Result<void> walk_folder(const folder::Folder& dir, const fs::path& folder, const std::string& prefix,
                         bool skip_artifact, FileList& out) {
  auto names = dir.names();
  if (!names) return fail(at_path(folder, names.error()));

  for (const auto& name : *names) {
    const fs::path path = folder / name;
    auto seen = dir.look(name);
    // An entry that disappears between the listing and this look fails the whole walk.
    if (!seen) return fail(at_path(path, seen.error()));
    const struct stat& st = *seen;
    // A backslash is an ordinary character of a name here, so it stays as it is, and the
    // repository-path rule leaves such a file out.
    std::string relative = text::valid_utf8(prefix.empty() ? name : prefix + "/" + name);
    if (S_ISLNK(st.st_mode)) continue;
    // Stands before the folder branch, so that hidden folders such as `.git` are not entered.
    if (name.starts_with('.') && name != ".gitignore") continue;
    if (S_ISDIR(st.st_mode)) {
      if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) continue;
      auto inner = dir.folder(name);
      if (!inner) return fail(at_path(path, inner.error()));
      TRY_VOID(walk_folder(*inner, path, relative, skip_artifact, out));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The limit is inclusive: 1,048,576 bytes are listed, 1,048,577 are left out.
    if (size > kMaxFileBytes) continue;
    if (skip_artifact && relative == "artifact.md") continue;
    if (!writes::check_repo_path(relative)) continue;
    out.push_back({std::move(relative), size});
  }
  return {};
}

}  // namespace

Result<std::optional<folder::Folder>> open_code(const fs::path& project) {
  const fs::path code = project / "code";
  TRY_VOID(workspace::refuse_links(project, "code"));
  auto top = folder::Folder::open(project);
  if (!top) return fail(at_path(project, top.error()));
  auto opened = top->folder("code");
  if (opened) return std::optional<folder::Folder>(std::move(*opened));
  // Having no code folder is a success that holds nothing, which callers tell apart from a failure
  // to open one.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<folder::Folder>();
  // A link put there since the look above.
  if (errno == ELOOP) return fail(fmt::format("{} is a symbolic link", code.string()));
  return fail(at_path(code, opened.error()));
}

Result<FileList> walk(const folder::Folder& root, const fs::path& shown, bool skip_artifact) {
  FileList out;
  TRY_VOID(walk_folder(root, shown, "", skip_artifact, out));
  return out;
}

Result<FileList> walk(const fs::path& root, bool skip_artifact) {
  auto top = folder::Folder::open_following(root);
  // errno has a meaning only after a failed open, hence the test of `top` first.
  if (!top && (errno == ENOENT || errno == ENOTDIR)) return FileList{};
  if (!top) return fail(at_path(root, top.error()));
  return walk(*top, root, skip_artifact);
}

Result<FileList> files(const fs::path& project) {
  const std::optional<folder::Folder> code = TRY(open_code(project));
  if (!code) return FileList{};
  return walk(*code, project / "code", false);
}

Result<std::vector<std::string>> copy(const folder::Folder& source, const fs::path& source_path,
                                      const fs::path& target, const FileList& list) {
  std::vector<std::string> copied;
  std::uint64_t total = 0;
  std::size_t considered = 0;
  for (const auto& file : list) {
    // Counts files looked at, not files written, so unchanged files use up the limit too.
    if (considered == kMaxCopyFiles) break;
    ++considered;
    total += file.size;
    // The current file is already in the sum: ten files of 1,048,576 bytes reach exactly
    // 10,485,760 and pass, an eleventh ends the copy. Smaller files later in the list are not
    // tried.
    if (total > kMaxCopyBytes) break;

    const auto parts = parts_of(file.path);
    // The source is read whole before the target is opened, because opening truncates it; a failed
    // read leaves the old target as it was.
    const std::string bytes = TRY(read_source(source, source_path, file.path));
    // An unreadable target counts as different, so any real obstacle is reported by the opening
    // for writing below.
    if (auto current = read_target(target, file.path, parts); current && *current == bytes) continue;

    const fs::path target_file = target / file.path;
    const folder::Folder dir = TRY(open_parent(target, file.path, true));
    auto out = dir.open_file(parts.back(), O_WRONLY | O_CREAT | O_TRUNC, fd::kDataFile);
    if (!out) return fail(at_path(target_file, out.error()));
    if (auto written = fd::write_all(out->get(), bytes); !written) return fail(at_path(target_file, written.error()));
    // Some write errors show up only at close, so the path joins the result after this check.
    if (auto closed = out->close(); !closed) return fail(at_path(target_file, closed.error()));
    copied.push_back(file.path);
  }
  return copied;
}

Result<std::vector<std::string>> copy(const fs::path& source, const fs::path& target, const FileList& list) {
  // Also guards `list.front()` below, which needs at least one file.
  if (list.empty()) return std::vector<std::string>{};
  auto top = folder::Folder::open_following(source);
  if (!top) return fail(at_path(source / list.front().path, top.error()));
  return copy(*top, source, target, list);
}

Result<std::vector<std::string>> seed(const fs::path& project, const fs::path& task) {
  // A comparison of path text alone: with project /p, task /p/tasks/t1 becomes "tasks/t1" and is
  // checked for links, while /q/t1 becomes "../q/t1" and is not, as it lies outside the project.
  if (const fs::path below = task.lexically_relative(project); !below.empty() && *below.begin() != "..")
    TRY_VOID(workspace::refuse_links(project, below));
  const std::optional<folder::Folder> code = TRY(open_code(project));
  if (!code) return std::vector<std::string>{};
  const FileList list = TRY(walk(*code, project / "code", false));
  return copy(*code, project / "code", task, list);
}

Result<std::vector<std::string>> harvest(const fs::path& project, const fs::path& task) {
  auto top = folder::Folder::open_following(task);
  if (!top && (errno == ENOENT || errno == ENOTDIR)) return std::vector<std::string>{};
  if (!top) return fail(at_path(task, top.error()));
  FileList list = TRY(walk(*top, task, true));
  // Has to come before `make_folders`, or an empty task would leave a new code folder behind.
  if (list.empty()) return std::vector<std::string>{};
  const fs::path code = project / "code";
  // Checked before anything is created or written, so a linked code folder ends the harvest with
  // the project unchanged.
  TRY_VOID(workspace::refuse_links(project, "code"));
  if (const std::error_code ec = fd::make_folders(code)) return fail(oserror::failed("create", code.string(), ec));
  return copy(*top, task, code, list);
}

}  // namespace noxel_core::code
