/*
 * Walks a folder depth first from an open handle and fills a map with what each entry is and, for
 * files, the digest of the content. Digests are computed directly or come through a cache that the
 * caller owns and passes in. The cache compares the stamps from before and after a read to decide
 * whether a digest may be kept; starting a round before a walk lets it forget vanished files. The
 * finished map can be written out as one text.
 */
#include "store/fshash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::fshash {

namespace {

// The SHA-256 of the whole content of the file `name` in `dir`. O_NONBLOCK keeps a FIFO from
// stalling the walk (it reads as empty); it changes nothing for regular files.
Result<std::string> file_digest(const folder::Folder& dir, const std::string& name) {
  const fd::Fd in = TRY(dir.open_file(name, O_RDONLY | O_NONBLOCK));
  hash::Sha256 sha;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const std::size_t n = TRY(fd::read_some(in.get(), buf.data(), buf.size()));
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), n));
  }
  return sha.hex_digest();
}


// `dir` is the open folder and `path` its path on disk; `prefix` is its key ("" for the root, else
// "a/b/"). Entries are looked at, read and entered relative to `dir`, never through a link.
Result<void> walk_into(const folder::Folder& dir, const std::string& path, const std::string& prefix, Tree& tree,
                       DigestCache* cache) {
  for (const std::string& name : TRY(dir.names())) {
    const std::string at = path + "/" + name;
    // The key alone is repaired to valid UTF-8; `at`, `name` and the prefix handed down keep the
    // raw bytes, because system calls need the name as it is on disk.
    std::string key = text::valid_utf8(prefix + name);
    const struct stat st = TRY(dir.look(name));
    if (S_ISDIR(st.st_mode)) {
      tree.insert_or_assign(key, Dir{});
      const folder::Folder inner = TRY(dir.folder(name));
      TRY_VOID(walk_into(inner, at, prefix + name + "/", tree, cache));
    } else if (S_ISLNK(st.st_mode)) {
      std::string target = TRY(dir.link_target(name));
      tree.insert_or_assign(key, Link{text::valid_utf8(target)});
    } else if (cache != nullptr && S_ISREG(st.st_mode)) {
      // The stamp dates from before the read and the second callback takes it anew, so the cache
      // can tell whether the file changed meanwhile. The first callback runs only on a miss.
      std::string digest = TRY(cache->digest(
          at, stamp_of(st), [&] { return file_digest(dir, name); }, [&] { return regular_stamp(at, false); }));
      tree.insert_or_assign(key, File{std::move(digest)});
    } else {
      std::string digest = TRY(file_digest(dir, name));
      tree.insert_or_assign(key, File{std::move(digest)});
    }
  }
  return {};
}

}  // namespace

Stamp stamp_of(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_dev),
               static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::int64_t realtime_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

DigestCache::DigestCache() : DigestCache(realtime_ns) {}

DigestCache::DigestCache(Clock clock) : clock_(std::move(clock)) {}

void DigestCache::next_round() {
  // Entries are dropped before the marks are cleared; in the other order all of them would look
  // unused and the cache would be emptied.
  std::erase_if(kept_, [](const auto& entry) { return !entry.second.used; });
  for (auto& [path, kept] : kept_) kept.used = false;
}

Result<std::string> DigestCache::digest(const std::string& path, const Stamp& stamp,
                                        const std::function<Result<std::string>()>& read,
                                        const std::function<std::optional<Stamp>()>& restamp) {
  auto found = kept_.find(path);
  if (found != kept_.end() && found->second.settled && found->second.stamp == stamp) {
    found->second.used = true;
    return found->second.digest;
  }
  // Taken before the read, so a slow read cannot make a fresh change look settled. The callbacks
  // must not use this cache, since an insertion could invalidate `found`.
  const std::int64_t read_at = clock_();
  ++reads_;
  std::string digest = TRY(read());
  const std::optional<Stamp> after = restamp();
  // A stamp that moved means the bytes may mix two states: the digest is still returned but not
  // kept, and an older entry for the path is dropped.
  if (after && *after == stamp) {
    // With the later of the two times at 10 s, a read begun at 12 s counts as settled and one
    // begun at 11.9 s does not.
    const bool settled = std::max(stamp.modified_ns, stamp.changed_ns) + kSettleNs <= read_at;
    kept_.insert_or_assign(path, Kept{stamp, digest, settled, true});
  } else if (found != kept_.end()) {
    kept_.erase(found);
  }
  return digest;
}

std::optional<Stamp> regular_stamp(const std::string& path, bool follow) {
  const auto st = follow ? fd::status(path) : fd::look(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return stamp_of(*st);
}

std::string to_string(const Entry& entry) {
  if (const auto* f = std::get_if<File>(&entry)) return "File(" + text::debug_quote(f->digest) + ")";
  if (const auto* l = std::get_if<Link>(&entry)) return "Link(" + text::debug_quote(l->target) + ")";
  return "Dir";
}

std::string tree_text(const Tree& tree) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, entry] : tree) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quote(path);
    out += ": ";
    out += to_string(entry);
  }
  out += "}";
  return out;
}

Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder, Tree& tree,
                  DigestCache* cache) {
  std::string prefix;
  // Works on the text of the paths: root /r and folder /r/sub give the prefix "sub/", while equal
  // paths give "." and leave it empty.
  auto rel = folder.lexically_relative(root);
  if (!rel.empty() && rel != ".") prefix = rel.string() + "/";
  // Trailing slashes are cut, so "/r/" and "/r" lead to the same cache paths; a lone "/" stays.
  std::string path = folder.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const folder::Folder dir = TRY(::noxel_core::folder::Folder::open_following(path));
  return walk_into(dir, path, prefix, tree, cache);
}

Result<Tree> hash_tree(const std::filesystem::path& folder) {
  Tree tree;
  // On an error the partly filled tree is discarded here, whereas a direct caller of walk still
  // holds it.
  TRY_VOID(walk(folder, folder, tree));
  return tree;
}

}  // namespace noxel_core::fshash
