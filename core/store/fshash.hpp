// Tree hashes of folders: every path below a folder mapped to what it is (a file's SHA-256, a
// link's target text, or a folder), in byte order of the paths. Links are recorded, never followed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "util/result.hpp"

namespace noxel_core::fshash {

// A regular file (or anything that is neither a folder nor a link): lower-case hex SHA-256.
struct File {
  std::string digest;
  bool operator==(const File&) const = default;
};
// A symbolic link: the target text stored in the link.
struct Link {
  std::string target;
  bool operator==(const Link&) const = default;
};
// A folder.
struct Dir {
  bool operator==(const Dir&) const = default;
};

using Entry = std::variant<File, Link, Dir>;

// Diagnostic form: File("ab12…"), Link("../x"), Dir.
std::string to_string(const Entry& entry);

// Relative path ("a/b.txt", '/' between components, invalid UTF-8 replaced) to entry, in byte order.
using Tree = std::map<std::string, Entry>;

// The tree as one text, the form the approval hash and a code write's action are hashed over:
// every entry as its debug-quoted path and diagnostic form, in path order, between braces:
// {"a.txt": File("ab12…"), "l": Link("../x"), "src": Dir}; "{}" for an empty tree.
std::string tree_text(const Tree& tree);

// What identifies a file's state without reading it: device, inode, size, and the modification
// and change times to the nanosecond. Writing a file moves its change time, whatever its
// modification time is set to afterwards; replacing it moves its inode.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of what stat(2) told.
Stamp stamp_of(const struct stat& st);
// Unix time in nanoseconds, the clock file times are stamped with.
std::int64_t realtime_ns();

// Digests of regular files kept between calls, by path: a file is read again only when its stamp
// moved. A file whose last change lies less than `kSettle` before it was read may still change
// within one tick of the file system's clock without moving its stamp, so its digest is not
// reused. Each round keeps only the entries it used, so files that went away are forgotten.
// One thread at a time.
class DigestCache {
 public:
  static constexpr std::int64_t kSettleNs = 2'000'000'000;
  // Unix time in nanoseconds, the clock file times are stamped with.
  using Clock = std::function<std::int64_t()>;

  DigestCache();
  explicit DigestCache(Clock clock);

  // Starts a round: the entries the last round did not use are dropped.
  void next_round();
  // The digest of the file at `path`, whose stamp is `stamp` now: the kept one when the stamp is
  // the one it was read at and the file had settled by then, else `read()`'s, kept when the stamp
  // taken again after reading (`restamp`, none when the file is gone) did not move.
  Result<std::string> digest(const std::string& path, const Stamp& stamp, const std::function<Result<std::string>()>& read,
                             const std::function<std::optional<Stamp>()>& restamp);
  // The files read so far (digests not taken from the cache).
  std::uint64_t reads() const { return reads_; }
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    Stamp stamp;
    std::string digest;
    bool settled = false;
    bool used = false;
  };
  Clock clock_;
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t reads_ = 0;
};

// The stamp of the file at `path` (its link's when `follow` is false); none when it cannot be
// looked up or is not a regular file.
std::optional<Stamp> regular_stamp(const std::string& path, bool follow);

// Adds every entry below `folder` to `tree`, keyed by its path relative to `root` (`folder` lies
// at or below `root`). Nothing is skipped and nothing is followed. The first system error ends
// the walk and is returned as its text ("Permission denied (os error 13)"). With `cache`, the
// digests of regular files come from it.
Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder, Tree& tree,
                  DigestCache* cache = nullptr);

// The tree of a whole folder.
Result<Tree> hash_tree(const std::filesystem::path& folder);

}  // namespace noxel_core::fshash
