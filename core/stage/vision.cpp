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
#include "util/folder.hpp"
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

// Copies the stored file `from` (below the open project folder) as `name` in the open folder
// `images` (at `to`) when it is a regular file of at most the picture limit. Every folder on the
// way is reached without following a link, and the source is checked on the opened file itself,
// so it cannot be swapped between check and read; the target is made new (an old file or link of
// that name is removed first).
Result<Copy> copy_picture(const folder::Folder& project, const std::string& from, const folder::Folder& images,
                          const std::string& name, const fs::path& to) {
  auto bytes = project.read(from, fd::ReadLimit{kMaxPictureBytes});
  if (!bytes) {
    const fd::ReadFailure& failure = bytes.error();
    if (failure.kind != fd::ReadError::System) return Copy::Skipped;  // not a file, or too large
    if (failure.error == ENOENT || failure.error == ELOOP || failure.error == ENOTDIR) return Copy::Skipped;
    return fail(failure.message);
  }

  if (auto removed = images.remove(name); !removed && errno != ENOENT)
    return fail(oserror::failed("replace", to.string(), errno));
  // A half-written copy is removed again.
  TRY_VOID(images.write_new(name, *bytes));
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

}  // namespace

std::vector<std::string> data_urls(const fs::path& task) {
  // The pictures are listed and read through the open `images` folder, never through a link.
  auto top = folder::Folder::open(task);
  if (!top) return {};
  auto images = top->folder("images");
  if (!images) return {};
  auto names = images->names();
  if (!names) return {};

  std::vector<std::string> urls;
  for (const std::string& name : *names) {
    if (urls.size() == kMaxPictures) break;
    std::string ext = fs::path(name).extension().string();
    if (ext.empty()) continue;
    const char* type = media_type(text::ascii_lower(std::string_view(ext).substr(1)));
    if (type == nullptr) continue;
    // A regular file of at most the picture limit, checked on the opened file itself; anything
    // else, or a read error, is left out.
    auto bytes = images->read(name, fd::ReadLimit{kMaxPictureBytes});
    if (!bytes) continue;
    urls.push_back(std::string("data:") + type + ";base64," + hash::base64(*bytes));
  }
  return urls;
}

Result<std::size_t> stage_images(const fs::path& project, const fs::path& task) {
  auto store = TRY(sources::SourceStore::open(project));
  std::size_t staged = 0;
  const fs::path folder = task / "images";
  std::optional<folder::Folder> project_dir;
  std::optional<folder::Folder> images;
  for (const sources::Summary& snapshot : store.snapshots) {
    if (staged == kMaxPictures) break;
    if (!picture_type(snapshot.ext)) continue;
    if (!images) {
      if (const std::error_code ec = fd::make_folders(folder)) return fail(oserror::failed("create", folder.string(), ec));
      images = TRY(folder::Folder::open(folder));
      project_dir = TRY(folder::Folder::open(project));
    }
    const std::string name = snapshot.id + "." + snapshot.ext;
    const std::string stored = "sources/" + snapshot.id + "/original." + snapshot.ext;
    Copy copy = TRY(copy_picture(*project_dir, stored, *images, name, folder / name));
    if (copy == Copy::Copied) ++staged;
  }
  return staged;
}

}  // namespace noxel_core::vision
