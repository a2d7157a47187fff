// Pictures decoded for recognition, no further than recognition reads them.
//
// Recognition reads at most `kMostReadPixels` pixels of a picture: a larger one is read in grey,
// halved on each side until it has no more. A decoder that gave the whole picture first would cost
// its every pixel, at up to 8 bytes each (a blank 1-bit PNG of 16,384² is 32 KB on disk and 268 MB
// in grey), so a picture larger than that is read reduced as it is decoded, by a reader for each
// kind that takes its rows one at a time and adds them into the cells of the reduced picture
// (PNG, TIFF, BMP, GIF), or by the decoder's own scaling (JPEG, WebP); a HEIF picture, which its
// decoder builds whole, is taken from its own planes (the grey one where it has one) without a
// colour copy. What a decoder still builds whole (a progressive JPEG, a lossless WebP, a HEIF
// picture, a TIFF read a strip or a tile at a time) is judged before it is decoded
// (sources/picture_judge, `kMostWholeBytes`). Pictures up to `kMostReadPixels` are decoded as they
// are, by leptonica (libheif for HEIF).
//
// Leptonica's pictures are made with the allocator the program gives it, which ends the program
// when memory runs out; a decoder that gives up for want of memory leaves errno at ENOMEM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <leptonica/allheaders.h>

#include "sources/picture_judge.hpp"

namespace noxel_ocr {

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Recognition costs work and memory for every pixel, and makes copies of its own: a picture of
// more pixels than this is read in grey, halved on each side until it has no more (a 48-megapixel
// photo to 12, a page scanned at 600 dots per inch to 300), which still leaves ordinary print
// more than 300 dots per inch across a page. Pictures up to this size are read as they are.
inline constexpr std::uint64_t kMostReadPixels = 1ull << 24;

// How many times a picture of these sides is halved to have at most `kMostReadPixels` pixels.
int halvings(std::uint64_t width, std::uint64_t height);

// The picture, or for a larger one its grey copy halved until it has at most `kMostReadPixels`
// pixels; a larger copy is let go as soon as the next one is made.
PixPtr fitted(PixPtr pix);

// Whether a picture of these sides may be decoded; if not, `why` says its size ("the picture is
// {width} × {height} pixels, more than {most} pixels"). A side of 0 or less (not known) passes.
bool within_most_pixels(long long width, long long height, std::string& why);

// A picture in `bytes` that the picture judge has judged (`judgement`, not refused), of the
// format and size leptonica read from its header (`format` an IFF_ value; sides of 0 when not
// known), read for recognition: reduced as it is decoded when it has more than `kMostReadPixels`
// pixels, else whole. Null when it cannot be read (errno at ENOMEM when memory ran out).
PixPtr decoded(std::string_view bytes, const noxel_core::picture_judge::Judgement& judgement, l_int32 format,
               l_int32 width, l_int32 height);

// A HEIC or HEIF picture, whole as a 32-bit picture or, past `kMostReadPixels`, reduced in grey
// from its own planes, with its own width (before any reduction) in `width`; null with the
// decoder's description of the failure in `why` (errno at ENOMEM when memory ran out).
PixPtr read_heif(std::string_view bytes, std::string& why, l_int32& width);

}  // namespace noxel_ocr
