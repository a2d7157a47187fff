#include "util/held_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "util/oserror.hpp"

namespace noxel_core::held_files {
namespace {

using Key = std::pair<dev_t, ino_t>;

struct Entry {
  std::size_t holders = 0;
  std::vector<int> parked;  // descriptors of the file that must not be closed while it is held
};

struct Registry {
  std::mutex mutex;
  std::map<Key, Entry> files;
  // How many files are held: read without the mutex by every door.
  std::atomic<std::size_t> count{0};
};

Registry& registry() {
  // Never destroyed: doors may run on other threads while the process ends.
  static Registry* one = new Registry();
  return *one;
}

Key key_of(const struct stat& file) { return {file.st_dev, file.st_ino}; }

}  // namespace

void hold(const struct stat& file) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  Entry& entry = r.files[key_of(file)];
  if (entry.holders++ == 0) r.count.fetch_add(1, std::memory_order_release);
}

void let_go(const struct stat& file) {
  Registry& r = registry();
  std::vector<int> parked;
  {
    const std::lock_guard lock(r.mutex);
    auto found = r.files.find(key_of(file));
    if (found == r.files.end()) return;
    if (--found->second.holders > 0) return;
    parked = std::move(found->second.parked);
    r.files.erase(found);
    r.count.fetch_sub(1, std::memory_order_release);
  }
  // No connection of this process holds the file any more, so no lock of it is left to drop.
  for (int descriptor : parked) ::close(descriptor);
}

bool any() { return registry().count.load(std::memory_order_acquire) > 0; }

bool held(const struct stat& file) {
  if (!any()) return false;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.files.contains(key_of(file));
}

std::string refusal() {
  return "this is a file of a Fernhive project's journal, which Fernhive keeps open, so it is not opened apart "
         "from it";
}

bool judging(int flags) { return (flags & (O_PATH | O_DIRECTORY)) == 0 && any(); }

Result<void> admit(int opened, int flags) {
  // A failure other than a held file closes the descriptor, keeping errno.
  const auto closing = [opened] {
    std::string text = oserror::last();
    const int error = errno;
    ::close(opened);
    errno = error;
    return fail(std::move(text));
  };
  struct stat st;
  if (::fstat(opened, &st) != 0) return closing();
  {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    auto found = r.files.find(key_of(st));
    if (found != r.files.end()) {
      found->second.parked.push_back(opened);
      errno = EBUSY;
      return fail(refusal());
    }
  }
  if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ::ftruncate(opened, 0) != 0) return closing();
  return {};
}

}  // namespace noxel_core::held_files
