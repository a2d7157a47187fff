#include "picture_read.hpp"

#include <setjmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace noxel_ocr {

using noxel_core::picture_judge::Judgement;
using noxel_core::picture_judge::Kind;
using noxel_core::picture_judge::TiffLayout;

namespace {

// ---- The reduced picture ----

// Grey of red, green and blue (Rec. 709 weights, as libpng turns colour to grey).
inline std::uint8_t luminance(unsigned red, unsigned green, unsigned blue) {
  return static_cast<std::uint8_t>((red * 6968 + green * 23434 + blue * 2366 + 16384) >> 15);
}

// The reduced picture being made: the sum of the grey values in each of its cells, squares of
// 2^`times` pixels on a side (1 pixel at 0 times), so that no copy of the whole picture is ever
// made. Rows given in order (`in_order`) are summed a row of cells at a time, each row of cells
// written into the picture once its last row has come, so that what is held is the reduced
// picture and one row of sums; rows given in any order (the passes of an interlaced picture) are
// summed for the whole picture first. Every pixel is added once (a reader that gave a row twice
// would overflow a cell's sum). The picture is the same size as `times` halvings make.
class Reduction {
 public:
  Reduction(std::uint32_t width, std::uint32_t height, int times, bool in_order)
      : width_(width), height_(height), times_(times), columns_((width + cell() - 1) >> times),
        rows_((height + cell() - 1) >> times), in_order_(in_order),
        pix_(pixCreate(static_cast<l_int32>(columns_), static_cast<l_int32>(rows_), 8)),
        sums_(static_cast<std::size_t>(columns_) * (in_order ? 1 : rows_), 0) {}

  // Adds `count` grey values of row `y`: value i is the pixel at column `first + i * step`. Rows
  // given in order must come top first.
  void add(std::uint32_t y, const std::uint8_t* grey, std::uint32_t count, std::uint32_t first = 0,
           std::uint32_t step = 1) {
    std::uint16_t* line = sums_of(y);
    if (!line) return;
    if (step == 1 && first == 0) {
      const std::uint32_t n = std::min(count, width_);
      for (std::uint32_t x = 0; x < n; ++x) line[x >> times_] += grey[x];
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t x = first + static_cast<std::uint64_t>(i) * step;
      if (x >= width_) break;
      line[x >> times_] += grey[i];
    }
  }

  // Adds row `y` of a picture of 1 bit a pixel, its bits packed from the most significant, a 0 of
  // grey `zero` and a 1 of grey `one`: its pixels are counted by the byte, or by the part of a byte
  // that falls in one cell, never widened one by one.
  void add_bits(std::uint32_t y, const std::uint8_t* bits, unsigned zero, unsigned one) {
    std::uint16_t* line = sums_of(y);
    if (!line) return;
    // The pixels of a byte in one cell: all 8, or groups of 2^times.
    const unsigned group = times_ >= 3 ? 8 : 1u << times_;
    const unsigned mask = (1u << group) - 1;
    const std::uint32_t whole = width_ / 8;
    for (std::uint32_t i = 0; i < whole; ++i) {
      const unsigned byte = bits[i];
      for (unsigned at = 0; at < 8; at += group) {
        const unsigned ones = static_cast<unsigned>(__builtin_popcount((byte >> (8 - group - at)) & mask));
        line[(i * 8 + at) >> times_] += static_cast<std::uint16_t>(ones * one + (group - ones) * zero);
      }
    }
    for (std::uint32_t x = whole * 8; x < width_; ++x)
      line[x >> times_] += static_cast<std::uint16_t>((bits[x / 8] >> (7 - x % 8)) & 1 ? one : zero);
  }

  // The reduced picture, each cell the mean of its pixels (fewer at the right and bottom edges).
  Pix* made() {
    if (!pix_) return nullptr;
    if (in_order_) {
      write(band_, sums_.data());
    } else {
      for (std::uint32_t row = 0; row < rows_; ++row)
        write(row, sums_.data() + static_cast<std::size_t>(row) * columns_);
    }
    return pix_.release();
  }

 private:
  std::uint32_t cell() const { return 1u << times_; }

  // The sums that row `y` adds into: the row of cells being summed in order (the one before it
  // written into the picture when `y` starts a new one), or its own row of them; null for a row
  // outside the picture or one that comes after its row of cells was written.
  std::uint16_t* sums_of(std::uint32_t y) {
    if (y >= height_ || !pix_) return nullptr;
    const std::uint32_t row = y >> times_;
    if (!in_order_) return sums_.data() + static_cast<std::size_t>(row) * columns_;
    if (row != band_) {
      if (row < band_) return nullptr;
      write(band_, sums_.data());
      std::fill(sums_.begin(), sums_.end(), 0);
      band_ = row;
    }
    return sums_.data();
  }

  // Writes row `row` of cells from its sums.
  void write(std::uint32_t row, const std::uint16_t* sums) {
    if (row >= rows_) return;
    const std::uint32_t tall = std::min(cell(), height_ - (row << times_));
    l_uint32* line = pixGetData(pix_.get()) + static_cast<std::ptrdiff_t>(row) * pixGetWpl(pix_.get());
    for (std::uint32_t cx = 0; cx < columns_; ++cx) {
      const std::uint32_t count = std::min(cell(), width_ - (cx << times_)) * tall;
      SET_DATA_BYTE(line, cx, (sums[cx] + count / 2) / count);
    }
  }

  std::uint32_t width_;
  std::uint32_t height_;
  int times_;
  std::uint32_t columns_;
  std::uint32_t rows_;
  bool in_order_;
  PixPtr pix_;
  std::vector<std::uint16_t> sums_;
  std::uint32_t band_ = 0;  // the row of cells being summed, in order
};

// The sum of a cell's pixels fits 16 bits up to cells of 16 × 16 pixels.
constexpr int kMostTimes = 4;

bool fits_reduction(std::uint64_t width, std::uint64_t height, int times) {
  constexpr std::uint64_t kLongest = std::numeric_limits<std::uint32_t>::max() / 2;
  return times >= 0 && times <= kMostTimes && width > 0 && height > 0 && width <= kLongest && height <= kLongest;
}

// ---- PNG ----

struct PngInput {
  std::string_view bytes;
  std::size_t at;
};

void png_input(png_structp png, png_bytep out, std::size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input->bytes.size() - input->at) png_error(png, "the picture ends early");
  std::memcpy(out, input->bytes.data() + input->at, count);
  input->at += count;
}

void png_quiet(png_structp, png_const_charp) {}

// A PNG, each row decoded into 8-bit grey and added into the reduced picture; the rows of an
// interlaced picture's passes are added where their pixels lie. A picture of 1 bit a pixel is so
// never widened to a byte a pixel whole.
Pix* png_reduced(std::string_view bytes, int times) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet);
  if (!png) return nullptr;
  png_infop info = png_create_info_struct(png);
  PngInput input{bytes, 0};
  // Made before the jump point and let go after it, whichever way the reading ends.
  std::optional<Reduction> reduction;
  std::vector<unsigned char> row;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return nullptr;
  }
  png_set_read_fn(png, &input, png_input);
  png_read_info(png, info);
  // A grey picture of 1 bit a pixel (without a transparent colour) is added by its bits.
  const bool one_bit = png_get_bit_depth(png, info) == 1 && png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY &&
                       png_get_interlace_type(png, info) == PNG_INTERLACE_NONE && !png_get_valid(png, info, PNG_INFO_tRNS);
  if (one_bit) {
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (!fits_reduction(width, height, times)) png_error(png, "too large");
    reduction.emplace(width, height, times, true);
    row.resize(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, row.data(), nullptr);
      reduction->add_bits(y, row.data(), 0, 255);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return reduction->made();
  }
  png_set_expand(png);    // a palette to colours, fewer than 8 bits to 8, transparency to alpha
  png_set_strip_16(png);  // 16 bits to 8
  png_set_strip_alpha(png);
  if (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != width || !fits_reduction(width, height, times)) png_error(png, "not grey");
  const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
  reduction.emplace(width, height, times, !interlaced);
  row.resize(width);
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const png_uint_32 pass_rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
    const png_uint_32 pass_columns = interlaced ? PNG_PASS_COLS(width, pass) : width;
    if (pass_rows == 0 || pass_columns == 0) continue;  // the decoder gives no rows for an empty pass
    for (png_uint_32 i = 0; i < pass_rows; ++i) {
      png_read_row(png, row.data(), nullptr);
      const png_uint_32 y = interlaced ? PNG_ROW_FROM_PASS_ROW(i, pass) : i;
      if (interlaced) {
        reduction->add(y, row.data(), pass_columns, PNG_COL_FROM_PASS_COL(0, pass),
                       PNG_COL_FROM_PASS_COL(1, pass) - PNG_COL_FROM_PASS_COL(0, pass));
      } else {
        reduction->add(y, row.data(), width);
      }
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return reduction->made();
}

// ---- TIFF ----

struct TiffInput {
  std::string_view bytes;
  std::uint64_t at = 0;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count) {
  auto* input = static_cast<TiffInput*>(handle);
  if (count <= 0 || input->at >= input->bytes.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), input->bytes.size() - input->at);
  std::memcpy(out, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TiffInput*>(handle);
  const std::uint64_t base = whence == SEEK_CUR ? input->at : whence == SEEK_END ? input->bytes.size() : 0;
  input->at = base + offset;
  return input->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffInput*>(handle)->bytes.size(); }
// The bytes are read where they lie: the decoder never writes into a picture opened for reading.
int tiff_map(thandle_t handle, void** base, toff_t* size) {
  auto* input = static_cast<TiffInput*>(handle);
  *base = const_cast<char*>(input->bytes.data());
  *size = input->bytes.size();
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Sample `index` of a row of `bits`-bit samples (1 to 16; 16-bit samples in the machine's order).
inline unsigned raw_sample(const std::uint8_t* row, std::uint64_t index, unsigned bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    std::uint16_t v;
    std::memcpy(&v, row + 2 * index, 2);
    return v;
  }
  const std::uint64_t bit = index * bits;
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// The same widened (or narrowed) to 8 bits.
inline unsigned sample8(const std::uint8_t* row, std::uint64_t index, unsigned bits) {
  const unsigned v = raw_sample(row, index, bits);
  if (bits == 8) return v;
  if (bits == 16) return v >> 8;
  return v * 255 / ((1u << bits) - 1);
}

// The layout of the first page as the decoder reads it.
TiffLayout tiff_layout(TIFF* tiff, std::uint32_t width, std::uint32_t height) {
  std::uint16_t bits = 1, samples = 1, photometric = 1, compression = 1, planar = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = samples >= 3 ? 2 : 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TiffLayout layout;
  layout.bits = bits;
  layout.samples = samples;
  layout.photometric = photometric;
  layout.compression = compression;
  layout.planar = planar;
  layout.tiled = TIFFIsTiled(tiff) != 0;
  if (layout.tiled) {
    std::uint32_t tile_width = 0, tile_length = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length);
    layout.block_width = tile_width;
    layout.block_height = tile_length;
  } else {
    std::uint32_t rows = height;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    layout.block_width = width;
    layout.block_height = std::min(rows, height);
  }
  return layout;
}

// A strip of at most this many bytes is decoded whole rather than a row at a time.
constexpr std::uint64_t kStripAtOnce = 16ull << 20;

// A page read a row at a time, each row turned to grey and added into the reduced picture.
bool tiff_rows(TIFF* tiff, TiffLayout layout, std::uint32_t width, std::uint32_t height, Reduction& reduction) {
  const auto bits = static_cast<unsigned>(layout.bits);
  const auto samples = static_cast<unsigned>(layout.samples);
  // JPEG-coded YCbCr is given as RGB by the JPEG decoder.
  if (layout.photometric == PHOTOMETRIC_YCBCR) {
    if (!TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return false;
    layout.photometric = PHOTOMETRIC_RGB;
  }
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (layout.photometric == PHOTOMETRIC_PALETTE && !TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue))
    return false;
  const tmsize_t row_bytes = TIFFScanlineSize(tiff);
  if (row_bytes <= 0 ||
      static_cast<std::uint64_t>(row_bytes) < (static_cast<std::uint64_t>(width) * samples * bits + 7) / 8)
    return false;
  std::vector<std::uint8_t> grey(width);
  // A picture of 1 bit a pixel in one sample is added by its bits.
  const bool one_bit = bits == 1 && samples == 1;
  unsigned zero = layout.photometric == PHOTOMETRIC_MINISWHITE ? 255 : 0, one = 255 - zero;
  if (one_bit && layout.photometric == PHOTOMETRIC_PALETTE) {
    zero = luminance(red[0] >> 8, green[0] >> 8, blue[0] >> 8);
    one = luminance(red[1] >> 8, green[1] >> 8, blue[1] >> 8);
  }
  // Turns row `y` to grey and adds it.
  const auto take = [&](const std::uint8_t* r, std::uint32_t y) {
    if (one_bit) {
      reduction.add_bits(y, r, zero, one);
      return true;
    }
    switch (layout.photometric) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK: {
        const unsigned flip = layout.photometric == PHOTOMETRIC_MINISWHITE ? 255 : 0;
        if (bits == 8) {
          for (std::uint32_t x = 0; x < width; ++x) grey[x] = static_cast<std::uint8_t>(flip ^ r[static_cast<std::size_t>(x) * samples]);
        } else {
          for (std::uint32_t x = 0; x < width; ++x)
            grey[x] = static_cast<std::uint8_t>(flip ^ sample8(r, static_cast<std::uint64_t>(x) * samples, bits));
        }
        break;
      }
      case PHOTOMETRIC_PALETTE:
        for (std::uint32_t x = 0; x < width; ++x) {
          const unsigned index = raw_sample(r, static_cast<std::uint64_t>(x) * samples, bits);
          grey[x] = luminance(red[index] >> 8, green[index] >> 8, blue[index] >> 8);
        }
        break;
      case PHOTOMETRIC_RGB:
        if (bits == 8) {
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = r + static_cast<std::size_t>(x) * samples;
            grey[x] = luminance(p[0], p[1], p[2]);
          }
        } else {
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint64_t first = static_cast<std::uint64_t>(x) * samples;
            grey[x] = luminance(sample8(r, first, bits), sample8(r, first + 1, bits), sample8(r, first + 2, bits));
          }
        }
        break;
      case PHOTOMETRIC_SEPARATED:
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint64_t first = static_cast<std::uint64_t>(x) * samples;
          const unsigned black = 255 - sample8(r, first + 3, bits);
          grey[x] = luminance((255 - sample8(r, first, bits)) * black / 255, (255 - sample8(r, first + 1, bits)) * black / 255,
                              (255 - sample8(r, first + 2, bits)) * black / 255);
        }
        break;
      default:
        return false;
    }
    reduction.add(y, grey.data(), width);
    return true;
  };
  // Strips of a few megabytes are decoded whole, each once, which lets the decoder take its
  // fastest path; a larger strip (a page in one strip) a row at a time.
  const std::uint64_t rows_per_strip = std::max<std::uint64_t>(layout.block_height, 1);
  const std::uint64_t strip_bytes = rows_per_strip * static_cast<std::uint64_t>(row_bytes);
  if (strip_bytes <= kStripAtOnce && TIFFStripSize64(tiff) <= strip_bytes) {
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(strip_bytes));
    for (std::uint32_t top = 0; top < height; top += static_cast<std::uint32_t>(rows_per_strip)) {
      const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height - top);
      const tmsize_t want = static_cast<tmsize_t>(rows * static_cast<std::uint64_t>(row_bytes));
      if (TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, top, 0), strip.data(), want) < want) return false;
      for (std::uint64_t r = 0; r < rows; ++r)
        if (!take(strip.data() + r * static_cast<std::uint64_t>(row_bytes), top + static_cast<std::uint32_t>(r)))
          return false;
    }
    return true;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
  for (std::uint32_t y = 0; y < height; ++y)
    if (TIFFReadScanline(tiff, row.data(), y, 0) < 0 || !take(row.data(), y)) return false;
  return true;
}

// A page no row reader takes, read a strip or a tile row at a time into 4-byte pixels by the
// decoder's general reader, each band turned to grey and added into the reduced picture. What
// that builds whole was judged before (`TiffLayout::block_bytes`).
bool tiff_blocks(TIFF* tiff, const TiffLayout& layout, std::uint32_t width, std::uint32_t height, Reduction& reduction) {
  if (layout.block_bytes(width) > noxel_core::picture_judge::kMostWholeBytes) return false;
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tiff, message)) return false;
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tiff, 0, message)) return false;
  struct End {
    TIFFRGBAImage& image;
    ~End() { TIFFRGBAImageEnd(&image); }
  } end{image};
  image.req_orientation = ORIENTATION_TOPLEFT;
  // A band of whole strips or tile rows, so that no block is decoded twice.
  const auto band = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(layout.block_height, 1, height));
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * band);
  std::vector<std::uint8_t> grey(width);
  for (std::uint32_t top = 0; top < height; top += band) {
    const std::uint32_t rows = std::min(band, height - top);
    image.row_offset = static_cast<int>(top);
    image.col_offset = 0;
    if (!TIFFRGBAImageGet(&image, raster.data(), width, rows)) return false;
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t* line = raster.data() + static_cast<std::size_t>(r) * width;
      for (std::uint32_t x = 0; x < width; ++x)
        grey[x] = luminance(TIFFGetR(line[x]), TIFFGetG(line[x]), TIFFGetB(line[x]));
      reduction.add(top + r, grey.data(), width);
    }
  }
  return true;
}

Pix* tiff_reduced(std::string_view bytes, int times) {
  TiffInput input{bytes, 0};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  // No single allocation of the decoder's may pass what a picture may build whole.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(noxel_core::picture_judge::kMostWholeBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  std::unique_ptr<TIFF, TiffClose> tiff(TIFFClientOpenExt("picture", "r", &input, tiff_read, tiff_write, tiff_seek,
                                                          tiff_close, tiff_size, tiff_map, tiff_unmap, options));
  TIFFOpenOptionsFree(options);
  if (!tiff) return nullptr;
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) ||
      !fits_reduction(width, height, times))
    return nullptr;
  const TiffLayout layout = tiff_layout(tiff.get(), width, height);
  Reduction reduction(width, height, times, true);
  const bool read = layout.by_rows() ? tiff_rows(tiff.get(), layout, width, height, reduction)
                                     : tiff_blocks(tiff.get(), layout, width, height, reduction);
  return read ? reduction.made() : nullptr;
}

// ---- BMP ----

// A BMP's rows read where they lie (it stores them uncoded), each turned to grey and added into
// the reduced picture: 1, 4 and 8 bits a pixel through its palette, 16 and 32 bits through its
// channel masks (5 bits each, or 8, when it gives none), 24 bits as blue, green and red. A coded
// BMP (run lengths, an embedded JPEG or PNG) is not read, as leptonica does not read one.
Pix* bmp_reduced(std::string_view bytes, int times) {
  const auto byte = [&](std::uint64_t at) -> std::uint64_t {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[static_cast<std::size_t>(at)]) : 0;
  };
  const auto le = [&](std::uint64_t at, int count) {
    std::uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 8) | byte(at + static_cast<std::uint64_t>(i));
    return v;
  };
  if (bytes.size() < 26) return nullptr;
  const std::uint64_t data_at = le(10, 4);
  const std::uint64_t header = le(14, 4);
  std::int64_t width = 0, height = 0;
  std::uint64_t bits = 0, coding = 0, colours = 0;
  if (header == 12) {
    width = static_cast<std::int64_t>(le(18, 2));
    height = static_cast<std::int64_t>(le(20, 2));
    bits = le(24, 2);
  } else if (header >= 40) {
    width = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(18, 4)));
    height = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(22, 4)));
    bits = le(28, 2);
    coding = le(30, 4);
    colours = le(46, 4);
  } else {
    return nullptr;
  }
  const bool top_down = height < 0;
  const std::uint64_t w = static_cast<std::uint64_t>(width < 0 ? 0 : width);
  const std::uint64_t h = static_cast<std::uint64_t>(height < 0 ? -height : height);
  if (!fits_reduction(w, h, times)) return nullptr;
  if (coding != 0 && !(coding == 3 && (bits == 16 || bits == 32))) return nullptr;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return nullptr;
  // The palette follows the header: entries of 4 bytes (3 in the old header).
  const std::uint64_t entry = header == 12 ? 3 : 4;
  std::vector<std::uint8_t> palette;
  if (bits <= 8) {
    const std::uint64_t count = std::min<std::uint64_t>(colours != 0 ? colours : 1u << bits, 1u << bits);
    palette.assign(1u << bits, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = 14 + header + i * entry;
      palette[i] = luminance(static_cast<unsigned>(byte(at + 2)), static_cast<unsigned>(byte(at + 1)),
                             static_cast<unsigned>(byte(at)));
    }
  }
  // The channel masks: after a header of 40 bytes, or inside a longer one, at the same place.
  std::uint64_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (bits == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  if (coding == 3)
    for (int i = 0; i < 3; ++i) masks[i] = le(54 + 4 * static_cast<std::uint64_t>(i), 4);
  const auto channel = [&](std::uint64_t value, std::uint64_t mask) -> unsigned {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzll(mask);
    const std::uint64_t top = mask >> shift;
    return static_cast<unsigned>(((value & mask) >> shift) * 255 / top);
  };
  const std::uint64_t stride = (w * bits + 31) / 32 * 4;
  if (data_at > bytes.size() || stride * h > bytes.size() - data_at) return nullptr;
  Reduction reduction(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), times, true);
  std::vector<std::uint8_t> grey(w);
  for (std::uint64_t y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(bytes.data() + data_at + stride * (top_down ? y : h - 1 - y));
    if (bits == 1) {
      reduction.add_bits(static_cast<std::uint32_t>(y), row, palette[0], palette[1]);
      continue;
    }
    for (std::uint64_t x = 0; x < w; ++x) {
      switch (bits) {
        case 24: grey[x] = luminance(row[3 * x + 2], row[3 * x + 1], row[3 * x]); break;
        case 16:
        case 32: {
          const std::uint64_t value = bits == 16 ? (row[2 * x] | (row[2 * x + 1] << 8))
                                                 : (static_cast<std::uint64_t>(row[4 * x]) | (row[4 * x + 1] << 8) |
                                                    (row[4 * x + 2] << 16) | (static_cast<std::uint64_t>(row[4 * x + 3]) << 24));
          grey[x] = luminance(channel(value, masks[0]), channel(value, masks[1]), channel(value, masks[2]));
          break;
        }
        default: grey[x] = palette[raw_sample(row, x, static_cast<unsigned>(bits))]; break;
      }
    }
    reduction.add(static_cast<std::uint32_t>(y), grey.data(), static_cast<std::uint32_t>(w));
  }
  return reduction.made();
}

// ---- GIF ----

struct GifInput {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_input(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), input->bytes.size() - input->at);
  std::memcpy(out, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// A GIF's first frame, a row at a time through its colours into the reduced picture (the rows of
// an interlaced frame in the order of its passes): its decoder is never asked for the frame whole.
// The frame's own size is read, as leptonica reads it.
Pix* gif_reduced(std::string_view bytes) {
  GifInput input{bytes, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&input, gif_input, &error));
  if (!gif) return nullptr;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return nullptr;
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return nullptr;
    int code = 0;
    GifByteType* extension = nullptr;
    if (DGifGetExtension(gif.get(), &code, &extension) != GIF_OK) return nullptr;
    while (extension)
      if (DGifGetExtensionNext(gif.get(), &extension) != GIF_OK) return nullptr;
  }
  if (DGifGetImageDesc(gif.get()) != GIF_OK) return nullptr;
  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0) return nullptr;
  const auto width = static_cast<std::uint32_t>(frame.Width), height = static_cast<std::uint32_t>(frame.Height);
  const int times = halvings(width, height);
  if (!fits_reduction(width, height, times)) return nullptr;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  std::uint8_t colours[256];
  for (int i = 0; i < 256; ++i) {
    const bool known = map && i < map->ColorCount;
    colours[i] = known ? luminance(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue)
                       : static_cast<std::uint8_t>(i);
  }
  Reduction reduction(width, height, times, !frame.Interlace);
  std::vector<GifPixelType> line(width);
  std::vector<std::uint8_t> grey(width);
  const auto row = [&](std::uint32_t y) {
    if (DGifGetLine(gif.get(), line.data(), static_cast<int>(width)) != GIF_OK) return false;
    for (std::uint32_t x = 0; x < width; ++x) grey[x] = colours[line[x]];
    reduction.add(y, grey.data(), width);
    return true;
  };
  if (frame.Interlace) {
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass])
        if (!row(y)) return nullptr;
  } else {
    for (std::uint32_t y = 0; y < height; ++y)
      if (!row(y)) return nullptr;
  }
  return reduction.made();
}

// ---- WebP ----

std::string le32(std::uint64_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}

// A lossy WebP with an alpha channel as a plain WebP of its picture's chunk alone: the decoder
// would decode the alpha channel whole, a byte a pixel, whatever it is asked for. Empty when the
// chunk is not found.
std::string webp_without_alpha(std::string_view bytes) {
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint64_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 4 + static_cast<std::size_t>(i)]);
    if (length > bytes.size() - at - 8) return {};
    if (bytes.substr(at, 4) == "VP8 ") {
      const std::string chunk(bytes.substr(at, 8 + length));
      return "RIFF" + le32(4 + chunk.size() + (length & 1)) + "WEBP" + chunk + std::string(length & 1, '\0');
    }
    at += 8 + length + (length & 1);
  }
  return {};
}

// A WebP decoded by its decoder's own scaling into the reduced size, in grey: a lossy picture is
// decoded a few rows at a time; a lossless one whole (judged before), its output reduced.
Pix* webp_reduced(std::string_view bytes, const Judgement& judgement, int times) {
  std::string plain;
  if (judgement.alpha && !judgement.lossless) {
    plain = webp_without_alpha(bytes);
    if (!plain.empty()) bytes = plain;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK)
    return nullptr;
  const int width = config.input.width, height = config.input.height;
  if (width <= 0 || height <= 0 || times < 0 || times > 16) return nullptr;
  config.options.use_scaling = times > 0;
  config.options.scaled_width = (width + (1 << times) - 1) >> times;
  config.options.scaled_height = (height + (1 << times) - 1) >> times;
  config.output.colorspace = MODE_RGB;
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  if (status == VP8_STATUS_OUT_OF_MEMORY) errno = ENOMEM;
  if (status != VP8_STATUS_OK) return nullptr;
  struct Free {
    WebPDecBuffer& buffer;
    ~Free() { WebPFreeDecBuffer(&buffer); }
  } free_output{config.output};
  const WebPRGBABuffer& rgb = config.output.u.RGBA;
  Pix* pix = pixCreate(config.output.width, config.output.height, 8);
  if (!pix) return nullptr;
  for (int y = 0; y < config.output.height; ++y) {
    const std::uint8_t* row = rgb.rgba + static_cast<std::ptrdiff_t>(y) * rgb.stride;
    l_uint32* line = pixGetData(pix) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(pix);
    for (int x = 0; x < config.output.width; ++x) SET_DATA_BYTE(line, x, luminance(row[3 * x], row[3 * x + 1], row[3 * x + 2]));
  }
  return pix;
}

// ---- HEIF ----

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// A decoded HEIF picture of many pixels, reduced in grey from its own planes: its grey (luma)
// plane where it has one, else its red, green and blue planes or its interleaved colours.
Pix* heif_planes_reduced(const heif_image* image, int times, std::string& why) {
  const auto plane = [&](heif_channel channel, int& stride) { return heif_image_get_plane_readonly(image, channel, &stride); };
  const heif_channel reference = heif_image_has_channel(image, heif_channel_Y) ? heif_channel_Y
                                 : heif_image_has_channel(image, heif_channel_R) ? heif_channel_R
                                                                                 : heif_channel_interleaved;
  const int width = heif_image_get_width(image, reference), height = heif_image_get_height(image, reference);
  const int depth = heif_image_get_bits_per_pixel_range(image, reference);
  if (width <= 0 || height <= 0 || depth < 1 || depth > 16 ||
      !fits_reduction(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), times)) {
    why = "the picture has no pixels";
    return nullptr;
  }
  const auto value = [&](const std::uint8_t* row, int x) -> unsigned {
    if (depth <= 8) return row[x];
    std::uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v >> (depth - 8);
  };
  int stride = 0, stride_g = 0, stride_b = 0;
  const std::uint8_t* first = plane(reference, stride);
  const std::uint8_t* green = reference == heif_channel_R ? plane(heif_channel_G, stride_g) : nullptr;
  const std::uint8_t* blue = reference == heif_channel_R ? plane(heif_channel_B, stride_b) : nullptr;
  const heif_chroma chroma = heif_image_get_chroma_format(image);
  const int step = chroma == heif_chroma_interleaved_RGB ? 3 : chroma == heif_chroma_interleaved_RGBA ? 4 : 0;
  if (!first || (reference == heif_channel_R && (!green || !blue)) ||
      (reference == heif_channel_interleaved && (step == 0 || depth != 8))) {
    why = "the picture's colours are not in a form that is read";
    return nullptr;
  }
  Reduction reduction(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), times, true);
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = first + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (reference == heif_channel_Y) {
        grey[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(value(row, x));
      } else if (reference == heif_channel_R) {
        grey[static_cast<std::size_t>(x)] = luminance(value(row, x), value(green + static_cast<std::ptrdiff_t>(y) * stride_g, x),
                                                      value(blue + static_cast<std::ptrdiff_t>(y) * stride_b, x));
      } else {
        grey[static_cast<std::size_t>(x)] = luminance(row[step * x], row[step * x + 1], row[step * x + 2]);
      }
    }
    reduction.add(static_cast<std::uint32_t>(y), grey.data(), static_cast<std::uint32_t>(width));
  }
  return reduction.made();
}

}  // namespace

int halvings(std::uint64_t width, std::uint64_t height) {
  int times = 0;
  while (width * height > kMostReadPixels && times < 16) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
    ++times;
  }
  return times;
}

PixPtr fitted(PixPtr pix) {
  int times = halvings(static_cast<std::uint64_t>(pixGetWidth(pix.get())), static_cast<std::uint64_t>(pixGetHeight(pix.get())));
  if (times == 0) return pix;
  // A picture of 1 bit a pixel goes to grey already reduced, never widened to a byte a pixel whole.
  if (pixGetDepth(pix.get()) == 1 && !pixGetColormap(pix.get())) {
    const int steps = std::min(times, 4);
    Pix* (*const to_grey[])(Pix*) = {pixScaleToGray2, pixScaleToGray4, pixScaleToGray8, pixScaleToGray16};
    if (PixPtr grey{to_grey[steps - 1](pix.get())}) {
      pix = std::move(grey);
      times -= steps;
    }
  }
  if (times == 0) return pix;
  if (pixGetDepth(pix.get()) != 8 || pixGetColormap(pix.get())) {
    PixPtr grey(pixConvertTo8(pix.get(), 0));
    if (!grey) return pix;
    pix = std::move(grey);
  }
  for (; times > 0; --times) {
    PixPtr half(pixScaleAreaMap2(pix.get()));
    if (!half) break;
    pix = std::move(half);
  }
  return pix;
}

bool within_most_pixels(long long width, long long height, std::string& why) {
  using noxel_core::picture_judge::kMostPixels;
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kMostPixels)
    return true;
  why = "the picture is " + std::to_string(width) + " × " + std::to_string(height) + " pixels, more than " +
        std::to_string(kMostPixels) + " pixels";
  return false;
}

PixPtr decoded(std::string_view bytes, const Judgement& judgement, l_int32 format, l_int32 width, l_int32 height) {
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  const int times = width > 0 && height > 0 ? halvings(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)) : 0;
  if (times > 0) {
    switch (judgement.kind) {
      case Kind::png: return PixPtr(png_reduced(bytes, times));
      case Kind::tiff: return PixPtr(tiff_reduced(bytes, times));
      case Kind::bmp: return PixPtr(bmp_reduced(bytes, times));
      case Kind::gif: return PixPtr(gif_reduced(bytes));
      case Kind::webp: return PixPtr(webp_reduced(bytes, judgement, times));
      // The decoder scales by up to 8 on a side as it decodes; any further halving follows.
      case Kind::jpeg:
        if (format == IFF_JFIF_JPEG)
          return fitted(PixPtr(pixReadMemJpeg(data, bytes.size(), 0, 1 << std::min(times, 3), nullptr, L_JPEG_READ_LUMINANCE)));
        break;
      default: break;
    }
  }
  return PixPtr(pixReadMem(data, bytes.size()));
}

PixPtr read_heif(std::string_view bytes, std::string& why, l_int32& width_read) {
  std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
  heif_error error = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
  if (error.code == heif_error_Memory_allocation_error) errno = ENOMEM;
  if (error.code != heif_error_Ok) {
    why = error.message;
    return nullptr;
  }
  heif_image_handle* raw_handle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  std::unique_ptr<heif_image_handle, HeifHandleFree> handle(raw_handle);
  if (error.code != heif_error_Ok) {
    why = error.message;
    return nullptr;
  }
  const int handle_width = heif_image_handle_get_width(handle.get());
  const int handle_height = heif_image_handle_get_height(handle.get());
  if (!within_most_pixels(handle_width, handle_height, why)) return nullptr;
  width_read = handle_width;
  const int times = handle_width > 0 && handle_height > 0
                        ? halvings(static_cast<std::uint64_t>(handle_width), static_cast<std::uint64_t>(handle_height))
                        : 0;
  // A large picture is taken in the decoder's own planes, with no colour copy made of them.
  heif_image* raw_image = nullptr;
  error = times > 0 ? heif_decode_image(handle.get(), &raw_image, heif_colorspace_undefined, heif_chroma_undefined, nullptr)
                    : heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  std::unique_ptr<heif_image, HeifImageFree> decoded_image(raw_image);
  if (error.code == heif_error_Memory_allocation_error) errno = ENOMEM;
  if (error.code != heif_error_Ok) {
    why = error.message;
    return nullptr;
  }
  if (times > 0) return PixPtr(heif_planes_reduced(decoded_image.get(), times, why));
  int stride = 0;
  const std::uint8_t* data = heif_image_get_plane_readonly(decoded_image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(decoded_image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(decoded_image.get(), heif_channel_interleaved);
  if (!data || width <= 0 || height <= 0) {
    why = "the picture has no pixels";
    return nullptr;
  }
  PixPtr pix(pixCreate(width, height, 32));
  if (!pix) {
    why = "not enough memory for the picture";
    return nullptr;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    l_uint32* line = pixGetData(pix.get()) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(pix.get());
    for (int x = 0; x < width; ++x) composeRGBPixel(row[3 * x], row[3 * x + 1], row[3 * x + 2], line + x);
  }
  return pix;
}

}  // namespace noxel_ocr
