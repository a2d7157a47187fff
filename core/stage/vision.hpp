// Picture inputs: the project's picture sources copied into a step's task folder, so that a model
// that sees images can be shown them, and the staged copies turned into data URLs for a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::vision {

// At most this many pictures are staged for one step.
inline constexpr std::size_t kMaxPictures = 4;
// A picture larger than this (4 MiB) is never staged.
inline constexpr std::uint64_t kMaxPictureBytes = 4'194'304;

// Copies the project's picture sources (extension exactly png, jpg, jpeg, gif or webp), in store
// order, to <task>/images/<id>.<ext>, replacing a file of that name, and stops after four. The
// stored file itself must be a regular file (not a link) of at most 4 MiB; other sources are
// passed over. Gives the number copied, the source store's error, or the system's error text
// when the folder cannot be made or a file cannot be copied.
Result<std::size_t> stage_images(const std::filesystem::path& project, const std::filesystem::path& task);

// The pictures in <task>/images as "data:{media type};base64,{bytes}", at most four, in byte order
// of their paths. A file counts when its extension, lower-cased, is png, jpg, jpeg, gif or webp
// and it is a regular file (not a link) of at most 4 MiB; anything else, and anything that cannot
// be read, is passed over. A missing or unreadable folder gives none. Never fails.
std::vector<std::string> data_urls(const std::filesystem::path& task);

}  // namespace noxel_core::vision
