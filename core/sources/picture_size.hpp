// A picture's size in pixels as its header declares it, read before anything is decoded.
//
// Decoding a picture costs memory and work for every pixel it declares, whatever its stored bytes
// hold: a blank PNG of a few hundred kilobytes can declare 400 million pixels. So a picture from
// outside is judged by the size its header gives before any decoder sees it. The kind is told by
// the bytes' signature, not by a file name: PNG, JPEG, GIF, BMP, TIFF (and BigTIFF), WebP, and
// the ISO media pictures (HEIC, HEIF, AVIF). Only the header is read; nothing is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace noxel_core::picture_size {

struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t pixels() const { return width * height; }
  bool operator==(const Size&) const = default;
};

// No scan or photo holds this many pixels (a poster of A0 at 300 dots per inch holds about half
// as many, a 200-megapixel camera three quarters): a larger picture is never decoded.
inline constexpr std::uint64_t kMostPixels = 1ull << 28;

// The size the header declares, or none when the bytes start no picture of a kind named above or
// its header is cut short or damaged (a decoder then judges them). For a GIF, the larger of the
// screen and of its first frame on each side; for a TIFF, its first page; for an ISO media
// picture, the largest of the pictures it describes; a BMP stored bottom-up or top-down alike.
// Each side is at most 2^32 (a larger one counts as 2^32), so the product never overflows.
std::optional<Size> declared(std::string_view bytes);

// "the picture is {width} × {height} pixels, more than the {most} pixels Fernhive reads in one
// picture. Save a smaller copy of it and add that", the numbers in groups of three digits.
std::string too_large(Size size);

// Whether a header was read and declares more than `kMostPixels` pixels.
inline bool over_limit(const std::optional<Size>& size) { return size && size->pixels() > kMostPixels; }

}  // namespace noxel_core::picture_size
