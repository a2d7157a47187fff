#include "util/data_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/oserror.hpp"

namespace noxel_core::data_root {
namespace {

// A path as a name to compare: absolute, without ".", ".." or a trailing separator.
fs::path plain_root_name(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Where the open folder `folder` is now, as the kernel names it; nothing once it was removed.
std::optional<fs::path> where_now(int folder) {
  char name[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", folder);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof name) return std::nullopt;
  const std::string_view found(name, static_cast<std::size_t>(n));
  if (found.front() != '/' || found.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(std::string(found));
}

struct HeldRoot {
  std::mutex mutex;
  fs::path path;  // as plain_root_name() gives it
  fs::path shown;  // as the holder named it, for the person
  int folder = -1;  // the held folder, open for as long as it is held
  dev_t device = 0;
  ino_t inode = 0;
  std::function<void(const std::string&)> notice;
  std::string sentence;
  // Set once with `holding`; read without the mutex on every write.
  std::atomic<bool> holding{false};
  std::atomic<bool> gone{false};
};

HeldRoot& root_state() {
  // Never destroyed: writes may run on other threads while the process ends.
  static HeldRoot* state = new HeldRoot();
  return *state;
}

class GoneCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "data folder"; }
  std::string message(int) const override {
    HeldRoot& h = root_state();
    const std::lock_guard lock(h.mutex);
    return h.sentence.empty() ? std::string("the data folder is gone") : h.sentence;
  }
};

const GoneCategory& gone_category() {
  static const GoneCategory one;
  return one;
}

std::unexpected<std::string> root_refusal() {
  HeldRoot& h = root_state();
  std::string sentence;
  {
    const std::lock_guard lock(h.mutex);
    sentence = h.sentence;
  }
  errno = EROFS;
  return std::unexpected(std::move(sentence));
}

// Marks the held folder gone (`replaced`: another folder stands at its path now); the first
// caller says where it went in the sentence and runs the notice, outside the lock.
std::unexpected<std::string> root_now_gone(bool replaced) {
  HeldRoot& h = root_state();
  if (!h.gone.exchange(true)) {
    std::function<void(const std::string&)> notice;
    std::string sentence;
    {
      const std::lock_guard lock(h.mutex);
      h.sentence = gone_sentence(h.shown, where_now(h.folder), replaced);
      notice = h.notice;
      sentence = h.sentence;
    }
    if (notice) notice(sentence);
  }
  return root_refusal();
}

}  // namespace

std::string gone_sentence(const fs::path& path, const std::optional<fs::path>& now_at, bool replaced) {
  const std::string how = now_at ? fmt::format("moved to {}", now_at->string()) : std::string("moved or removed");
  if (!replaced) {
    if (!now_at) {
      return fmt::format(
          "Fernhive's data folder {} was moved or removed while Fernhive was running, so Fernhive stopped saving. Quit "
          "Fernhive, then put the folder back where it was, or start Fernhive again to begin with an empty one.",
          path.string());
    }
    return fmt::format(
        "Fernhive's data folder {} was {} while Fernhive was running, so Fernhive stopped saving. Quit Fernhive, then "
        "put it back with: mv {} {} (or start Fernhive again to begin with an empty one).",
        path.string(), how, shell_word(*now_at), shell_word(path));
  }
  const fs::path aside = aside_name(path);
  const std::string back = now_at ? fmt::format("mv {} {} && mv {} {}", shell_word(path), shell_word(aside),
                                                shell_word(*now_at), shell_word(path))
                                  : fmt::format("mv {} {}, then move yours back to {}", shell_word(path),
                                                shell_word(aside), shell_word(path));
  return fmt::format(
      "Fernhive's data folder {} was {} while Fernhive was running, and another folder stands at its place now, so "
      "Fernhive stopped saving. Quit Fernhive, then move that folder aside and put yours back with: {} (or start "
      "Fernhive again to use the folder that stands there now).",
      path.string(), how, back);
}

std::string shell_word(const fs::path& path) {
  const std::string text = path.string();
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=~").find(c) != std::string_view::npos;
  });
  if (plain && text.front() != '~' && text.front() != '=') return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

fs::path aside_name(const fs::path& path) {
  fs::path plain = path;
  if (plain.has_relative_path() && plain.filename().empty()) plain = plain.parent_path();
  for (int n = 1;; ++n) {
    fs::path aside = plain;
    aside += n == 1 ? std::string(".aside") : fmt::format(".aside-{}", n);
    struct stat st;
    if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) return aside;
    if (n >= 1000) return aside;  // a thousand taken names: the person will see the mv refused
  }
}

Result<void> hold(const fs::path& path, std::function<void(const std::string&)> notice) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(oserror::last());
  struct stat st;
  if (::fstat(raw, &st) != 0) {
    const int error = errno;
    ::close(raw);
    return fail(oserror::text(error));
  }
  HeldRoot& h = root_state();
  const std::lock_guard lock(h.mutex);
  h.path = plain_root_name(path);
  h.shown = path;
  if (h.folder >= 0) ::close(h.folder);
  h.folder = raw;
  h.device = st.st_dev;
  h.inode = st.st_ino;
  h.notice = std::move(notice);
  h.sentence = gone_sentence(path);
  h.gone.store(false);
  h.holding.store(true);
  return {};
}

void release() {
  HeldRoot& h = root_state();
  const std::lock_guard lock(h.mutex);
  h.holding.store(false);
  h.gone.store(false);
  if (h.folder >= 0) ::close(h.folder);
  h.folder = -1;
  h.notice = nullptr;
  h.sentence.clear();
  h.path.clear();
  h.shown.clear();
}

std::optional<std::string> gone() {
  HeldRoot& h = root_state();
  if (!h.holding.load() || !h.gone.load()) return std::nullopt;
  const std::lock_guard lock(h.mutex);
  return h.sentence;
}

Result<void> writable() {
  HeldRoot& h = root_state();
  if (!h.holding.load(std::memory_order_acquire)) return {};
  if (h.gone.load()) return root_refusal();
  fs::path path;
  dev_t device;
  ino_t inode;
  {
    const std::lock_guard lock(h.mutex);
    path = h.path;
    device = h.device;
    inode = h.inode;
  }
  const int saved = errno;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a path that leads nowhere says the folder is gone; any other failure to look (no
    // memory, say) is left to the write itself.
    if (errno == ENOENT || errno == ENOTDIR) return root_now_gone(false);
    errno = saved;
    return {};
  }
  if (st.st_dev != device || st.st_ino != inode) return root_now_gone(S_ISDIR(st.st_mode));
  errno = saved;
  return {};
}

Result<void> may_make(const fs::path& path) {
  TRY_VOID(writable());
  HeldRoot& h = root_state();
  if (!h.holding.load(std::memory_order_acquire)) return {};
  fs::path root;
  {
    const std::lock_guard lock(h.mutex);
    root = h.path;
  }
  const fs::path made = plain_root_name(path);
  // `made` is the held folder or above it when its parts are the first parts of the held one's.
  auto [at_made, at_root] = std::mismatch(made.begin(), made.end(), root.begin(), root.end());
  (void)at_root;
  if (at_made != made.end()) return {};
  // The held folder was in place just now, so what is asked for exists already; should it have
  // gone meanwhile, nothing is made in its place either way.
  errno = EEXIST;
  return fail(oserror::text(EEXIST));
}

bool is_held(const struct stat& folder) {
  HeldRoot& h = root_state();
  if (!h.holding.load(std::memory_order_acquire)) return false;
  const std::lock_guard lock(h.mutex);
  return folder.st_dev == h.device && folder.st_ino == h.inode;
}

Where where(int folder) {
  HeldRoot& h = root_state();
  if (!h.holding.load(std::memory_order_acquire)) return Where::Outside;
  dev_t device;
  ino_t inode;
  {
    const std::lock_guard lock(h.mutex);
    device = h.device;
    inode = h.inode;
  }
  const int saved = errno;
  struct stat st;
  if (::fstat(folder, &st) != 0) {
    errno = saved;
    return Where::Outside;
  }
  if (st.st_dev == device && st.st_ino == inode) return Where::Is;
  // Each level is opened O_PATH: looking opens nothing, and needs no right to read the folder.
  int level = folder;
  int owned = -1;
  Where found = Where::Outside;
  // A folder tree deeper than this cannot be named by a path the system resolves.
  for (int depth = 0; depth < 4096; ++depth) {
    int up;
    do up = ::openat(level, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (up < 0 && errno == EINTR);
    if (up < 0) break;
    struct stat above;
    if (::fstat(up, &above) != 0) {
      ::close(up);
      break;
    }
    if (owned >= 0) ::close(owned);
    owned = level = up;
    if (above.st_dev == device && above.st_ino == inode) {
      found = Where::Inside;
      break;
    }
    // The root is its own parent.
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;
    st = above;
  }
  if (owned >= 0) ::close(owned);
  errno = saved;
  return found;
}

std::error_code refused_code() { return std::error_code(EROFS, gone_category()); }

bool append_to_log(std::string_view line) {
  HeldRoot& h = root_state();
  if (!h.holding.load()) return false;
  const std::lock_guard lock(h.mutex);
  if (h.folder < 0) return false;
  // Opened and written without the doors of util/fd, which refuse every write by now (and which
  // ask this module, so it cannot use them); only the file may be made.
  int log;
  do log = ::openat(h.folder, "log", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (log < 0 && errno == EINTR);
  if (log < 0) return false;
  int file;
  do file = ::openat(log, "app.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (file < 0 && errno == EINTR);
  ::close(log);
  if (file < 0) return false;
  bool written = true;
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(file, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(file) == 0 && written;
}

}  // namespace noxel_core::data_root
