// The first bytes of pictures of each kind, saying they are `w` by `h` pixels, and nothing after
// their headers: no decoder could make a picture of them. For the tests of what is judged by a
// picture's header alone. Header only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit::picture_headers {

inline std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string jpeg(std::uint32_t w, std::uint32_t h) {
  return std::string("\xFF\xD8", 2) + "\xFF\xE0" + be(16, 2) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14) +
         "\xFF\xFF" +  // a fill byte
         "\xFF\xC2" + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) + "\x03" + std::string(9, '\x01');
}
// The same header of a picture coded in one scan (a baseline JPEG), which its decoder gives a row
// at a time.
inline std::string jpeg_baseline(std::uint32_t w, std::uint32_t h) {
  std::string out = jpeg(w, h);
  out[out.find("\xFF\xC2") + 1] = '\xC0';
  return out;
}
inline std::string gif(std::uint32_t screen_w, std::uint32_t screen_h, std::uint32_t frame_w, std::uint32_t frame_h) {
  return "GIF89a" + le(screen_w, 2) + le(screen_h, 2) + "\x80" + std::string(2, '\0') +
         std::string(6, '\0') +                                                         // two colours
         std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8) +                            // an extension
         "\x2C" + le(0, 2) + le(0, 2) + le(frame_w, 2) + le(frame_h, 2) + std::string(1, '\0');
}
inline std::string bmp(std::int32_t w, std::int32_t h) {
  return "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(static_cast<std::uint32_t>(w), 4) +
         le(static_cast<std::uint32_t>(h), 4) + le(1, 2) + le(24, 2);
}
inline std::string tiff_le(std::uint32_t w, std::uint32_t h) {
  // One directory at offset 8: width as a LONG, height as a SHORT.
  return std::string("II*\0", 4) + le(8, 4) + le(2, 2) + le(256, 2) + le(4, 2) + le(1, 4) + le(w, 4) + le(257, 2) +
         le(3, 2) + le(1, 4) + le(h, 2) + le(0, 2) + le(0, 4);
}
inline std::string tiff_be(std::uint32_t w, std::uint32_t h) {
  return std::string("MM\0*", 4) + be(8, 4) + be(2, 2) + be(256, 2) + be(4, 2) + be(1, 4) + be(w, 4) + be(257, 2) +
         be(4, 2) + be(1, 4) + be(h, 4) + be(0, 4);
}
inline std::string bigtiff(std::uint64_t w, std::uint64_t h) {
  return std::string("II+\0", 4) + le(8, 2) + le(0, 2) + le(16, 8) + le(2, 8) + le(256, 2) + le(16, 2) + le(1, 8) +
         le(w, 8) + le(257, 2) + le(16, 2) + le(1, 8) + le(h, 8) + le(0, 8);
}
inline std::string riff(std::string_view chunk, const std::string& data) {
  return "RIFF" + le(4 + 8 + data.size(), 4) + "WEBP" + std::string(chunk) + le(data.size(), 4) + data;
}
inline std::string webp_extended(std::uint32_t w, std::uint32_t h) {
  return riff("VP8X", std::string(4, '\0') + le(w - 1, 3) + le(h - 1, 3));
}
inline std::string webp_lossless(std::uint32_t w, std::uint32_t h) {
  return riff("VP8L", "\x2F" + le((w - 1) | ((h - 1) << 14), 4));
}
inline std::string webp_lossy(std::uint32_t w, std::uint32_t h) {
  return riff("VP8 ", std::string(3, '\0') + "\x9D\x01\x2A" + le(w, 2) + le(h, 2));
}
inline std::string box(std::string_view kind, const std::string& inside) { return be(8 + inside.size(), 4) + std::string(kind) + inside; }
inline std::string heic(std::uint32_t w, std::uint32_t h) {
  const std::string ispe = box("ispe", std::string(4, '\0') + be(w, 4) + be(h, 4));
  const std::string thumbnail = box("ispe", std::string(4, '\0') + be(320, 4) + be(240, 4));
  return box("ftyp", "heic" + be(0, 4) + "mif1heic") +
         box("meta", std::string(4, '\0') + box("hdlr", std::string(24, '\0')) +
                         box("iprp", box("ipco", thumbnail + ispe) + box("ipma", std::string(8, '\0'))));
}

// A progressive JPEG's markers, `side` pixels on each side, with `scans` scans of one component
// after its frame (the first scan's data holds a stuffed byte and a restart marker, as coded data
// may), `between` before the second scan: no decoder could make a picture of them, but a judge
// walks them as it walks a whole JPEG.
inline std::string jpeg_scans(std::uint32_t side, int scans, const std::string& between = "") {
  std::string out = jpeg(side, side);
  const std::string scan = std::string("\xFF\xDA", 2) + be(8, 2) + "\x01\x01\x00\x01\x3F\x10";
  for (int i = 0; i < scans; ++i) {
    if (i == 1) out += between;
    out += scan + (i == 0 ? std::string("\x12\xFF\x00\x34\xFF\xD3\x56", 7) : std::string(16, '\x2A'));
  }
  return out + "\xFF\xD9";
}

// A GIF whose screen and first frame are `first` pixels on each side, and `frames` more frames of
// `w` × `h` after it, each frame's data one byte.
inline std::string gif_frames(std::uint32_t first, int frames, std::uint32_t w, std::uint32_t h) {
  std::string out = gif(first, first, first, first) + "\x02\x01\x2A" + std::string(1, '\0');
  for (int i = 0; i < frames; ++i)
    out += "\x2C" + le(0, 2) + le(0, 2) + le(w, 2) + le(h, 2) + std::string(1, '\0') + "\x02\x01\x2A" +
           std::string(1, '\0');
  return out + "\x3B";
}

// A little-endian TIFF of one directory at offset 8 whose fields are `fields` (tag and value, each
// a SHORT), in their order, leading to the directory at `next`.
inline std::string tiff_fields(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& fields,
                               std::uint32_t next = 0) {
  std::string out = std::string("II*\0", 4) + le(8, 4) + le(fields.size(), 2);
  for (const auto& [tag, value] : fields) out += le(tag, 2) + le(3, 2) + le(1, 4) + le(value, 2) + le(0, 2);
  return out + le(next, 4);
}

}  // namespace testkit::picture_headers
