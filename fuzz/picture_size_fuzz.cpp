// A picture's declared size from its header: never reads past the bytes and gives no side above
// 2^32; a PNG's size is that of its header whatever follows it.
#include "sources/picture_size.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto declared = picture_size::declared(bytes);
  if (declared) {
    fuzz::check(declared->width <= (1ull << 32) && declared->height <= (1ull << 32), "no side above 2^32");
    (void)picture_size::too_large(*declared);
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) {
      const auto longer = picture_size::declared(std::string(bytes) + "trailing bytes");
      fuzz::check(longer == declared, "bytes after a PNG's header change nothing");
    }
  }
  return 0;
}
