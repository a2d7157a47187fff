// What a picture decoder will build from a picture's bytes, judged by one walk over the whole
// container before any decoder sees them.
//
// A picture's first header tells its size, but not what decoding it costs: a progressive JPEG
// passes over every block of the picture once for each scan it holds, however few bytes a scan
// takes, and holds every block of the picture while it does; a GIF's decoder reads every frame,
// each of the size its own descriptor gives; a TIFF decoder takes the first value of a field the
// file gives twice, so a judge that took the last would judge another picture than the one
// decoded; a HEIF picture made of tiles decodes each tile its grid names, however often it names
// one. So the bytes are walked from start to end, linearly and without decoding anything: every
// JPEG marker and scan, every GIF block and frame, every TIFF directory and its fields, the WebP
// chunks, the ISO media boxes (and the sizes the HEVC parameter sets inside them give), and the
// judgement says what is decoded (the first frame, the first page), how much of it a decoder holds
// whole, and whether its decoding stays a constant times its size.
//
// The kind is told by the bytes' signature, not by a file name: PNG, JPEG, GIF, BMP, TIFF (and
// BigTIFF), WebP, the ISO media pictures (HEIC, HEIF, AVIF) and JPEG 2000 (a codestream, or the
// JP2 file that holds one); a JBIG2 stream, which only a PDF holds, is judged by its own function.
// This module uses nothing but the standard library, so that every process that hands outside
// bytes to a decoder (the application, the document reader's PDF part, the recognition helper)
// judges them alike.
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

// No side of a picture is longer than this (a scan of A0 at 1,200 dots per inch is 56,000 pixels
// long): decoders hold whole rows, of up to 16 bytes a pixel, so a picture of a few rows that are
// each hundreds of millions of pixels long costs as much as a large one.
inline constexpr std::uint64_t kLongestSide = 1ull << 16;

// Most decoders give a picture a row at a time, and the recognition helper reads it reduced as
// it comes (it reads at most 16 million pixels). A few build the whole picture first: a JPEG
// stored in several scans (a progressive one) keeps every block's coefficients, 2 bytes a sample,
// until its last scan; a lossless WebP decodes into 4 bytes a pixel; a HEIF picture into its
// planes; a TIFF whose layout no row reader takes is read a strip or a tile at a time, each whole.
// What such a decoder builds whole may be at most this many bytes (16 times the largest picture
// recognition reads): a picture that needs more is refused.
inline constexpr std::uint64_t kMostWholeBytes = 256ull << 20;

// A picture made of parts that are each decoded (the tiles of a HEIF grid, the regions of a JBIG2
// page) may decode at most this many pixels in all, four times the most pixels of a picture: a
// grid can name one small tile thousands of times.
inline constexpr std::uint64_t kMostDecodedPixels = 1ull << 30;

// A progressive JPEG codes each colour component in several scans, and each scan costs the
// decoder a pass over every block of the components it codes. An ordinary encoder codes a
// component in at most six (a grey picture in six scans, a colour one in ten that code fourteen
// components in all): a JPEG whose scans code more than this many components for each component
// of its frame is refused.
inline constexpr std::uint64_t kMostScansPerComponent = 12;

// A TIFF of more pages (directories) than this is refused: a decoder that counts or lists them
// walks every one.
inline constexpr std::uint64_t kMostDirectories = 1024;

enum class Kind { unknown, png, jpeg, gif, bmp, tiff, webp, iso_media, jpeg2000, jbig2 };

// Why a picture is refused.
enum class Fault {
  none,
  // What is decoded declares more than `kMostPixels` pixels (`size`).
  too_many_pixels,
  // What is decoded has a side longer than `kLongestSide` (`size`).
  too_long_side,
  // The decoder builds `count` bytes of the picture whole, more than `kMostWholeBytes`.
  decoded_whole,
  // The picture's parts decode `count` pixels in all, more than `kMostDecodedPixels`.
  too_many_decoded_pixels,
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
  // its first page as the decoder reads it (the first value of each field); for a WebP, its
  // picture's own chunk (its canvas when it has none); for an ISO media picture, the largest size
  // its properties or the HEVC parameter sets inside them declare; for a JPEG 2000 codestream,
  // its image area; for a JBIG2 picture, its page, or a region or pattern dictionary on it that is
  // larger; a BMP stored bottom-up or top-down alike. Each side is at most 2^32 (a larger one
  // counts as 2^32), so the product never overflows.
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
  // What the recognition helper's decoder builds whole, in bytes (see `kMostWholeBytes`): a JPEG
  // of several scans, a lossless WebP, a HEIF picture, a TIFF read a strip or a tile at a time; 0
  // for a picture given a row at a time.
  std::uint64_t whole_bytes = 0;
  // The pixels decoded in all when that is more than the picture's own (the tiles of a HEIF grid,
  // each as often as the grid names it; a JBIG2 page and every region drawn on it); else 0.
  std::uint64_t decoded_pixels = 0;
  // A WebP: its picture is coded losslessly; it holds an alpha channel (its own chunk), which a
  // decoder that is asked for no alpha is given without.
  bool lossless = false;
  bool alpha = false;

  bool refused() const { return fault != Fault::none; }
  // How many times decoding passes over every pixel: for a JPEG, its coded components for each
  // component of its frame (rounded up); 1 for any other picture.
  std::uint64_t passes() const {
    if (kind != Kind::jpeg || components == 0 || coded <= components) return 1;
    return (coded + components - 1) / components;
  }
  // The pixels decoding makes, each pass counted: the larger of the picture's pixels times its
  // passes and `decoded_pixels` (0 without a size).
  std::uint64_t work() const;
};

Judgement judge(std::string_view bytes);

// A JBIG2 stream as a PDF holds it (segments without the file header), with the segments of its
// shared dictionary (`globals`, which may be empty): sized by its page information segment (or,
// for a page whose height is left open, by the lowest region drawn on it), and refused when the
// page, a region or a pattern dictionary declares more than `kMostPixels` pixels, or all of them
// together more than `kMostDecodedPixels` (`decoded_pixels`: the page and each region and pattern
// dictionary once). The walk ends at a segment whose length is left open.
Judgement judge_jbig2(std::string_view stream, std::string_view globals);

// The layout of a TIFF's first page that says how it is decoded. The recognition helper reads a
// page a row at a time when `by_rows` says it can (one plane, or samples side by side; grey, a
// palette, RGB, CMYK or JPEG-coded YCbCr at 1 to 16 bits; a compression its decoder unpacks a row
// at a time); any other is read whole a strip or a tile at a time, into 4 bytes a pixel.
struct TiffLayout {
  std::uint64_t bits = 1;
  std::uint64_t samples = 1;
  std::uint64_t photometric = 1;
  std::uint64_t compression = 1;
  std::uint64_t planar = 1;
  bool tiled = false;
  // A strip's rows (the whole page when the file gives none), or a tile's width and length.
  std::uint64_t block_width = 0;
  std::uint64_t block_height = 0;

  bool by_rows() const;
  // What reading it a block at a time builds whole: a block decoded, and the rows of 4-byte
  // pixels it fills across the page (`width` wide).
  std::uint64_t block_bytes(std::uint64_t width) const;
};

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
  // A segment's first bytes: a frame's header with up to ten components, a scan's count.
  unsigned char head_[36] = {};
  std::uint32_t head_size_ = 0;
  std::optional<Size> size_;
  bool size_later_ = false;
  std::uint64_t components_ = 0;
  bool progressive_ = false;
  // What the decoder keeps of every block when it reads several scans: 2 bytes a coefficient.
  std::uint64_t coefficient_bytes_ = 0;
  std::uint64_t scans_ = 0;
  std::uint64_t scan_components_ = 0;
};

}  // namespace noxel_core::picture_judge
