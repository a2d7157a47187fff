// Whole pictures that a decoder reads, made in code: a blank PNG of any size and bit depth, a
// blank GIF of several frames, blank TIFFs of 1 bit a pixel or of several samples in strips or
// tiles, and a blank BMP. Their pixels are all alike, so the coded ones compress to almost
// nothing: what decoding them costs is set by the sizes they declare. Header only; needs zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testkit::picture_files {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string png_chunk(const std::string& kind, const std::string& data) {
  const std::string body = kind + data;
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// `row` `count` times over, deflated (zlib), without holding the rows whole.
inline std::string deflated_rows(std::string row, std::uint32_t count) {
  z_stream z{};
  ::deflateInit(&z, 9);
  std::string data;
  std::vector<unsigned char> out(1 << 16);
  for (std::uint32_t y = 0; y <= count; ++y) {
    const bool last = y == count;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      data.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  return data;
}

// A white grey PNG of `width` × `height` pixels at `bits` bits a pixel (1, 2, 4, 8 or 16).
inline std::string blank_png(std::uint32_t width, std::uint32_t height, int bits) {
  const std::size_t row_bytes = (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 7) / 8;
  std::string row(1 + row_bytes, '\xFF');
  row[0] = '\0';  // no filter
  const std::string data = deflated_rows(row, height);
  const std::string header = be32(width) + be32(height) + static_cast<char>(bits) + std::string(4, '\0');
  return "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", header) + png_chunk("IDAT", data) + png_chunk("IEND", "");
}

// The LZW data of a GIF frame of `pixels` pixels all of colour 0, with a code size of 2 (four
// colours): its code size, its blocks and the empty block that ends them.
inline std::string blank_gif_data(std::uint64_t pixels) {
  constexpr int kClear = 4, kEnd = 5;
  std::string packed;
  std::uint32_t bits = 0;
  int held = 0;
  int size = 3;
  const auto put = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << held;
    held += size;
    while (held >= 8) {
      packed += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      held -= 8;
    }
  };
  // The codes of a run of colour 0: each new code is the string of the last one and one more 0.
  std::vector<std::array<int, 4>> next(4096);
  int free = kEnd + 1;
  put(kClear);
  int current = -1;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    if (current < 0) {
      current = 0;
      continue;
    }
    if (next[static_cast<std::size_t>(current)][0] != 0) {
      current = next[static_cast<std::size_t>(current)][0];
      continue;
    }
    put(current);
    if (free < 4096) {
      next[static_cast<std::size_t>(current)][0] = free++;
      if (free > (1 << size) && size < 12) ++size;
    } else {
      put(kClear);
      for (auto& entry : next) entry.fill(0);
      free = kEnd + 1;
      size = 3;
    }
    current = 0;
  }
  if (current >= 0) {
    put(current);
    // The decoder adds a code on reading this one, and may widen the next by it.
    if (free < 4096 && ++free > (1 << size) && size < 12) ++size;
  }
  put(kEnd);
  if (held > 0) packed += static_cast<char>(bits & 0xFF);
  std::string out(1, '\x02');
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, packed.size() - at);
    out += static_cast<char>(n);
    out += packed.substr(at, n);
  }
  return out + std::string(1, '\0');
}

inline std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// A GIF whose screen is `screen` pixels on each side, with a white frame for each of `frames`
// (width and height, each at the screen's corner).
inline std::string blank_gif(std::uint32_t screen, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& frames) {
  std::string out = "GIF89a" + le16(screen) + le16(screen) + "\x81" + std::string(2, '\0');
  out += std::string("\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);  // white, black and two unused
  for (const auto& [w, h] : frames)
    out += "\x2C" + le16(0) + le16(0) + le16(w) + le16(h) + std::string(1, '\0') +
           blank_gif_data(static_cast<std::uint64_t>(w) * h);
  return out + "\x3B";
}

inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A little-endian TIFF of a white picture of `width` × `height` at 1 bit a pixel, deflated in one
// strip; `second_width`, when given, is a second width field after every other field.
inline std::string blank_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t second_width) {
  // 0 is white (the picture says so), one strip of every row.
  const std::string data = deflated_rows(std::string((width + 7) / 8, '\0'), height);
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> fields = {
      {256, {4, width}}, {257, {4, height}}, {258, {3, 1}}, {259, {3, 8}}, {262, {3, 0}},
      {273, {4, 0}},     {277, {3, 1}},      {278, {4, height}}, {279, {4, static_cast<std::uint32_t>(data.size())}}};
  if (second_width) fields.push_back({256, {4, second_width}});
  const std::uint32_t data_at = 8 + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
  std::string out_bytes = std::string("II*\0", 4) + le32(8) + le16(static_cast<std::uint32_t>(fields.size()));
  for (auto& [tag, typed] : fields) {
    const auto [type, value] = typed;
    const std::uint32_t v = tag == 273 ? data_at : value;
    out_bytes += le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(v) + le16(0) : le32(v));
  }
  return out_bytes + le32(0) + data;
}

// A little-endian TIFF of a white picture of `width` × `height` with `samples` samples of `bits`
// bits a pixel (grey for 1 sample, RGB for 3, RGBA for 4), deflated, in strips of `block_height`
// rows or, with `tile_width`, in tiles of `tile_width` × `block_height`. Every strip or tile is
// alike, so all of them point at one deflated block.
inline std::string blank_tiff_samples(std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                                      std::uint32_t bits, std::uint32_t block_height, std::uint32_t tile_width = 0) {
  const std::uint32_t across = tile_width ? tile_width : width;
  const std::uint32_t blocks_across = tile_width ? (width + tile_width - 1) / tile_width : 1;
  const std::uint32_t blocks = blocks_across * ((height + block_height - 1) / block_height);
  const std::size_t row_bytes = (static_cast<std::size_t>(across) * samples * bits + 7) / 8;
  const std::string block = deflated_rows(std::string(row_bytes, '\xFF'), block_height);
  // The fields in order; values of more than 4 bytes are stored after the directory.
  struct Field {
    std::uint32_t tag, type, count;
    std::string value;  // the value's bytes
  };
  const auto shorts = [](std::uint32_t count, std::uint32_t v) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) out += le16(v);
    return out;
  };
  const auto longs = [](std::uint32_t count, std::uint32_t v) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) out += le32(v);
    return out;
  };
  std::vector<Field> fields = {
      {256, 4, 1, le32(width)},
      {257, 4, 1, le32(height)},
      {258, 3, samples, shorts(samples, bits)},
      {259, 3, 1, le16(8)},
      {262, 3, 1, le16(samples >= 3 ? 2 : 1)},
      {277, 3, 1, le16(samples)},
      {284, 3, 1, le16(1)},
  };
  if (samples == 4) fields.push_back({338, 3, 1, le16(2)});  // unassociated alpha
  const std::uint32_t offsets_tag = tile_width ? 324 : 273, counts_tag = tile_width ? 325 : 279;
  if (tile_width) {
    fields.push_back({322, 4, 1, le32(tile_width)});
    fields.push_back({323, 4, 1, le32(block_height)});
  } else {
    fields.push_back({278, 4, 1, le32(block_height)});
  }
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
  fields.push_back({offsets_tag, 4, blocks, ""});
  fields.push_back({counts_tag, 4, blocks, longs(blocks, static_cast<std::uint32_t>(block.size()))});
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
  const std::uint32_t directory_bytes = 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
  std::uint32_t apart_at = 8 + directory_bytes;
  std::uint32_t apart_bytes = 0;
  for (const Field& f : fields) {
    const std::size_t size = f.tag == offsets_tag ? 4 * static_cast<std::size_t>(blocks) : f.value.size();
    if (size > 4) apart_bytes += static_cast<std::uint32_t>(size);
  }
  const std::uint32_t block_at = apart_at + apart_bytes;
  std::string directory = le16(static_cast<std::uint32_t>(fields.size()));
  std::string apart;
  for (Field& f : fields) {
    if (f.tag == offsets_tag) f.value = longs(blocks, block_at);
    directory += le16(f.tag) + le16(f.type) + le32(f.count);
    if (f.value.size() > 4) {
      directory += le32(apart_at + static_cast<std::uint32_t>(apart.size()));
      apart += f.value;
    } else {
      directory += f.value + std::string(4 - f.value.size(), '\0');
    }
  }
  directory += le32(0);
  return std::string("II*\0", 4) + le32(8) + directory + apart + block;
}

// A white BMP of `width` × `height` at `bits` bits a pixel (1, 8 with a grey palette, 24 or 32),
// stored bottom-up, uncoded.
inline std::string blank_bmp(std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
  const std::uint32_t palette = bits <= 8 ? (1u << bits) : 0;
  const std::uint32_t data_at = 14 + 40 + 4 * palette;
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  std::string out = "BM" + le32(static_cast<std::uint32_t>(data_at + stride * height)) + le32(0) + le32(data_at) + le32(40) +
                    le32(width) + le32(height) + le16(1) + le16(bits) + le32(0) + le32(0) + le32(2835) + le32(2835) +
                    le32(palette) + le32(0);
  for (std::uint32_t i = 0; i < palette; ++i) {
    const auto grey = static_cast<char>(palette == 2 ? (i ? 255 : 0) : i);
    out += std::string(3, grey) + std::string(1, '\0');
  }
  out.reserve(out.size() + static_cast<std::size_t>(stride * height));
  out.append(static_cast<std::size_t>(stride * height), '\xFF');  // white, through the palette or as it is
  return out;
}

}  // namespace testkit::picture_files
