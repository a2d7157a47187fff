#include "sources/picture_judge.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace noxel_core::picture_judge {
namespace {

constexpr std::uint64_t kLargestSide = 1ull << 32;

// Reads numbers at offsets of the bytes; every read is checked against their end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : b_(bytes) {}
  std::uint64_t size() const { return b_.size(); }
  bool has(std::uint64_t at, std::uint64_t count) const { return at <= b_.size() && count <= b_.size() - at; }
  std::uint64_t byte(std::uint64_t at) const { return static_cast<unsigned char>(b_[static_cast<std::size_t>(at)]); }
  // Big-endian (`big`) or little-endian number of `count` bytes at `at`; none past the end.
  std::optional<std::uint64_t> number(std::uint64_t at, unsigned count, bool big) const {
    if (!has(at, count)) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) v = (v << 8) | byte(at + (big ? i : count - 1 - i));
    return v;
  }
  std::optional<std::uint64_t> be(std::uint64_t at, unsigned count) const { return number(at, count, true); }
  std::optional<std::uint64_t> le(std::uint64_t at, unsigned count) const { return number(at, count, false); }
  bool starts(std::uint64_t at, std::string_view text) const {
    return has(at, text.size()) && b_.substr(static_cast<std::size_t>(at), text.size()) == text;
  }

 private:
  std::string_view b_;
};

Size sized(std::uint64_t width, std::uint64_t height) {
  return Size{std::min(width, kLargestSide), std::min(height, kLargestSide)};
}

// The judgement of a picture of `kind` that declares `size`: refused past the most pixels.
Judgement sized_judgement(Kind kind, std::optional<Size> size) {
  Judgement j;
  j.kind = kind;
  j.size = size;
  if (size && size->pixels() > kMostPixels) j.fault = Fault::too_many_pixels;
  return j;
}

Judgement png(const Bytes& b) {
  // The signature, then the IHDR chunk: length, "IHDR", width and height.
  if (!b.starts(12, "IHDR")) return sized_judgement(Kind::png, std::nullopt);
  auto width = b.be(16, 4), height = b.be(20, 4);
  if (!width || !height) return sized_judgement(Kind::png, std::nullopt);
  return sized_judgement(Kind::png, sized(*width, *height));
}

bool jpeg_frame(unsigned marker) {
  // Start of frame: C0 to CF but C4 (Huffman tables), C8 (reserved) and CC (arithmetic coding).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

Judgement jpeg(std::string_view bytes) {
  JpegWalk walk;
  for (char c : bytes)
    if (!walk.feed(static_cast<unsigned char>(c))) break;
  return walk.judgement();
}

Judgement gif(const Bytes& b) {
  Judgement j;
  j.kind = Kind::gif;
  auto width = b.le(6, 2), height = b.le(8, 2), flags = b.le(10, 1);
  if (!width || !height || !flags) return j;
  Size size = sized(*width, *height);
  j.size = size;
  std::uint64_t at = 13;
  if (*flags & 0x80) at += 3ull << ((*flags & 7) + 1);  // the global colour table
  // Sub-blocks from `at` up to an empty one; where they end, or none when the bytes end first.
  const auto past_blocks = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
    while (b.has(from, 1)) {
      const std::uint64_t length = b.byte(from);
      from += 1 + length;
      if (length == 0) return from;
    }
    return std::nullopt;
  };
  // Every block up to the trailer: extensions and frames, each frame counted. The screen and the
  // first frame size what is decoded.
  while (b.has(at, 1)) {
    const std::uint64_t kind = b.byte(at);
    if (kind == 0x2C) {
      auto left = b.le(at + 1, 2), top = b.le(at + 3, 2), w = b.le(at + 5, 2), h = b.le(at + 7, 2),
           frame_flags = b.le(at + 9, 1);
      if (!left || !top || !w || !h || !frame_flags) break;
      if (j.parts == 0) j.size = Size{std::max(size.width, *left + *w), std::max(size.height, *top + *h)};
      ++j.parts;
      at += 10;
      if (*frame_flags & 0x80) at += 3ull << ((*frame_flags & 7) + 1);  // the frame's own colour table
      at += 1;                                                          // the code size
      const auto end = past_blocks(at);
      if (!end) break;
      at = *end;
      if (j.parts == 1) j.first_frame_end = static_cast<std::size_t>(at);
      continue;
    }
    if (kind != 0x21 || !b.has(at, 2)) break;  // the trailer, or no block a decoder takes
    const auto end = past_blocks(at + 2);     // introducer and label, then sub-blocks
    if (!end) break;
    at = *end;
  }
  if (j.size->pixels() > kMostPixels) j.fault = Fault::too_many_pixels;
  return j;
}

Judgement bmp(const Bytes& b) {
  auto header = b.le(14, 4);
  if (!header) return sized_judgement(Kind::bmp, std::nullopt);
  if (*header == 12) {  // the OS/2 header: 16-bit sides
    auto width = b.le(18, 2), height = b.le(20, 2);
    if (!width || !height) return sized_judgement(Kind::bmp, std::nullopt);
    return sized_judgement(Kind::bmp, sized(*width, *height));
  }
  auto width = b.le(18, 4), height = b.le(22, 4);
  if (!width || !height) return sized_judgement(Kind::bmp, std::nullopt);
  // Signed: a negative height is a picture stored top-down.
  const auto side = [](std::uint64_t v) {
    const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return s < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(s)) : static_cast<std::uint64_t>(s);
  };
  return sized_judgement(Kind::bmp, sized(side(*width), side(*height)));
}

// The bytes of a TIFF field's value of `type`: BYTE, SHORT, LONG and LONG8 and their signed
// kinds; none for any other type.
std::optional<unsigned> tiff_type_bytes(std::uint64_t type) {
  switch (type) {
    case 1: case 6: return 1;    // BYTE, SBYTE
    case 3: case 8: return 2;    // SHORT, SSHORT
    case 4: case 9: return 4;    // LONG, SLONG
    case 16: case 17: return 8;  // LONG8, SLONG8
    default: return std::nullopt;
  }
}

Judgement tiff(const Bytes& b) {
  Judgement j;
  j.kind = Kind::tiff;
  const bool big = b.starts(0, "MM");
  auto version = b.number(2, 2, big);
  if (!version || (*version != 42 && *version != 43)) return j;
  const bool wide = *version == 43;  // BigTIFF: 64-bit offsets and counts
  const unsigned offset_size = wide ? 8 : 4;
  const std::uint64_t entry_size = wide ? 20 : 12;
  auto next = wide ? b.number(8, 8, big) : b.number(4, 4, big);
  std::set<std::uint64_t> visited;
  std::vector<bool> seen(65536);
  std::vector<std::uint64_t> seen_tags;
  std::optional<std::uint64_t> width, height;
  while (next && *next != 0) {
    const std::uint64_t at = *next;
    if (!visited.insert(at).second || j.parts >= kMostDirectories) {
      j.fault = Fault::too_many_directories;
      j.count = j.parts + 1;
      return j;
    }
    auto count = b.number(at, wide ? 8 : 2, big);
    const std::uint64_t entries_at = at + (wide ? 8 : 2);
    if (!count || *count > (b.size() - std::min(b.size(), entries_at)) / entry_size) break;  // cut short
    ++j.parts;
    for (std::uint64_t tag : seen_tags) seen[static_cast<std::size_t>(tag)] = false;
    seen_tags.clear();
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::uint64_t entry = entries_at + i * entry_size;
      const std::uint64_t tag = *b.number(entry, 2, big);
      if (seen[static_cast<std::size_t>(tag)]) {
        j.fault = Fault::repeated_field;
        j.count = tag;
        return j;
      }
      seen[static_cast<std::size_t>(tag)] = true;
      seen_tags.push_back(tag);
      if (j.parts != 1 || (tag != 256 && tag != 257)) continue;
      const std::uint64_t type = *b.number(entry + 2, 2, big);
      const std::uint64_t values = *b.number(entry + 4, offset_size, big);
      const auto value_bytes = tiff_type_bytes(type);
      if (!value_bytes || values == 0) continue;  // the decoder refuses such a field
      std::uint64_t value_at = entry + 4 + offset_size;
      if (values > offset_size / *value_bytes) {  // stored apart, at the offset the entry gives
        auto apart = b.number(value_at, offset_size, big);
        if (!apart) continue;
        value_at = *apart;
      }
      if (auto value = b.number(value_at, *value_bytes, big)) (tag == 256 ? width : height) = *value;
    }
    next = b.number(entries_at + *count * entry_size, offset_size, big);
  }
  if (width && height) j.size = sized(*width, *height);
  if (j.size && j.size->pixels() > kMostPixels) j.fault = Fault::too_many_pixels;
  return j;
}

Judgement webp(const Bytes& b) {
  std::optional<Size> size;
  if (b.starts(12, "VP8X")) {
    auto width = b.le(24, 3), height = b.le(27, 3);
    if (width && height) size = Size{*width + 1, *height + 1};
  } else if (b.starts(12, "VP8L")) {
    auto bits = b.le(21, 4);
    if (bits && b.byte(20) == 0x2F) size = Size{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
  } else if (b.starts(12, "VP8 ")) {
    auto width = b.le(26, 2), height = b.le(28, 2);
    if (width && height && b.starts(23, "\x9D\x01\x2A")) size = Size{*width & 0x3FFF, *height & 0x3FFF};
  }
  return sized_judgement(Kind::webp, size);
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

Judgement iso_media(const Bytes& b) {
  std::optional<Size> largest;
  iso_boxes(b, 0, b.size(), 0, largest);
  return sized_judgement(Kind::iso_media, largest);
}

// A JPEG 2000 codestream at `at`: its size (SIZ) is the image area less its offset.
std::optional<Size> jpeg2000_codestream(const Bytes& b, std::uint64_t at) {
  if (!b.starts(at, "\xFF\x4F\xFF\x51")) return std::nullopt;
  auto width = b.be(at + 8, 4), height = b.be(at + 12, 4), left = b.be(at + 16, 4), top = b.be(at + 20, 4);
  if (!width || !height || !left || !top || *left > *width || *top > *height) return std::nullopt;
  return Size{*width - *left, *height - *top};
}

Judgement jpeg2000(const Bytes& b) {
  if (b.starts(0, "\xFF\x4F")) return sized_judgement(Kind::jpeg2000, jpeg2000_codestream(b, 0));
  // The JP2 file: boxes, one of which ("jp2c") holds the codestream.
  std::uint64_t at = 0;
  while (b.has(at, 8)) {
    std::uint64_t size = *b.be(at, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      auto wide = b.be(at + 8, 8);
      if (!wide) break;
      size = *wide;
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;
    }
    if (size < header || size > b.size() - at) break;
    if (b.starts(at + 4, "jp2c")) return sized_judgement(Kind::jpeg2000, jpeg2000_codestream(b, at + header));
    at += size;
  }
  return sized_judgement(Kind::jpeg2000, std::nullopt);
}

}  // namespace

bool JpegWalk::feed(unsigned char byte) {
  switch (state_) {
    case State::start:
      state_ = byte == 0xFF ? State::start_marker : State::damaged;
      break;
    case State::start_marker:
      state_ = byte == 0xD8 ? State::marker : State::damaged;
      break;
    case State::marker:
      // The decoder passes over anything but a marker between segments.
      if (byte == 0xFF) state_ = State::code;
      break;
    case State::code:
      return code(byte);
    case State::length_high:
      left_ = static_cast<std::uint32_t>(byte) << 8;
      state_ = State::length_low;
      break;
    case State::length_low:
      left_ |= byte;
      if (left_ < 2) {
        state_ = State::damaged;
        break;
      }
      left_ -= 2;
      head_size_ = 0;
      state_ = State::segment;
      if (left_ == 0) segment_done();
      break;
    case State::segment:
      if (head_size_ < sizeof head_) head_[head_size_++] = byte;
      if (--left_ == 0) segment_done();
      break;
    case State::entropy:
      if (byte == 0xFF) state_ = State::entropy_marker;
      break;
    case State::entropy_marker:
      // A stuffed zero, a restart marker or a fill byte belong to the scan's data.
      if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) state_ = State::entropy;
      else if (byte != 0xFF) return code(byte);
      break;
    case State::ended:
    case State::damaged:
      return false;
  }
  return state_ != State::ended && state_ != State::damaged;
}

bool JpegWalk::code(unsigned char byte) {
  marker_ = byte;
  if (byte == 0xFF) {
    state_ = State::code;  // a fill byte
  } else if (byte == 0x00 || byte == 0x01 || (byte >= 0xD0 && byte <= 0xD7)) {
    state_ = State::marker;  // no marker, or one without a length
  } else if (byte == 0xD9) {
    state_ = State::ended;
  } else if (byte == 0xD8) {
    state_ = State::damaged;  // a second start of image
  } else {
    state_ = State::length_high;
  }
  return state_ != State::ended && state_ != State::damaged;
}

void JpegWalk::segment_done() {
  state_ = State::marker;
  if (jpeg_frame(marker_)) {
    if (size_ || size_later_ || head_size_ < 6) {  // the decoder takes one frame only
      state_ = State::damaged;
      return;
    }
    const std::uint64_t height = (static_cast<std::uint64_t>(head_[1]) << 8) | head_[2];
    const std::uint64_t width = (static_cast<std::uint64_t>(head_[3]) << 8) | head_[4];
    components_ = head_[5];
    if (height == 0) size_later_ = true;  // given later (DNL), after the first scan
    else size_ = Size{width, height};
  } else if (marker_ == 0xDA) {
    if ((!size_ && !size_later_) || head_size_ < 1) {  // data before any frame
      state_ = State::damaged;
      return;
    }
    ++scans_;
    scan_components_ += head_[0];
    state_ = State::entropy;
  }
}

Judgement JpegWalk::judgement() const {
  Judgement j;
  j.kind = Kind::jpeg;
  j.size = size_;
  j.components = components_;
  j.parts = scans_;
  j.coded = scan_components_;
  if (size_ && size_->pixels() > kMostPixels) {
    j.fault = Fault::too_many_pixels;
  } else if (scan_components_ > kMostScansPerComponent * std::max<std::uint64_t>(components_, 1)) {
    j.fault = Fault::too_many_scans;
    j.count = scan_components_;
  }
  return j;
}

Judgement judge(std::string_view bytes) {
  const Bytes b(bytes);
  if (b.starts(0, "\x89PNG\r\n\x1A\n")) return png(b);
  if (b.starts(0, "\xFF\xD8")) return jpeg(bytes);
  if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) return gif(b);
  if (b.starts(0, "BM")) return bmp(b);
  if (b.starts(0, std::string_view("II*\0", 4)) || b.starts(0, std::string_view("MM\0*", 4)) ||
      b.starts(0, std::string_view("II+\0", 4)) || b.starts(0, std::string_view("MM\0+", 4)))
    return tiff(b);
  if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) return webp(b);
  if (b.starts(4, "ftyp")) return iso_media(b);
  if (b.starts(0, "\xFF\x4F\xFF\x51") || b.starts(0, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12))) return jpeg2000(b);
  return Judgement{};
}

std::optional<std::string> first_frame(std::string_view bytes, const Judgement& judgement) {
  if (judgement.kind != Kind::gif || judgement.parts < 2 || !judgement.first_frame_end ||
      *judgement.first_frame_end > bytes.size())
    return std::nullopt;
  std::string out(bytes.substr(0, *judgement.first_frame_end));
  out += '\x3B';
  return out;
}

}  // namespace noxel_core::picture_judge
