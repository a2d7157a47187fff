#include "util/watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace noxel_core::watch {

namespace {

// What changes an input: its bytes, its attributes, its name, or the folder itself.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

class Kernel final : public Watcher {
 public:
  explicit Kernel(fd::Fd fd) : fd_(std::move(fd)) {}

  Result<int> add(const std::filesystem::path& path) override {
    const int id = ::inotify_add_watch(fd_.get(), path.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (id < 0) {
      const int error = errno;
      Result<int> failed = fail(path.string() + ": " + oserror::text(error));
      errno = error;
      return failed;
    }
    return id;
  }

  void remove(int watch) override { (void)::inotify_rm_watch(fd_.get(), watch); }

  std::vector<Change> changes() override {
    std::vector<Change> out;
    // Events are aligned as the kernel writes them; a buffer of this size holds at least one of
    // the longest (a name of NAME_MAX bytes).
    alignas(struct inotify_event) std::array<char, 16 * 1024> buffer;
    while (true) {
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      // Nothing more queued (EAGAIN), or a read that failed: what was read is the answer, and a
      // failure is told as changes lost, so that nothing is trusted on it.
      if (got < 0) {
        if (errno != EAGAIN) out.push_back(Change{-1, {}, true});
        return out;
      }
      if (got == 0) return out;
      for (ssize_t at = 0; at < got;) {
        struct inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof event;
        if (event.mask & IN_Q_OVERFLOW) {
          out.push_back(Change{-1, {}, true});
        } else {
          // A watch dropped (its folder gone) or on the folder itself: told without a name.
          const bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0 || event.len == 0;
          out.push_back(Change{event.wd, self ? std::string() : std::string(name, ::strnlen(name, event.len)), false});
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

 private:
  fd::Fd fd_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> kernel() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail("inotify: " + oserror::text(errno));
  return std::unique_ptr<Watcher>(std::make_unique<Kernel>(fd::Fd(fd)));
}

}  // namespace noxel_core::watch
