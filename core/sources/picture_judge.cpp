#include "sources/picture_judge.hpp"

#include <algorithm>
#include <iterator>
#include <map>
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

// Gives a judgement with its size (and what is built whole, and decoded in all) found the first
// of the faults those can have, in this order: too many pixels, a side too long, too much built
// whole, too many pixels decoded in all. One found before (a field given twice) stays.
void settle(Judgement& j) {
  if (j.fault != Fault::none) return;
  if (j.size && j.size->pixels() > kMostPixels) {
    j.fault = Fault::too_many_pixels;
  } else if (j.size && std::max(j.size->width, j.size->height) > kLongestSide) {
    j.fault = Fault::too_long_side;
  } else if (j.whole_bytes > kMostWholeBytes) {
    j.fault = Fault::decoded_whole;
    j.count = j.whole_bytes;
  } else if (j.decoded_pixels > kMostDecodedPixels) {
    j.fault = Fault::too_many_decoded_pixels;
    j.count = j.decoded_pixels;
  }
}

// The judgement of a picture of `kind` that declares `size`.
Judgement sized_judgement(Kind kind, std::optional<Size> size) {
  Judgement j;
  j.kind = kind;
  j.size = size;
  settle(j);
  return j;
}

std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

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
  settle(j);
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

// The layout of a TIFF's first page from the first values of its fields, with the defaults its
// decoder takes for those it leaves out.
TiffLayout tiff_layout(const std::map<std::uint64_t, std::uint64_t>& first, Size size) {
  const auto field = [&](std::uint64_t tag, std::uint64_t otherwise) {
    auto found = first.find(tag);
    return found == first.end() ? otherwise : found->second;
  };
  TiffLayout layout;
  layout.bits = field(258, 1);
  layout.samples = field(277, 1);
  layout.photometric = field(262, layout.samples >= 3 ? 2 : 1);
  layout.compression = field(259, 1);
  layout.planar = field(284, 1);
  layout.tiled = first.count(322) > 0 && first.count(323) > 0;
  layout.block_width = layout.tiled ? field(322, 0) : size.width;
  layout.block_height = layout.tiled ? field(323, 0) : std::min(field(278, UINT32_MAX), size.height);
  return layout;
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
  // The first value of each field of the first directory that sizes or lays out its page.
  std::map<std::uint64_t, std::uint64_t> first;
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
      static constexpr std::uint64_t kLayoutTags[] = {256, 257, 258, 259, 262, 277, 278, 284, 322, 323};
      if (j.parts != 1 || std::find(std::begin(kLayoutTags), std::end(kLayoutTags), tag) == std::end(kLayoutTags))
        continue;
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
      if (auto value = b.number(value_at, *value_bytes, big)) first[tag] = *value;
    }
    next = b.number(entries_at + *count * entry_size, offset_size, big);
  }
  const auto field = [&](std::uint64_t tag) -> std::optional<std::uint64_t> {
    auto found = first.find(tag);
    if (found == first.end()) return std::nullopt;
    return found->second;
  };
  if (field(256) && field(257)) {
    j.size = sized(*field(256), *field(257));
    const TiffLayout layout = tiff_layout(first, *j.size);
    if (!layout.by_rows()) j.whole_bytes = layout.block_bytes(j.size->width);
  }
  settle(j);
  return j;
}

// The size a WebP picture's own chunk gives ("VP8 " lossy, "VP8L" lossless), its data at `at`.
std::optional<Size> webp_picture(const Bytes& b, std::uint64_t at, bool lossless) {
  if (lossless) {
    auto bits = b.le(at + 1, 4);
    if (!bits || b.byte(at) != 0x2F) return std::nullopt;
    return Size{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
  }
  auto width = b.le(at + 6, 2), height = b.le(at + 8, 2);
  if (!width || !height || !b.starts(at + 3, "\x9D\x01\x2A")) return std::nullopt;
  return Size{*width & 0x3FFF, *height & 0x3FFF};
}

Judgement webp(const Bytes& b) {
  Judgement j;
  j.kind = Kind::webp;
  std::optional<Size> canvas;
  // The chunks after the header, each padded to an even length.
  for (std::uint64_t at = 12; b.has(at, 8);) {
    const std::uint64_t length = *b.le(at + 4, 4);
    const std::uint64_t data = at + 8;
    if (b.starts(at, "VP8X")) {
      auto width = b.le(data + 4, 3), height = b.le(data + 7, 3);
      if (width && height) canvas = Size{*width + 1, *height + 1};
    } else if (b.starts(at, "ALPH")) {
      j.alpha = true;
    } else if (b.starts(at, "VP8 ") || b.starts(at, "VP8L")) {
      j.lossless = b.starts(at, "VP8L");
      j.size = webp_picture(b, data, j.lossless);
      break;
    }
    at = data + length + (length & 1);
  }
  if (!j.size) j.size = canvas;
  // A lossless picture is decoded whole, 4 bytes a pixel.
  if (j.size && j.lossless) j.whole_bytes = saturated_product(j.size->pixels(), 4);
  settle(j);
  return j;
}

// Reads an HEVC parameter set's bits (emulation-prevention bytes taken out), as unsigned numbers
// of a few bits or exponential-Golomb codes; none past its end.
class BitReader {
 public:
  BitReader(const Bytes& b, std::uint64_t at, std::uint64_t length) {
    // A sequence parameter set's size comes within its first few dozen bytes.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(length, 256) && b.has(at + i, 1); ++i) {
      const auto byte = static_cast<std::uint8_t>(b.byte(at + i));
      if (byte == 3 && zeros_ >= 2) {
        zeros_ = 0;
        continue;
      }
      zeros_ = byte == 0 ? zeros_ + 1 : 0;
      bytes_.push_back(byte);
    }
  }
  std::optional<std::uint64_t> bits(unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (at_ >= bytes_.size() * 8) return std::nullopt;
      v = (v << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return v;
  }
  bool skip(std::uint64_t count) {
    at_ += count;
    return at_ <= bytes_.size() * 8;
  }
  std::optional<std::uint64_t> golomb() {
    unsigned zeros = 0;
    for (;;) {
      auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return (1ull << zeros) - 1 + *rest;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned zeros_ = 0;
  std::uint64_t at_ = 0;
};

// The picture size a sequence parameter set of `length` bytes at `at` gives (its NAL unit header
// first): the size its decoder builds, whatever the container's own property says.
std::optional<Size> hevc_sequence_size(const Bytes& b, std::uint64_t at, std::uint64_t length) {
  BitReader r(b, at, length);
  if (!r.skip(16 + 4)) return std::nullopt;  // the unit's header, the video parameter set's number
  auto sub_layers = r.bits(3);
  if (!sub_layers || !r.skip(1 + 88 + 8)) return std::nullopt;  // nesting, the general profile and level
  bool profile[8] = {}, level[8] = {};
  for (std::uint64_t i = 0; i < *sub_layers; ++i) {
    auto p = r.bits(1), l = r.bits(1);
    if (!p || !l) return std::nullopt;
    profile[i] = *p;
    level[i] = *l;
  }
  if (*sub_layers > 0 && !r.skip(2 * (8 - *sub_layers))) return std::nullopt;
  for (std::uint64_t i = 0; i < *sub_layers; ++i)
    if (!r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0))) return std::nullopt;
  if (!r.golomb()) return std::nullopt;  // its own number
  auto chroma = r.golomb();
  if (!chroma || (*chroma == 3 && !r.skip(1))) return std::nullopt;
  auto width = r.golomb(), height = r.golomb();
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

// What an HEVC configuration property ("hvcC", its contents at `at` to `end`) declares: the
// largest size its sequence parameter sets give, and its luma bit depth.
struct HevcConfiguration {
  std::optional<Size> size;
  std::uint64_t depth = 8;
};

HevcConfiguration hevc_configuration(const Bytes& b, std::uint64_t at, std::uint64_t end) {
  HevcConfiguration out;
  if (!b.has(at, 23) || at + 23 > end) return out;
  out.depth = (b.byte(at + 17) & 7) + 8;
  const std::uint64_t arrays = b.byte(at + 22);
  std::uint64_t pos = at + 23;
  for (std::uint64_t i = 0; i < arrays && pos + 3 <= end; ++i) {
    const std::uint64_t type = b.byte(pos) & 0x3F;
    const std::uint64_t units = *b.be(pos + 1, 2);
    pos += 3;
    for (std::uint64_t u = 0; u < units && pos + 2 <= end; ++u) {
      const std::uint64_t length = *b.be(pos, 2);
      pos += 2;
      if (length > end - pos) return out;
      if (type == 33) {  // a sequence parameter set
        auto size = hevc_sequence_size(b, pos, length);
        if (size && (!out.size || size->pixels() > out.size->pixels())) out.size = size;
      }
      pos += length;
    }
  }
  return out;
}

// One ISO media box: where it starts, where its contents start and where it ends.
struct Box {
  std::uint64_t at = 0;
  std::uint64_t inside = 0;
  std::uint64_t end = 0;
  bool is(const Bytes& b, std::string_view kind) const { return b.starts(at + 4, kind); }
};

// The boxes in [at, end), up to the first that is cut short or damaged.
std::vector<Box> iso_children(const Bytes& b, std::uint64_t at, std::uint64_t end) {
  std::vector<Box> out;
  while (at < end && b.has(at, 8)) {
    std::uint64_t size = *b.be(at, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      auto wide = b.be(at + 8, 8);
      if (!wide) break;
      size = *wide;
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) break;
    out.push_back(Box{at, at + header, at + size});
    at += size;
  }
  return out;
}

// What the ISO media pictures of one "meta" box declare: the size of each property that sizes a
// picture ("ispe", "hvcC"), by its place in the property list, which items are associated with
// which properties, and the tiles each derived picture names ("dimg" references).
struct IsoMeta {
  std::vector<std::optional<Size>> property_sizes;  // by index from 1
  std::map<std::uint64_t, std::vector<std::uint64_t>> item_properties;
  std::vector<std::uint64_t> tiles;  // the items named as tiles, as often as they are named
  std::uint64_t depth = 8;
};

void iso_properties(const Bytes& b, const Box& ipco, IsoMeta& meta) {
  for (const Box& property : iso_children(b, ipco.inside, ipco.end)) {
    std::optional<Size> size;
    if (property.is(b, "ispe")) {
      auto width = b.be(property.inside + 4, 4), height = b.be(property.inside + 8, 4);  // after version and flags
      if (width && height) size = sized(*width, *height);
    } else if (property.is(b, "hvcC")) {
      const HevcConfiguration configuration = hevc_configuration(b, property.inside, property.end);
      size = configuration.size;
      meta.depth = std::max(meta.depth, configuration.depth);
    }
    meta.property_sizes.push_back(size);
  }
}

void iso_associations(const Bytes& b, const Box& ipma, IsoMeta& meta) {
  if (!b.has(ipma.inside, 8)) return;
  const std::uint64_t version = b.byte(ipma.inside);
  const bool wide_index = (*b.be(ipma.inside + 1, 3) & 1) != 0;
  const std::uint64_t entries = *b.be(ipma.inside + 4, 4);
  std::uint64_t pos = ipma.inside + 8;
  for (std::uint64_t e = 0; e < entries && pos < ipma.end; ++e) {
    auto item = b.be(pos, version < 1 ? 2 : 4);
    pos += version < 1 ? 2 : 4;
    auto count = b.be(pos, 1);
    if (!item || !count) return;
    pos += 1;
    for (std::uint64_t a = 0; a < *count; ++a) {
      auto value = b.be(pos, wide_index ? 2 : 1);
      if (!value || pos >= ipma.end) return;
      pos += wide_index ? 2 : 1;
      meta.item_properties[*item].push_back(*value & (wide_index ? 0x7FFF : 0x7F));
    }
  }
}

void iso_references(const Bytes& b, const Box& iref, IsoMeta& meta) {
  if (!b.has(iref.inside, 4)) return;
  const unsigned id_size = b.byte(iref.inside) == 0 ? 2 : 4;
  for (const Box& reference : iso_children(b, iref.inside + 4, iref.end)) {
    if (!reference.is(b, "dimg")) continue;
    auto count = b.be(reference.inside + id_size, 2);
    if (!count) continue;
    std::uint64_t pos = reference.inside + id_size + 2;
    for (std::uint64_t i = 0; i < *count && pos + id_size <= reference.end; ++i, pos += id_size)
      meta.tiles.push_back(*b.be(pos, id_size));
  }
}

void iso_boxes(const Bytes& b, std::uint64_t at, std::uint64_t end, int depth, Judgement& j) {
  for (const Box& box : iso_children(b, at, end)) {
    if (!box.is(b, "meta")) continue;
    IsoMeta meta;
    const std::vector<Box> inside = iso_children(b, box.inside + 4, box.end);  // a full box
    for (const Box& child : inside) {
      if (child.is(b, "iprp")) {
        for (const Box& part : iso_children(b, child.inside, child.end)) {
          if (part.is(b, "ipco")) iso_properties(b, part, meta);
          else if (part.is(b, "ipma")) iso_associations(b, part, meta);
        }
      } else if (child.is(b, "iref")) {
        iso_references(b, child, meta);
      }
    }
    if (depth < 4) iso_boxes(b, box.inside + 4, box.end, depth + 1, j);
    // The largest size any property declares is the size judged; a tile is decoded as often as it
    // is named, each of the largest size its properties declare.
    for (const auto& size : meta.property_sizes)
      if (size && (!j.size || size->pixels() > j.size->pixels())) j.size = size;
    std::uint64_t tiles = 0;
    for (std::uint64_t item : meta.tiles) {
      std::uint64_t pixels = 0;
      auto found = meta.item_properties.find(item);
      if (found != meta.item_properties.end())
        for (std::uint64_t index : found->second)
          if (index >= 1 && index <= meta.property_sizes.size() && meta.property_sizes[index - 1])
            pixels = std::max(pixels, meta.property_sizes[index - 1]->pixels());
      tiles = saturated_sum(tiles, pixels);
    }
    j.decoded_pixels = std::max(j.decoded_pixels, tiles);
    // The decoder builds the picture's planes and the grey picture made of them: about 4 bytes a
    // pixel, twice that past 8 bits a sample.
    if (j.size) j.whole_bytes = std::max(j.whole_bytes, saturated_product(j.size->pixels(), meta.depth > 8 ? 8 : 4));
  }
}

Judgement iso_media(const Bytes& b) {
  Judgement j;
  j.kind = Kind::iso_media;
  iso_boxes(b, 0, b.size(), 0, j);
  if (j.size && j.decoded_pixels <= j.size->pixels()) j.decoded_pixels = 0;
  settle(j);
  return j;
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
  for (const Box& box : iso_children(b, 0, b.size()))
    if (box.is(b, "jp2c")) return sized_judgement(Kind::jpeg2000, jpeg2000_codestream(b, box.inside));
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
    progressive_ = marker_ == 0xC2 || marker_ == 0xC6 || marker_ == 0xCA || marker_ == 0xCE;
    if (height == 0) size_later_ = true;  // given later (DNL), after the first scan
    else size_ = Size{width, height};
    // The coefficients of every block of each component, in rows of whole units of its sampling,
    // as the decoder keeps them when it reads more than one scan. A sampling factor the header
    // does not hold (or gives as 0) counts as 1.
    const auto factor = [&](std::uint64_t component, bool vertical) -> std::uint64_t {
      const std::uint32_t at = 6 + 3 * static_cast<std::uint32_t>(component) + 1;
      if (at >= head_size_) return 1;
      const std::uint64_t f = vertical ? (head_[at] & 0x0F) : (head_[at] >> 4);
      return f == 0 ? 1 : f;
    };
    std::uint64_t most_h = 1, most_v = 1;
    for (std::uint64_t c = 0; c < components_; ++c) {
      most_h = std::max(most_h, factor(c, false));
      most_v = std::max(most_v, factor(c, true));
    }
    coefficient_bytes_ = 0;
    for (std::uint64_t c = 0; c < components_; ++c) {
      const std::uint64_t h = factor(c, false), v = factor(c, true);
      const std::uint64_t across = (width * h + 8 * most_h - 1) / (8 * most_h);
      const std::uint64_t down = (height * v + 8 * most_v - 1) / (8 * most_v);
      coefficient_bytes_ += ((across + h - 1) / h * h) * ((down + v - 1) / v * v) * 64 * 2;
    }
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
  // Read in more than one scan, the picture is held whole until the last.
  if (progressive_ || scans_ > 1) j.whole_bytes = coefficient_bytes_;
  settle(j);
  if (j.fault == Fault::none && scan_components_ > kMostScansPerComponent * std::max<std::uint64_t>(components_, 1)) {
    j.fault = Fault::too_many_scans;
    j.count = scan_components_;
  }
  return j;
}

std::uint64_t Judgement::work() const {
  const std::uint64_t own = size ? saturated_product(size->pixels(), passes()) : 0;
  return std::max(own, decoded_pixels);
}

bool TiffLayout::by_rows() const {
  if (tiled || (samples > 1 && planar != 1)) return false;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return false;
  // None, the fax codings, LZW, JPEG, Deflate (both numbers), PackBits, LZMA and Zstandard: their
  // decoders unpack as many rows as they are asked for.
  static constexpr std::uint64_t kByRows[] = {1, 2, 3, 4, 5, 7, 8, 32773, 32946, 34925, 50000};
  if (std::find(std::begin(kByRows), std::end(kByRows), compression) == std::end(kByRows)) return false;
  switch (photometric) {
    case 0: case 1: return true;                                          // grey
    case 3: return bits <= 8;                                             // a palette
    case 2: return samples >= 3 && (bits == 8 || bits == 16);             // RGB
    case 5: return samples >= 4 && (bits == 8 || bits == 16);             // CMYK
    case 6: return compression == 7 && samples == 3 && bits == 8;         // YCbCr the JPEG decoder turns to RGB
    default: return false;
  }
}

std::uint64_t TiffLayout::block_bytes(std::uint64_t width) const {
  const std::uint64_t block = saturated_product(saturated_product(block_width, block_height),
                                                saturated_product(samples, (bits + 7) / 8));
  return saturated_sum(block, saturated_product(saturated_product(block_height, width), 4));
}

Judgement judge_jbig2(std::string_view stream, std::string_view globals) {
  Judgement j;
  j.kind = Kind::jbig2;
  std::optional<Size> page;
  bool open_height = false;
  std::uint64_t lowest = 0;  // the lowest row a region or a stripe's end reaches
  std::optional<Size> largest_part;
  std::uint64_t decoded = 0;
  const auto part = [&](std::uint64_t width, std::uint64_t height) {
    const Size size = sized(width, height);
    decoded = saturated_sum(decoded, size.pixels());
    if (!largest_part || size.pixels() > largest_part->pixels()) largest_part = size;
  };
  const auto walk = [&](std::string_view bytes) {
    const Bytes b(bytes);
    std::uint64_t at = 0;
    while (b.has(at, 6)) {
      const std::uint64_t number = *b.be(at, 4);
      const std::uint64_t flags = b.byte(at + 4);
      const std::uint64_t type = flags & 0x3F;
      at += 5;
      std::uint64_t referred = b.byte(at) >> 5;
      if (referred == 7) {  // the long form: a count of 29 bits, then a bit for each
        auto count = b.be(at, 4);
        if (!count) return;
        referred = *count & 0x1FFFFFFF;
        at += 4 + (referred + 8) / 8;
      } else {
        at += 1;
      }
      const std::uint64_t reference_size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
      if (referred > b.size() / reference_size) return;
      at += referred * reference_size + ((flags & 0x40) ? 4 : 1);
      auto length = b.be(at, 4);
      if (!length || *length == 0xFFFFFFFF) return;  // an open length ends the walk
      const std::uint64_t data = at + 4;
      switch (type) {
        case 48:  // page information
          if (auto width = b.be(data, 4), height = b.be(data + 4, 4); width && height) {
            open_height = *height == 0xFFFFFFFF;
            page = sized(*width, open_height ? 0 : *height);
          }
          break;
        case 50:  // end of stripe
          if (auto row = b.be(data, 4)) lowest = std::max(lowest, *row + 1);
          break;
        case 16:  // a pattern dictionary: its patterns side by side in one picture
          if (auto most_grey = b.be(data + 3, 4); most_grey && b.has(data, 3))
            part(saturated_product(*most_grey + 1, b.byte(data + 1)), b.byte(data + 2));
          break;
        case 4: case 6: case 7: case 20: case 22: case 23: case 36: case 38: case 39: case 40: case 42: case 43:
          // a region: its width, height and place on the page
          if (auto width = b.be(data, 4), height = b.be(data + 4, 4), top = b.be(data + 12, 4); width && height && top) {
            part(*width, *height);
            lowest = std::max(lowest, saturated_sum(*top, *height));
          }
          break;
        default:
          break;
      }
      if (*length > b.size() - std::min(b.size(), data)) return;
      at = data + *length;
    }
  };
  walk(globals);
  walk(stream);
  if (page && open_height) page = sized(page->width, lowest);
  j.size = page;
  if (largest_part && (!j.size || largest_part->pixels() > j.size->pixels())) j.size = largest_part;
  if (page) decoded = saturated_sum(decoded, page->pixels());
  if (j.size && decoded > j.size->pixels()) j.decoded_pixels = decoded;
  settle(j);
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
