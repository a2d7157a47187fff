#include "store/fshash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::fshash {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The SHA-256 of a file's whole content. O_NONBLOCK keeps a FIFO from stalling the walk (it reads
// as empty); it changes nothing for regular files.
Result<std::string> file_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(oserror::last());
  hash::Sha256 sha;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(oserror::text(err));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.hex_digest();
}

Result<std::string> link_target(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(oserror::last());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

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

// `dir` is the folder's path on disk; `prefix` is its key ("" for the root, else "a/b/").
Result<void> walk_into(const std::string& dir, const std::string& prefix, Tree& tree, DigestCache* cache) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return fail(oserror::last());
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return fail(oserror::last());
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    std::string key = text::valid_utf8(prefix + name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(oserror::last());
    if (S_ISDIR(st.st_mode)) {
      tree.insert_or_assign(key, Dir{});
      TRY_VOID(walk_into(path, prefix + name + "/", tree, cache));
    } else if (S_ISLNK(st.st_mode)) {
      std::string target = TRY(link_target(path));
      tree.insert_or_assign(key, Link{text::valid_utf8(target)});
    } else if (cache != nullptr && S_ISREG(st.st_mode)) {
      std::string digest = TRY(cache->digest(
          path, stamp_of(st), [&] { return file_digest(path); }, [&] { return regular_stamp(path, false); }));
      tree.insert_or_assign(key, File{std::move(digest)});
    } else {
      std::string digest = TRY(file_digest(path));
      tree.insert_or_assign(key, File{std::move(digest)});
    }
  }
  return {};
}

}  // namespace

DigestCache::DigestCache() : DigestCache(realtime_ns) {}

DigestCache::DigestCache(Clock clock) : clock_(std::move(clock)) {}

void DigestCache::next_round() {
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
  const std::int64_t read_at = clock_();
  ++reads_;
  std::string digest = TRY(read());
  const std::optional<Stamp> after = restamp();
  if (after && *after == stamp) {
    const bool settled = std::max(stamp.modified_ns, stamp.changed_ns) + kSettleNs <= read_at;
    kept_.insert_or_assign(path, Kept{stamp, digest, settled, true});
  } else if (found != kept_.end()) {
    kept_.erase(found);
  }
  return digest;
}

std::optional<Stamp> regular_stamp(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return stamp_of(st);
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
  auto rel = folder.lexically_relative(root);
  if (!rel.empty() && rel != ".") prefix = rel.string() + "/";
  std::string dir = folder.string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return walk_into(dir, prefix, tree, cache);
}

Result<Tree> hash_tree(const std::filesystem::path& folder) {
  Tree tree;
  TRY_VOID(walk(folder, folder, tree));
  return tree;
}

}  // namespace noxel_core::fshash
