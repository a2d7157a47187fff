// What is known of each project's inbox inputs between looks at them: the fingerprint of the last
// look, and whether anything changed since, as a watcher of their folders hears it. A sweep asks
// here before it looks, so that a project whose inputs did not change is not looked at again.
//
// A project is looked at again when a change to one of its folders' inputs was heard since its last
// look (the change may be one that leaves its fingerprint as it was), and otherwise answered from
// memory for as long as its watches cover every input: every folder of its last look was watched
// before that look began, and nothing reached through a link or a second name (inbox_summary::Scan).
// A project whose inputs cannot all be watched so (a link, the system's limit of watches, no
// watcher at all) is looked at again at most every `kUnwatchedNs` instead, as is one whose last
// look failed at every call. Changes the kernel dropped count as heard for every project.
//
// The first look of a project sets its watches up after it has looked, so its second look is made
// under them and the third is the first answered from memory.
//
// One thread at a time, except `scan` in `Look` below, which several threads may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "review/inbox_summary.hpp"
#include "util/result.hpp"
#include "util/watch.hpp"

namespace noxel_core::input_watch {

class Inputs {
 public:
  // The pace of looks at a project whose inputs cannot all be watched: a change there reaches its
  // answers within this time rather than at the next sweep.
  static constexpr std::int64_t kUnwatchedNs = 15'000'000'000;

  // Without a watcher every project is looked at at the slower pace.
  explicit Inputs(std::unique_ptr<watch::Watcher> watcher);
  Inputs(Inputs&&) noexcept;
  Inputs& operator=(Inputs&&) noexcept;
  ~Inputs();

  // The fingerprint of the folder's inputs as last looked at, when it still holds at `now` (Unix
  // time in ns, taken before this call); none when the folder is to be looked at again. The changes
  // the watcher told are taken first, unless `heard_before`: the caller took them a moment ago (a
  // sweep takes them once, at the first of its projects, not once per project), and a change told
  // since then counts from the next call that takes them.
  std::optional<inbox_summary::Fingerprint> known(const std::filesystem::path& folder, std::int64_t now,
                                                  bool heard_before = false);
  // Takes the changes the watcher told since they were last taken.
  void hear() { drain(); }

  // A look in three steps, so that the middle one may run on another thread: `begin` watches the
  // folders the last look found (before the look, so that a change made while it runs is heard),
  // the scan runs, and `end` keeps what it found and watches the folders it found that were not
  // watched before it began (the project is looked at once more then, under them). `now` is the
  // time taken before `begin`.
  void begin(const std::filesystem::path& folder);
  Result<inbox_summary::Fingerprint> end(const std::filesystem::path& folder, Result<inbox_summary::Scan> scan,
                                         std::int64_t now);
  // `known`, or the three steps on this thread.
  Result<inbox_summary::Fingerprint> look(const std::filesystem::path& folder, std::int64_t now);

  // The project folders of `projects` as `workspace::every_project` lists them, kept while the
  // watcher hears no change that could alter the list (an entry made, removed or renamed there, a
  // project file made, removed or renamed in an entry, changes lost) and listed again otherwise.
  // Where the list cannot be watched whole (no watcher, the system's limit of watches, the
  // projects folder, an entry or a project file reached through a link), it is listed at every
  // call. The changes the watcher told are taken first.
  std::vector<std::string> projects(const std::filesystem::path& projects);

  // Forgets the folder and stops the watches only it had.
  void forget(const std::filesystem::path& folder);
  // Forgets every folder not named.
  void keep_only(const std::set<std::filesystem::path>& folders);

 private:
  struct Project {
    std::vector<inbox_summary::Watched> folders;  // as the last look found them
    std::set<int> watches;                        // the watches heard for it
    bool covered = false;  // the last look was made under watches of every input
    bool heard = true;     // a change heard since the last look began (or never looked)
    std::optional<inbox_summary::Fingerprint> last;
    std::int64_t looked_ns = 0;  // the time taken before the last look
  };
  // Marks the projects that a change heard concerns.
  void drain();
  // Watches `path` of the project for the names given; the watch, or none for a folder that is not
  // there (heard of when it is made) and for one that cannot be watched (`covered` is lost).
  std::optional<int> watch_folder(const std::filesystem::path& folder, Project& project, const inbox_summary::Watched& what);
  void unwatch(const std::filesystem::path& folder, int id);

  // The last list of projects and the watches it is kept under, heard for its folder.
  struct Listing {
    std::filesystem::path folder;
    std::vector<std::string> names;
    std::set<int> watches;
    bool heard = true;  // a change heard since the listing began, or a listing not watched whole
  };
  // Watches `path` for the list; false when a change there could go unheard.
  bool watch_for_list(Listing& listing, const std::filesystem::path& path, std::vector<std::string> names);

  std::unique_ptr<watch::Watcher> watcher_;
  std::optional<Listing> listing_;
  std::map<std::filesystem::path, Project> projects_;
  // For each watch, the projects it is heard for and the names of the entries that count (none: every one).
  std::map<int, std::map<std::filesystem::path, std::vector<std::string>>> heard_for_;
};

}  // namespace noxel_core::input_watch
