// Small pictures for the logo tests: the first bytes of a PNG file that the logo checks read
// (signature, IHDR, width and height), and a whole BMP picture for the converter.
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

inline std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  out += std::string(13, '\0');
  return out;
}

// A 2x1 24-bit BMP picture.
inline std::string bmp_2x1() {
  std::string out = "BM";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  u32(62), u16(0), u16(0), u32(54);                  // file header
  u32(40), u32(2), u32(1), u16(1), u16(24), u32(0);  // info header
  u32(8), u32(2835), u32(2835), u32(0), u32(0);
  out += std::string("\x00\x00\xff\xff\xff\xff\x00\x00", 8);  // one row, padded to 4 bytes
  return out;
}

}  // namespace testkit
