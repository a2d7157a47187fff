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
#include "util/fd.hpp"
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

enum class Copy { Copied, Skipped };

// Copies `from` to `to` when `from` is a regular file, not a link, of at most the picture limit.
// The source is checked on the opened file itself, so it cannot be swapped between check and
// read; the target is made new (an old file or link of that name is removed first).
Result<Copy> copy_picture(const fs::path& from, const fs::path& to) {
  auto bytes = fd::read_regular(from, fd::ReadLimit{kMaxPictureBytes});
  if (!bytes) {
    const fd::ReadFailure& failure = bytes.error();
    if (failure.kind != fd::ReadError::System) return Copy::Skipped;  // not a file, or too large
    if (failure.error == ENOENT || failure.error == ELOOP || failure.error == ENOTDIR) return Copy::Skipped;
    return fail(failure.message);
  }

  if (auto removed = fd::remove_file(to); !removed && errno != ENOENT)
    return fail(oserror::failed("replace", to.string(), errno));
  fd::Fd out = TRY(fd::open_nofollow(to, O_WRONLY | O_CREAT | O_EXCL));
  // A half-written copy is removed again.
  auto written = fd::write_all(out.get(), *bytes);
  if (written) written = out.close();
  if (!written) {
    out.reset();
    (void)fd::remove_file(to);
    return fail(written.error());
  }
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
  auto bytes = fd::read_regular(path, fd::ReadLimit{kMaxPictureBytes});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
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
    ec = fd::make_folders(folder);
    if (ec) return fail(oserror::failed("create", folder.string(), ec));
    Copy copy = TRY(copy_picture(*original, folder / (snapshot.id + "." + snapshot.ext)));
    if (copy == Copy::Copied) ++staged;
  }
  return staged;
}

}  // namespace noxel_core::vision
