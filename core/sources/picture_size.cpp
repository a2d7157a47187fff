#include "sources/picture_size.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::picture_size {
namespace {

constexpr std::uint64_t kLargestSide = 1ull << 32;

// Reads numbers at offsets of the bytes; every read is checked against their end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : b_(bytes) {}
  std::size_t size() const { return b_.size(); }
  bool has(std::uint64_t at, std::uint64_t count) const { return at <= b_.size() && count <= b_.size() - at; }
  std::uint64_t byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }
  // Big-endian (`big`) or little-endian number of `count` bytes at `at`; none past the end.
  std::optional<std::uint64_t> number(std::uint64_t at, unsigned count, bool big) const {
    if (!has(at, count)) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      const std::uint64_t b = byte(static_cast<std::size_t>(at + (big ? i : count - 1 - i)));
      v = (v << 8) | b;
    }
    return v;
  }
  std::optional<std::uint64_t> be(std::uint64_t at, unsigned count) const { return number(at, count, true); }
  std::optional<std::uint64_t> le(std::uint64_t at, unsigned count) const { return number(at, count, false); }
  bool starts(std::uint64_t at, std::string_view text) const { return has(at, text.size()) && b_.substr(at, text.size()) == text; }

 private:
  std::string_view b_;
};

Size sized(std::uint64_t width, std::uint64_t height) {
  return Size{std::min(width, kLargestSide), std::min(height, kLargestSide)};
}

std::optional<Size> png(const Bytes& b) {
  // The signature, then the IHDR chunk: length, "IHDR", width and height.
  if (!b.starts(12, "IHDR")) return std::nullopt;
  auto width = b.be(16, 4), height = b.be(20, 4);
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

bool jpeg_frame(std::uint64_t marker) {
  // Start of frame: C0 to CF but C4 (Huffman tables), C8 (reserved) and CC (arithmetic coding).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<Size> jpeg(const Bytes& b) {
  std::uint64_t at = 2;
  while (b.has(at, 2)) {
    if (b.byte(at) != 0xFF) return std::nullopt;
    const std::uint64_t marker = b.byte(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or data before any frame
    auto length = b.be(at + 2, 2);
    if (!length || *length < 2) return std::nullopt;
    if (jpeg_frame(marker)) {
      auto height = b.be(at + 5, 2), width = b.be(at + 7, 2);
      if (!width || !height || *height == 0) return std::nullopt;  // a height of 0 comes later (DNL)
      return sized(*width, *height);
    }
    at += 2 + *length;
  }
  return std::nullopt;
}

std::optional<Size> gif(const Bytes& b) {
  auto width = b.le(6, 2), height = b.le(8, 2), flags = b.le(10, 1);
  if (!width || !height || !flags) return std::nullopt;
  Size size = sized(*width, *height);
  std::uint64_t at = 13;
  if (*flags & 0x80) at += 3ull << ((*flags & 7) + 1);  // the global colour table
  // Extensions up to the first frame, whose own size the decoder takes as it comes.
  while (b.has(at, 1)) {
    const std::uint64_t kind = b.byte(at);
    if (kind == 0x2C) {
      auto left = b.le(at + 1, 2), top = b.le(at + 3, 2), w = b.le(at + 5, 2), h = b.le(at + 7, 2);
      if (!left || !top || !w || !h) return size;
      return Size{std::max(size.width, *left + *w), std::max(size.height, *top + *h)};
    }
    if (kind != 0x21 || !b.has(at, 2)) return size;
    at += 2;  // introducer and label, then sub-blocks up to an empty one
    while (b.has(at, 1) && b.byte(at) != 0) at += 1 + b.byte(at);
    ++at;
  }
  return size;
}

std::optional<Size> bmp(const Bytes& b) {
  auto header = b.le(14, 4);
  if (!header) return std::nullopt;
  if (*header == 12) {  // the OS/2 header: 16-bit sides
    auto width = b.le(18, 2), height = b.le(20, 2);
    if (!width || !height) return std::nullopt;
    return sized(*width, *height);
  }
  auto width = b.le(18, 4), height = b.le(22, 4);
  if (!width || !height) return std::nullopt;
  // Signed: a negative height is a picture stored top-down.
  const auto side = [](std::uint64_t v) {
    const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return s < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(s)) : static_cast<std::uint64_t>(s);
  };
  return sized(side(*width), side(*height));
}

std::optional<Size> tiff(const Bytes& b) {
  const bool big = b.starts(0, "MM");
  auto version = b.number(2, 2, big);
  if (!version || (*version != 42 && *version != 43)) return std::nullopt;
  const bool wide = *version == 43;  // BigTIFF: 64-bit offsets and counts
  auto first = wide ? b.number(8, 8, big) : b.number(4, 4, big);
  if (!first) return std::nullopt;
  auto count = b.number(*first, wide ? 8 : 2, big);
  if (!count) return std::nullopt;
  const std::uint64_t entry_size = wide ? 20 : 12;
  const std::uint64_t entries_at = *first + (wide ? 8 : 2);
  std::optional<std::uint64_t> width, height;
  for (std::uint64_t i = 0; i < *count && b.has(entries_at + i * entry_size, entry_size); ++i) {
    const std::uint64_t at = entries_at + i * entry_size;
    const std::uint64_t tag = *b.number(at, 2, big);
    if (tag != 256 && tag != 257) continue;
    const std::uint64_t type = *b.number(at + 2, 2, big);
    const std::uint64_t value_at = at + (wide ? 12 : 8);
    std::optional<std::uint64_t> value;
    if (type == 3) value = b.number(value_at, 2, big);                // SHORT
    else if (type == 4) value = b.number(value_at, 4, big);           // LONG
    else if (type == 16 && wide) value = b.number(value_at, 8, big);  // LONG8
    if (!value) return std::nullopt;
    (tag == 256 ? width : height) = *value;
  }
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

std::optional<Size> webp(const Bytes& b) {
  if (b.starts(12, "VP8X")) {
    auto width = b.le(24, 3), height = b.le(27, 3);
    if (!width || !height) return std::nullopt;
    return Size{*width + 1, *height + 1};
  }
  if (b.starts(12, "VP8L")) {
    auto bits = b.le(21, 4);
    if (!bits || b.byte(20) != 0x2F) return std::nullopt;
    return Size{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
  }
  if (b.starts(12, "VP8 ")) {
    auto width = b.le(26, 2), height = b.le(28, 2);
    if (!width || !height || !b.starts(23, "\x9D\x01\x2A")) return std::nullopt;
    return Size{*width & 0x3FFF, *height & 0x3FFF};
  }
  return std::nullopt;
}

// ISO media boxes: walks the boxes in [at, end) and the boxes inside those that hold others, and
// keeps the largest picture size an "ispe" property declares.
void iso_boxes(const Bytes& b, std::uint64_t at, std::uint64_t end, int depth, std::optional<Size>& largest) {
  while (at < end && b.has(at, 8)) {
    std::uint64_t size = *b.be(at, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      auto wide = b.be(at + 8, 8);
      if (!wide) return;
      size = *wide;
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return;
    const std::uint64_t inside = at + header;
    if (b.starts(at + 4, "ispe")) {
      auto width = b.be(inside + 4, 4), height = b.be(inside + 8, 4);  // after version and flags
      if (width && height && (!largest || *width * *height > largest->pixels())) largest = Size{*width, *height};
    } else if (depth < 4) {
      if (b.starts(at + 4, "meta")) iso_boxes(b, inside + 4, at + size, depth + 1, largest);  // a full box
      else if (b.starts(at + 4, "iprp") || b.starts(at + 4, "ipco")) iso_boxes(b, inside, at + size, depth + 1, largest);
    }
    at += size;
  }
}

std::optional<Size> iso_media(const Bytes& b) {
  std::optional<Size> largest;
  iso_boxes(b, 0, b.size(), 0, largest);
  return largest;
}

}  // namespace

std::optional<Size> declared(std::string_view bytes) {
  const Bytes b(bytes);
  if (b.starts(0, "\x89PNG\r\n\x1A\n")) return png(b);
  if (b.starts(0, "\xFF\xD8")) return jpeg(b);
  if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) return gif(b);
  if (b.starts(0, "BM")) return bmp(b);
  if (b.starts(0, std::string_view("II*\0", 4)) || b.starts(0, std::string_view("MM\0*", 4)) ||
      b.starts(0, std::string_view("II+\0", 4)) || b.starts(0, std::string_view("MM\0+", 4)))
    return tiff(b);
  if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) return webp(b);
  if (b.starts(4, "ftyp")) return iso_media(b);
  return std::nullopt;
}

std::string too_large(Size size) {
  return fmt::format(
      "the picture is {} × {} pixels, more than the {} pixels Fernhive reads in one picture. Save a smaller copy of "
      "it and add that",
      text::grouped(size.width), text::grouped(size.height), text::grouped(kMostPixels));
}

}  // namespace noxel_core::picture_size
