/*
 * Keeps a project as a folder on disk: project.json, the task folders, numbered checkpoint
 * manifests and an artifacts folder with its list, artifacts.json. Project holds little more than
 * the root path; its methods read the files anew on each call, so the disk is the only state.
 * Names are validated before they become path parts, the tasks, checkpoints and artifacts folders
 * are checked for links before new entries go in, and JSON and artifact bytes are written through
 * write_atomic. Promotion copies a task's file into the artifacts folder first and lists it
 * afterwards.
 */
#include "store/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "store/fshash.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

// Test seam: a test program may define this function to act at the moment the new bytes are
// written whole and synced, before they get a name in the folder and the rename (for example to end
// the process there, as a crash or power loss would). `temp` is where the new bytes can be read
// meanwhile: "/proc/self/fd/N" while the file has no name, else the temporary sibling. It is weak
// and nothing in the shipped program defines it, so there it is never called.
extern "C" void noxel_workspace_before_rename(const char* temp, const char* target) __attribute__((weak));

namespace noxel_core::workspace {

namespace {

// Every sentence of this module.
namespace say {
std::string bad_project_name(std::string_view n) {
  return fmt::format("{} is not a valid project name. Use letters, digits, - and _ (up to 64).", text::debug_quote(n));
}
std::string bad_task_name(std::string_view n) { return fmt::format("{} is not a valid task name", text::debug_quote(n)); }
std::string bad_artifact_name(std::string_view n) {
  return fmt::format("{} is not a valid artifact name", text::debug_quote(n));
}
std::string cannot_create(const fs::path& p, const std::string& err) {
  return oserror::failed("create", p.string(), err);
}
// Told for three cases alike: a record that is not an object, one without a brief, and a brief
// that is not a string.
constexpr const char* no_brief = "project.json has no brief";
std::string task_folder(std::string_view task, const std::string& err) {
  return fmt::format("task folder {}: {}", task, err);
}
std::string task(std::string_view task, const std::string& err) { return fmt::format("task {}: {}", task, err); }
std::string leaves_task(std::string_view rel) { return fmt::format("{} leaves the task folder", text::debug_quote(rel)); }
std::string not_inside(std::string_view rel) {
  return fmt::format("{} is not a file inside the task folder", text::debug_quote(rel));
}
std::string different_content(const fs::path& p) { return fmt::format("{} exists with different content", p.string()); }
constexpr const char* not_a_list = "artifacts.json is not a list";
std::string at_path(const std::string& path, const std::string& err) { return fmt::format("{}: {}", path, err); }
std::string linked_folder(const fs::path& p) { return fmt::format("{} is a symbolic link", p.string()); }
std::string not_an_artifact_file(std::string_view file) {
  return fmt::format("{}: not a file of the artifacts folder", file);
}
}  // namespace say

// A result file of the project, bounded as stored results are.
Result<std::string> read_bytes(const fs::path& path) { return fileio::read_file(path, {kMostResultBytes}); }

// A failed look of whatever kind counts as not there.
bool path_exists(const fs::path& p) { return fd::status(p).has_value(); }

// Makes one folder level, private to the person; the error is the system error text.
Result<void> make_dir(const fs::path& p) { return fd::make_folder(p, fd::kDataFolder); }

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& outer, const fs::path& inner) {
  // Comparing whole components keeps /t/ab from counting as below /t/a, which a comparison of text
  // prefixes would allow. Both paths should be resolved first, since links and ".." are not
  // interpreted here.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The checkpoint form of one tree entry.
json::Value entry_json(const fshash::Entry& e) {
  if (const auto* f = std::get_if<fshash::File>(&e)) return json::Value{{"file", f->digest}};
  if (const auto* l = std::get_if<fshash::Link>(&e)) return json::Value{{"link", l->target}};
  // What is neither file nor link is a folder. The manifest keeps digests and link targets, not
  // contents.
  return json::Value{{"dir", true}};
}

}  // namespace

// One to 64 bytes of ASCII letters, digits, dash and underscore. Without dots and slashes a valid
// name is a single path component and can be neither "." nor "..", which is what lets callers join
// it to a folder.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> every_project(const fs::path& projects,
                                       const std::function<void(const std::string&)>& before_look) {
  std::vector<std::string> names;
  auto dir = folder::Folder::open_following(projects);
  // A folder that cannot be opened or listed gives an empty list and no error. The loop then has
  // nothing to visit, so the failed folder handle is not used below.
  auto listed = dir ? dir->names() : fail(std::move(dir.error()));
  // Each project file is looked at from the open projects folder: a sweep lists every project.
  for (const std::string& name : listed.value_or(std::vector<std::string>{})) {
    // Called for each entry, before it is known whether the entry is a project.
    if (before_look) before_look(name);
    const auto seen = fd::status_at(dir->get(), fs::path(name) / "project.json");
    // A folder counts as a project only through a regular project.json. The look uses the raw
    // name; just the name handed out is made valid UTF-8.
    if (seen && S_ISREG(seen->st_mode)) names.push_back(text::valid_utf8(name));
  }
  std::ranges::sort(names);
  return names;
}

// ---------------------------------------------------------------- files

fs::path temp_path(const fs::path& target) {
  // In the target's own folder, so that a rename onto the target stays within one file system.
  return target.parent_path() / folder::temp_name(target.filename().native());
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
  // Every failure is one of writing the target: the temporary file only stands for it.
  auto failed = [&](std::string_view error) { return fail(oserror::failed("write", target.string(), error)); };
  // A target such as "a/b/" has no last component, so there is no name to write to; it is told as
  // the system's "is a directory" error.
  if (target.filename().empty()) return failed(oserror::text(EISDIR));
  std::string name;
  // Opens the folder that holds the target and fills in the name; the replacement below works from
  // that open folder.
  auto dir = folder::Folder::holding(target, name);
  if (!dir) return failed(dir.error());
  folder::Replace how;
  if (noxel_workspace_before_rename)
    how.before_rename = [&target](const std::string& written) {
      // A full path such as /proc/self/fd/7 is passed on as it is; a bare temporary name is joined
      // to the target's folder first.
      const fs::path temp = written.starts_with('/') ? fs::path(written) : target.parent_path() / written;
      noxel_workspace_before_rename(temp.c_str(), target.c_str());
    };
  if (auto replaced = dir->replace(name, bytes, how); !replaced) return failed(replaced.error());
  return {};
}

Result<void> refuse_links(const fs::path& root, const fs::path& relative) {
  auto linked = folder::first_linked_level(root, relative);
  // Two layers: the outer result tells whether the levels could be looked at, the inner optional
  // names the first one that is a link. Both a failed look and a link refuse, so success means
  // that no link was found.
  if (!linked) return fail(say::at_path(linked.error().at.string(), oserror::text(linked.error().error)));
  if (*linked) return fail(say::linked_folder(**linked));
  return {};
}

Result<void> write_json(const fs::path& target, const json::Value& value) {
  return write_atomic(target, json::pretty(value));
}

Result<void> write_json(const fs::path& target, const json::Ordered& value) {
  return write_atomic(target, json::pretty(value));
}

namespace {
// project.json and artifacts.json: a failure to read the file, or its encoding, names the path;
// the parser's description stands alone.
constexpr json::FileOptions kStateFile{.named = json::FileOptions::Named::Bytes};
}  // namespace

// ---------------------------------------------------------------- project

Result<Project> Project::create(const fs::path& projects, std::string_view name, std::string_view brief,
                                std::uint64_t created_at) {
  // Checked before anything touches the disk, because the name becomes a path component.
  if (!valid_name(name)) return fail(say::bad_project_name(name));
  fs::path root = projects / std::string(name);
  if (auto made = make_dir(root); !made) return fail(say::cannot_create(root, made.error()));
  for (const char* sub : {"tasks", "artifacts", "checkpoints"})
    if (auto made = make_dir(root / sub); !made) return fail(say::cannot_create(root / sub, made.error()));
  json::Ordered record;
  record["brief"] = std::string(brief);
  record["created_at"] = created_at;
  record["name"] = std::string(name);
  // Written last: every_project goes by project.json, so a creation that stopped halfway, with
  // only folders made, is not listed as a project.
  TRY_VOID(write_json(root / "project.json", record));
  return Project(root);
}

Result<Project> Project::open(const fs::path& folder) {
  // The parsed value is dropped; reading it only proves that the folder holds a readable record.
  // Whether that record has a brief shows later, in brief().
  TRY(json::read_file_required(folder / "project.json", kMostProjectBytes, kStateFile));
  return Project(folder);
}

Result<std::string> Project::brief() const {
  json::Value record = TRY(json::read_file_required(root_ / "project.json", kMostProjectBytes, kStateFile));
  if (!record.is_object()) return fail(say::no_brief);
  auto it = record.find("brief");
  // An empty string passes, as only the presence and the type are judged.
  if (it == record.end() || !it->is_string()) return fail(say::no_brief);
  return it->get<std::string>();
}

// Builds the path without looking at the disk; callers find out themselves whether the folder
// exists.
Result<fs::path> Project::task_path(std::string_view task) const {
  if (!valid_name(task)) return fail(say::bad_task_name(task));
  return root_ / "tasks" / std::string(task);
}

Result<fs::path> Project::new_task_dir(std::string_view task) const {
  fs::path dir = TRY(task_path(task));
  // The tasks level is checked before the new folder is made, so that it is not created somewhere
  // else through a link.
  TRY_VOID(refuse_links(root_, "tasks"));
  if (auto made = make_dir(dir); !made) return fail(say::task_folder(task, made.error()));
  return dir;
}

// Task "draft" with number 2 gives checkpoints/draft-2.json. The last dash parts the number from
// the name, so a task called "a-1" cannot collide with a task called "a".
fs::path Project::manifest_path(std::string_view task, std::uint32_t n) const {
  return root_ / "checkpoints" / fmt::format("{}-{}.json", task, n);
}

Result<std::pair<std::uint32_t, fs::path>> Project::checkpoint(std::string_view task) const {
  fs::path dir = TRY(task_path(task));
  fshash::Tree tree;
  // The tree is walked before a number is picked, so a task that cannot be read leaves no manifest
  // behind.
  if (auto walked = fshash::walk(dir, dir, tree); !walked) return fail(say::task(task, walked.error()));
  TRY_VOID(refuse_links(root_, "checkpoints"));
  // Takes the lowest free number: with 1 and 3 on disk the next checkpoint is 2, so after a
  // deletion the numbers do not tell the age.
  std::uint32_t n = 1;
  while (path_exists(manifest_path(task, n)) && n < UINT32_MAX) ++n;
  // Set to an object explicitly, so that a task folder without entries is recorded as an empty
  // object.
  json::Value manifest = json::Value::object();
  for (const auto& [key, entry] : tree) manifest[key] = entry_json(entry);
  fs::path path = manifest_path(task, n);
  TRY_VOID(write_json(path, manifest));
  return std::pair{n, path};
}

Result<std::vector<json::Value>> Project::artifacts() const {
  auto list = TRY(json::read_file(root_ / "artifacts.json", kMostArtifactListBytes, kStateFile));
  // A missing list means that nothing has been promoted yet. A file that is there but is not a
  // list is an error, so it is not taken for empty and overwritten by the next promotion.
  if (!list) return std::vector<json::Value>{};
  if (!list->is_array()) return fail(say::not_a_list);
  return std::vector<json::Value>(list->begin(), list->end());
}

bool Project::artifact_file_name(std::string_view file) {
  // The length is given because the third separator is a NUL; built from the literal alone, the
  // view would end before it.
  constexpr std::string_view kSeparators("/\\\0", 3);
  // Refuses ".." anywhere, so "a..b" is refused as well, and so is a leading dot.
  return !file.empty() && file.front() != '.' && file.find_first_of(kSeparators) == std::string_view::npos &&
         file.find("..") == std::string_view::npos;
}

Result<std::string> Project::read_artifact(std::string_view file) const {
  if (!artifact_file_name(file)) return fail(say::not_an_artifact_file(file));
  // The file is then read from this open folder and not by a full path. errno is examined straight
  // after a failed open, so no other call may come in between.
  auto artifacts = folder::Folder::open(root_ / "artifacts");
  if (!artifacts) {
    // A linked folder is ELOOP; a file in its place ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return fail(say::not_an_artifact_file(file));
    return fail(say::at_path(std::string(file), artifacts.error()));
  }
  auto bytes = artifacts->read(file, fd::ReadLimit{kMostResultBytes});
  if (bytes) return std::move(*bytes);
  const fd::ReadFailure& failure = bytes.error();
  // A link or a folder under the name gets the same answer as a malformed name; other failures
  // keep their own message.
  if (failure.kind == fd::ReadError::NotRegular || (failure.kind == fd::ReadError::System && failure.error == ELOOP))
    return fail(say::not_an_artifact_file(file));
  if (failure.kind == fd::ReadError::TooLarge) return fail(fileio::told(file, failure, {kMostResultBytes}));
  return fail(say::at_path(std::string(file), failure.message));
}

Result<fs::path> Project::promote(std::string_view task, std::string_view relative, std::string_view name) const {
  if (!valid_name(name)) return fail(say::bad_artifact_name(name));
  fs::path dir = TRY(task_path(task));
  // Resolved, because the source is resolved too; comparing a resolved path with an unresolved one
  // could fail for a file that is inside.
  auto task_dir = fd::real_path(dir);
  if (!task_dir) return fail(say::task(task, task_dir.error()));

  fs::path rel{std::string(relative)};
  // Joining an absolute path would discard the task folder on the left. The loop below refuses
  // ".." as a component even where the path would stay inside, as in "a/../b".
  if (rel.is_absolute()) return fail(say::leaves_task(relative));
  for (const auto& part : rel)
    if (part == "..") return fail(say::leaves_task(relative));

  auto source = fd::real_path(*task_dir / rel);
  if (!source) return fail(say::at_path(std::string(relative), source.error()));
  // Catches a link inside the task folder that leads out of it, which the text of the path does
  // not show.
  if (!within(*task_dir, *source)) return fail(say::not_inside(relative));
  // An empty path or "." resolves to the task folder itself, which counts as inside; it is refused
  // here because it is not a regular file.
  if (auto seen = fd::status(*source); !seen || !S_ISREG(seen->st_mode)) return fail(say::not_inside(relative));

  // Read once: the digest, the comparison and the stored copy all come from these same bytes.
  std::string bytes = TRY(read_bytes(*source));
  std::string digest = hash::sha256_hex(bytes);
  std::string extension = text::valid_utf8(source->extension().string());
  // Name "report", a digest starting with 1a2b3c4d and a source out/final.md give
  // report-1a2b3c4d.md. The extension is that of the resolved source, so a link's own extension
  // does not count.
  std::string file = fmt::format("{}-{}{}", name, digest.substr(0, 8), extension);
  fs::path stored = root_ / "artifacts" / file;
  TRY_VOID(refuse_links(root_, "artifacts"));

  // Read before the file is stored, so a damaged list stops the promotion with nothing written.
  std::vector<json::Value> list = TRY(artifacts());
  if (!path_exists(stored)) {
    TRY_VOID(write_atomic(stored, bytes));
  } else {
    // Eight hex digits are only 32 bits of the digest, so two contents can share a file name. The
    // bytes decide, and a stored artifact is not overwritten.
    std::string existing = TRY(read_bytes(stored));
    if (existing != bytes) return fail(say::different_content(stored));
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      auto f = entry.find("file");
      auto n = entry.find("name");
      // Promoting the same content under the same name again adds no second row, even from another
      // task: from_task is not compared, so the first row stays. A file that is stored but not
      // listed, as after a stop between the two writes, falls through and gets its row.
      if (f != entry.end() && n != entry.end() && *f == file && *n == std::string(name)) return stored;
    }
  }

  json::Value all = json::Value::array();
  // Existing rows are carried over whatever their shape, including those that the search above
  // skipped; the moves leave the old list spent.
  for (auto& entry : list) all.push_back(std::move(entry));
  all.push_back(json::Value{{"file", file}, {"from_task", std::string(task)}, {"name", std::string(name)},
                            {"sha256", digest}});
  // Written after the file itself, so a new row never names an artifact that has yet to be stored.
  TRY_VOID(write_json(root_ / "artifacts.json", all));
  return stored;
}

}  // namespace noxel_core::workspace
