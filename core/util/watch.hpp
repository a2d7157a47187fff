// Changes to folders as the kernel tells them (inotify(7)), for a caller that would otherwise look
// at every file again to learn whether anything changed.
//
// A watch covers one folder: its entries written, made, removed, renamed in or out or given other
// attributes, and the folder itself removed or moved. It does not cover what lies below a folder
// inside it (each folder is watched on its own), nor a file written through a name in another
// folder (a hard link), nor what a symbolic link points to.
//
// One thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::watch {

// One change: the watch it came from and the entry's name in the watched folder, empty for the
// folder itself (removed, moved, or no longer watched). `lost` when the kernel dropped changes (its
// queue was full): anything under any watch may have changed; `watch` is -1 then.
struct Change {
  int watch = -1;
  std::string name;
  bool lost = false;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches the folder at `path`. A symbolic link at the path's last component is not followed: it
  // fails, as anything that is not a folder does (ENOTDIR), and a missing one (ENOENT), with errno
  // left as the system set it. The same folder watched again keeps its id.
  virtual Result<int> add(const std::filesystem::path& path) = 0;
  // Stops a watch; one the kernel already dropped (its folder removed) is no error.
  virtual void remove(int watch) = 0;
  // The changes told since the last call, oldest first; never waits.
  virtual std::vector<Change> changes() = 0;
};

// The kernel's watcher. Fails when the system gives no more watchers to this user.
Result<std::unique_ptr<Watcher>> kernel();

}  // namespace noxel_core::watch
