#include "stage/vision.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sources/sources.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::vision {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 5> kPictureTypes{"png", "jpg", "jpeg", "gif", "webp"};

bool picture_type(std::string_view ext) {
  for (std::string_view t : kPictureTypes)
    if (t == ext) return true;
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failed close (a write that did not reach the file).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

enum class Copy { Copied, Skipped };

// Copies `from` to `to` when `from` is a regular file, not a link, of at most the picture limit.
// The source is checked on the opened file itself, so it cannot be swapped between check and
// read; the target is made new (an old file or link of that name is removed first).
Result<Copy> copy_picture(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Copy::Skipped;
    return fail(oserror::last());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(oserror::last());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPictureBytes) return Copy::Skipped;

  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fail(oserror::last());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return fail(oserror::last());
  // A half-written copy is removed again.
  auto give_up = [&to](int err) -> Result<Copy> {
    ::unlink(to.c_str());
    return fail(oserror::text(err));
  };
  char buf[65536];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxPictureBytes) {  // the file grew after the check
      ::unlink(to.c_str());
      return Copy::Skipped;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return give_up(errno);
      }
      done += w;
    }
  }
  if (out.close() != 0) return give_up(errno);
  return Copy::Copied;
}

// The media type of a picture extension (already lower-cased), or none.
const char* media_type(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return nullptr;
}

// The bytes of a regular file (not a link) of at most the picture limit, checked on the opened
// file itself; none for anything else or on a read error.
std::optional<std::string> read_picture(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPictureBytes) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPictureBytes) return std::nullopt;  // the file grew after the check
  }
  return bytes;
}

}  // namespace

std::vector<std::string> data_urls(const fs::path& task) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(task / "images", ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  std::vector<std::string> urls;
  for (const fs::path& path : paths) {
    if (urls.size() == kMaxPictures) break;
    std::string ext = path.extension().string();
    if (ext.empty()) continue;
    const char* type = media_type(text::ascii_lower(std::string_view(ext).substr(1)));
    if (type == nullptr) continue;
    auto bytes = read_picture(path);
    if (!bytes) continue;
    urls.push_back(std::string("data:") + type + ";base64," + hash::base64(*bytes));
  }
  return urls;
}

Result<std::size_t> stage_images(const fs::path& project, const fs::path& task) {
  auto store = TRY(sources::SourceStore::open(project));
  std::size_t staged = 0;
  const fs::path folder = task / "images";
  for (const sources::Snapshot& snapshot : store.snapshots) {
    if (staged == kMaxPictures) break;
    if (!picture_type(snapshot.ext)) continue;
    auto original = store.original_path(snapshot.id);
    if (!original) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(oserror::text(ec));
    Copy copy = TRY(copy_picture(*original, folder / (snapshot.id + "." + snapshot.ext)));
    if (copy == Copy::Copied) ++staged;
  }
  return staged;
}

}  // namespace noxel_core::vision
