#include "documents/zip_writer.hpp"

#include <zlib.h>

#include <cstdint>

namespace noxel_core::zip_writer {

namespace {

void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

}  // namespace

std::string stored(const std::vector<Entry>& entries) {
  std::size_t total = 22;
  for (const auto& e : entries) total += 30 + 46 + 2 * e.path.size() + e.data.size();
  std::string out;
  out.reserve(total);
  std::vector<std::uint32_t> crcs, offsets;
  for (const auto& e : entries) {
    auto crc = static_cast<std::uint32_t>(
        ::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    crcs.push_back(crc);
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put_u32(out, 0x04034b50);
    put_u16(out, 20);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0x0021);
    put_u32(out, crc);
    put_u32(out, static_cast<std::uint32_t>(e.data.size()));
    put_u32(out, static_cast<std::uint32_t>(e.data.size()));
    put_u16(out, static_cast<std::uint32_t>(e.path.size()));
    put_u16(out, 0);
    out += e.path;
    out += e.data;
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    put_u32(out, 0x02014b50);
    put_u16(out, 20);
    put_u16(out, 20);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0x0021);
    put_u32(out, crcs[i]);
    put_u32(out, static_cast<std::uint32_t>(e.data.size()));
    put_u32(out, static_cast<std::uint32_t>(e.data.size()));
    put_u16(out, static_cast<std::uint32_t>(e.path.size()));
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u32(out, 0);
    put_u32(out, offsets[i]);
    out += e.path;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint32_t>(entries.size()));
  put_u16(out, static_cast<std::uint32_t>(entries.size()));
  put_u32(out, directory_size);
  put_u32(out, directory);
  put_u16(out, 0);
  return out;
}

}  // namespace noxel_core::zip_writer
