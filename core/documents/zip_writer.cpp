/*
 * Builds a ZIP archive in memory from a list of parts, either as they are or deflated. A first
 * pass takes each part's CRC, deflates it if asked and adds up the exact size of the archive, so
 * anything too large is refused before a byte is written. A second pass writes the local headers
 * with their data and notes where each began; a third writes the directory from those offsets, and
 * the end record closes it. Both public functions share this path and differ only in compression
 * and in how they report a refusal.
 */
#include "documents/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace noxel_core::zip_writer {

namespace {

// Low byte first, as ZIP wants it. Bits above the sixteenth are dropped without notice, so values
// must be checked before they get here.
void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// Raw DEFLATE (no zlib header or trailer), as a ZIP part stores it. One compressor serves every
// part of an archive, reset between parts.
class Deflater {
 public:
  // The negative window size, -15, asks zlib for raw DEFLATE with a 32 KiB window. If this fails,
  // ok_ stays false and every later non-empty part gives none.
  Deflater() { ok_ = ::deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) ::deflateEnd(&z_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  static constexpr std::size_t kOutputStep = 65'536;

  // The deflated bytes, or none when zlib fails.
  std::optional<std::string> deflate(std::string_view data) {
    // The empty stream is one final empty fixed-Huffman block (and a reset clears 128 KiB).
    if (data.empty()) return std::string("\x03\x00", 2);
    if (!ok_ || ::deflateReset(&z_) != Z_OK) return std::nullopt;
    // The output grows as zlib writes it: a part of many repeated runs shrinks to a few per cent,
    // and room for the worst case would be as large as the part (and written over once).
    std::string out;
    // The cast only satisfies zlib's non-const pointer type; deflate reads the input and does not
    // write to it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // The count must fit 32 bits; pack refuses larger parts before it calls this.
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const std::size_t written = out.size();
      // Grows by 64 KiB until 256 KiB are written and by a quarter after that: at 1 MiB written it
      // adds 256 KiB.
      out.resize(written + std::max<std::size_t>(kOutputStep, written / 4));
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      z_.avail_out = static_cast<uInt>(out.size() - written);
      const int status = ::deflate(&z_, Z_FINISH);
      // total_out counts from the last reset, so this cuts off the room zlib left unused. Z_OK or
      // Z_BUF_ERROR then means that the room ran out, and the loop goes round with more.
      out.resize(z_.total_out);
      if (status == Z_STREAM_END) return out;
      if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

std::optional<std::string> pack(const std::vector<Entry>& entries, bool compress) {
  if (entries.size() > kMaxEntries) return std::nullopt;
  struct Packed {
    std::uint32_t crc;
    std::uint16_t method;
    std::string deflated;  // empty for a stored part
  };
  std::vector<Packed> packed;
  packed.reserve(entries.size());
  // Starts with the 22 bytes of the end record, in 64 bits so that the sum can pass the 32-bit
  // limit and be seen to.
  std::uint64_t total = 22;
  std::optional<Deflater> deflater;
  if (compress) deflater.emplace();
  for (const auto& e : entries) {
    Packed p{static_cast<std::uint32_t>(
                 ::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())),
             0, {}};
    if (e.data.size() > kMaxBytes || e.path.size() > 0xFFFF) return std::nullopt;
    if (compress) {
      auto deflated = deflater->deflate(e.data);
      if (!deflated) return std::nullopt;
      p.method = 8;
      p.deflated = std::move(*deflated);
    }
    // Each path is written twice, once per header: a stored part with a 5-byte path and 10 bytes
    // of data adds 30 + 46 + 10 + 10 = 96.
    total += 30 + 46 + 2 * e.path.size() + (compress ? p.deflated.size() : e.data.size());
    packed.push_back(std::move(p));
  }
  // From here on every size and offset fits 32 bits, which the casts below rely on.
  if (total > kMaxBytes) return std::nullopt;

  std::string out;
  out.reserve(total);
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string_view data =
        packed[i].method == 8 ? std::string_view(packed[i].deflated) : std::string_view(e.data);
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put_u32(out, 0x04034b50);
    put_u16(out, 20);
    put_u16(out, 0);
    put_u16(out, packed[i].method);
    put_u16(out, 0);
    // A packed date: years since 1980 from bit 9, the month from bit 5, then the day, so 0 + 32 +
    // 1 is 0x0021.
    put_u16(out, 0x0021);
    put_u32(out, packed[i].crc);
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_u32(out, static_cast<std::uint32_t>(e.data.size()));
    put_u16(out, static_cast<std::uint32_t>(e.path.size()));
    put_u16(out, 0);
    out += e.path;
    out += data;
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::size_t size = packed[i].method == 8 ? packed[i].deflated.size() : e.data.size();
    put_u32(out, 0x02014b50);
    put_u16(out, 20);
    put_u16(out, 20);
    put_u16(out, 0);
    put_u16(out, packed[i].method);
    put_u16(out, 0);
    put_u16(out, 0x0021);
    put_u32(out, packed[i].crc);
    put_u32(out, static_cast<std::uint32_t>(size));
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
  // Taken before the end record is appended, which would otherwise count as directory.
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

}  // namespace

std::string stored(const std::vector<Entry>& entries) { return pack(entries, false).value_or(std::string()); }

std::optional<std::string> deflated(const std::vector<Entry>& entries) { return pack(entries, true); }

}  // namespace noxel_core::zip_writer
