// The first bytes of a PNG file that the logo checks read: signature, IHDR, width and height.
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

}  // namespace testkit
