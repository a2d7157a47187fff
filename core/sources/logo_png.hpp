// A template's logo picture as PNG bytes: a PNG is taken as it is, and a JPEG, GIF (first frame),
// TIFF or BMP, known by its file name's extension, goes through ImageMagick's converter. The
// converter reads the picture from a sealed file in memory on its standard input and writes the
// PNG (as a data URI: ImageMagick writes a PNG to a pipe through a temporary file, which a confined
// converter may not make) to its standard output. It is named no file, and it is run by the reader
// program (`noxel-reader --picture`), which confines it as it confines itself before it reads a
// document (util/sandbox: no file of the person's, no network, limits of processor time and
// memory), so the picture is all it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::logo_png {

namespace fs = std::filesystem;

// The most bytes a logo's PNG may have.
inline constexpr std::size_t kMostBytes = 2 * 1024 * 1024;

// The picture converter: ImageMagick's /usr/bin/convert where it is installed, else none.
std::optional<fs::path> find_converter();

// The most pixels a logo may have on each side.
inline constexpr std::uint32_t kMostSide = 10'000;

// The picture as PNG bytes, or why not: a picture whose header declares more than `kMostSide`
// pixels on a side is refused before anything decodes it, with "{file name}: the logo is {width}
// × {height} pixels, and a logo may be at most 10,000 pixels on each side", and one the picture
// judge refuses otherwise (every scan, frame and directory walked) with "{file name}: " and
// picture_size::why_refused; of a GIF of several frames only the first is converted; PNG bytes (by their
// signature) are taken as they are; a picture of a kind named above goes through `converter`
// (none: such pictures are refused), with a time limit and ImageMagick's limits of memory, area
// and disk, its PNG at most `kMostBytes`. `confiner` is the program that runs the converter
// confined (the reader program); empty runs it as it is (tests). The PNG is not otherwise
// checked: the caller checks its size and sides.
Result<std::string> to_png(std::string_view file_name, std::string_view bytes,
                           const std::optional<fs::path>& converter, const fs::path& confiner);

// Whether the bytes start with the first `length` bytes (at most 8) of the PNG signature.
bool has_png_signature(std::string_view bytes, std::size_t length = 8);

// The picture converter's processor time and address space when the reader program confines it.
inline constexpr std::size_t kConfinedCpuSeconds = 20;
inline constexpr std::size_t kConfinedMemory = std::size_t{1} << 30;

}  // namespace noxel_core::logo_png
