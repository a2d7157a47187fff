// What a picture decoder will build from a picture's bytes, judged by one walk over the whole
// container before any decoder sees them.
//
// A picture's first header tells its size, but not what decoding it costs: a progressive JPEG
// passes over every block of the picture once for each scan it holds, however few bytes a scan
// takes; a GIF's decoder reads every frame, each of the size its own descriptor gives; a TIFF
// decoder takes the first value of a field the file gives twice, so a judge that took the last
// would judge another picture than the one decoded. So the bytes are walked from start to end,
// linearly and without decoding anything: every JPEG marker and scan, every GIF block and frame,
// every TIFF directory and its fields, the ISO media boxes, and the judgement says what is decoded
// (the first frame, the first page) and whether its decoding stays a constant times its size.
//
// The kind is told by the bytes' signature, not by a file name: PNG, JPEG, GIF, BMP, TIFF (and
// BigTIFF), WebP, the ISO media pictures (HEIC, HEIF, AVIF) and JPEG 2000 (a codestream, or the
// JP2 file that holds one). This module uses nothing but the standard library, so that every
// process that hands outside bytes to a decoder (the application, the document reader's PDF part,
// the recognition helper) judges them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace noxel_core::picture_judge {

struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t pixels() const { return width * height; }
  bool operator==(const Size&) const = default;
};

// No scan or photo holds this many pixels (a poster of A0 at 300 dots per inch holds about half
// as many, a 200-megapixel camera three quarters): a larger picture is never decoded.
inline constexpr std::uint64_t kMostPixels = 1ull << 28;

// A progressive JPEG codes each colour component in several scans, and each scan costs the
// decoder a pass over every block of the components it codes. An ordinary encoder codes a
// component in at most six (a grey picture in six scans, a colour one in ten that code fourteen
// components in all): a JPEG whose scans code more than this many components for each component
// of its frame is refused.
inline constexpr std::uint64_t kMostScansPerComponent = 12;

// A TIFF of more pages (directories) than this is refused: a decoder that counts or lists them
// walks every one.
inline constexpr std::uint64_t kMostDirectories = 1024;

enum class Kind { unknown, png, jpeg, gif, bmp, tiff, webp, iso_media, jpeg2000 };

// Why a picture is refused.
enum class Fault {
  none,
  // What is decoded declares more than `kMostPixels` pixels (`size`).
  too_many_pixels,
  // A JPEG whose scans code `count` components, more than `kMostScansPerComponent` times the
  // `components` of its frame.
  too_many_scans,
  // A TIFF directory that gives the field numbered `count` more than once.
  repeated_field,
  // A TIFF whose directories number more than `kMostDirectories` (`count`), or lead round in a
  // loop.
  too_many_directories,
};

struct Judgement {
  Kind kind = Kind::unknown;
  // The size of what a decoder builds, as the container declares it; none when the bytes start
  // no picture of a kind named above, or its header is cut short or damaged (a decoder then judges
  // them). For a GIF, the larger of the screen and of its first frame on each side; for a TIFF,
  // its first page as the decoder reads it (the first value of each field); for an ISO media
  // picture, the largest of the pictures it describes; for a JPEG 2000 codestream, its image area;
  // a BMP stored bottom-up or top-down alike. Each side is at most 2^32 (a larger one counts as
  // 2^32), so the product never overflows.
  std::optional<Size> size;
  Fault fault = Fault::none;
  std::uint64_t count = 0;
  std::uint64_t components = 0;
  // The frames of a GIF, the scans of a JPEG, the directories of a TIFF (as far as the walk went).
  std::uint64_t parts = 0;
  // A JPEG: the components its scans code, all scans together.
  std::uint64_t coded = 0;
  // A GIF of more than one frame: where its first frame's data ends. Its bytes up to there and a
  // trailer make a GIF of that frame alone (`first_frame`).
  std::optional<std::size_t> first_frame_end;

  bool refused() const { return fault != Fault::none; }
  // How many times decoding passes over every pixel: for a JPEG, its coded components for each
  // component of its frame (rounded up); 1 for any other picture.
  std::uint64_t passes() const {
    if (kind != Kind::jpeg || components == 0 || coded <= components) return 1;
    return (coded + components - 1) / components;
  }
};

Judgement judge(std::string_view bytes);

// The bytes a decoder is to be given in place of these: a GIF of more than one frame cut to its
// first frame (and a trailer), so that a decoder that reads every frame reads that one alone; none
// for any other picture, whose bytes are given as they are. Only the first frame of a picture is
// ever read for its words.
std::optional<std::string> first_frame(std::string_view bytes, const Judgement& judgement);

// Walks a JPEG fed one byte at a time, from its start-of-image marker to its end-of-image marker,
// without reading a byte past that: a PDF's inline picture is followed by the page's content, so
// its end is found by the walk itself. `judge` walks a whole JPEG with it.
class JpegWalk {
 public:
  // Takes the next byte; false once the walk is over (the picture ended, or its bytes are no JPEG).
  bool feed(unsigned char byte);
  bool ended() const { return state_ == State::ended; }
  bool damaged() const { return state_ == State::damaged; }
  // What the walk has seen so far.
  Judgement judgement() const;

 private:
  enum class State {
    start,
    start_marker,
    marker,
    code,
    length_high,
    length_low,
    segment,
    entropy,
    entropy_marker,
    ended,
    damaged,
  };
  bool code(unsigned char byte);
  void segment_done();

  State state_ = State::start;
  unsigned char marker_ = 0;
  std::uint32_t left_ = 0;
  unsigned char head_[8] = {};
  std::uint32_t head_size_ = 0;
  std::optional<Size> size_;
  bool size_later_ = false;
  std::uint64_t components_ = 0;
  std::uint64_t scans_ = 0;
  std::uint64_t scan_components_ = 0;
};

}  // namespace noxel_core::picture_judge
