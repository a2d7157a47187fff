/*
 * Collects parts and alias records in memory and serialises them on demand into one ZIP byte
 * string. The ways of adding a part meet in the overload that takes a whole part, which compresses
 * the data if that is still to be done, so the parts list holds bytes ready to be copied out.
 * Writing then lays down a local header and data for each part while building the directory beside
 * them, adds the aliases to the directory, and closes with the end record. An alias needs its
 * target part to have been added first; the other settings can come in any order before writing.
 */
#include "testkit/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace testkit {
namespace {

constexpr std::size_t kEndBytesOfWriter = 22;

// ZIP numbers are little-endian, so the low byte goes first. Bits above the low 16 are dropped:
// 65,537 is written as 1.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The low half goes first for the same reason: 0x04034B50 comes out as the bytes 50 4B 03 04, the
// "PK" mark of a local header.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

ZipWriter& ZipWriter::add(std::string_view name, std::string_view content, Method method) {
  Part part;
  part.name = std::string(name);
  part.method = static_cast<std::uint16_t>(method);
  part.data = method == Method::Deflate ? deflate(content) : std::string(content);
  part.declared_size = static_cast<std::uint32_t>(content.size());
  // The data already has its final form here; without this mark the other overload would deflate
  // it a second time.
  part.raw = true;
  return add(std::move(part));
}

ZipWriter& ZipWriter::add(Part part) {
  if (!part.raw && part.method == 8) {
    // Taken before the next line replaces the data, when its length is still the uncompressed one.
    // A size set by the caller is kept, even 0.
    if (!part.declared_size) part.declared_size = static_cast<std::uint32_t>(part.data.size());
    part.data = deflate(part.data);
  }
  parts_.push_back(std::move(part));
  return *this;
}

ZipWriter& ZipWriter::add_raw(std::string_view name, std::string data, std::uint16_t method, std::uint16_t flags,
                              std::optional<std::uint32_t> declared_size) {
  Part part;
  part.name = std::string(name);
  part.data = std::move(data);
  part.method = method;
  part.flags = flags;
  part.declared_size = declared_size;
  part.raw = true;
  return add(std::move(part));
}

ZipWriter& ZipWriter::alias(std::string_view name, std::string_view of, std::uint32_t skip,
                             std::optional<std::uint32_t> compressed) {
  // Only real parts are searched, so an alias cannot point at another alias, and with duplicate
  // names the first part added wins. The index is stored because it stays valid when the vector
  // grows.
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].name != of) continue;
    aliases_.push_back({std::string(name), i, skip, compressed});
    return *this;
  }
  throw std::invalid_argument("no part to alias");
}

ZipWriter& ZipWriter::comment(std::string text) {
  comment_ = std::move(text);
  return *this;
}

ZipWriter& ZipWriter::stated_count(std::uint16_t count) {
  stated_count_ = count;
  return *this;
}

std::string ZipWriter::deflate(std::string_view content, int level) {
  z_stream z{};
  // Negative window bits ask zlib for a bare DEFLATE stream without its header and checksum, the
  // form ZIP parts use.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // With room for the worst case, one call with Z_FINISH can complete the stream; the string is
  // cut to the real length afterwards.
  out.resize(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(content.size()))));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::deflate(&z, Z_FINISH);
  out.resize(static_cast<std::size_t>(z.total_out));
  deflateEnd(&z);
  // Checked only after deflateEnd, so the zlib state is released before a throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string ZipWriter::finish() const {
  std::string out;
  std::string directory;
  std::size_t total = kEndBytesOfWriter + comment_.size() + 46 * aliases_.size();
  // Each part costs a 30-byte local header, a 46-byte directory record, its name in both, and its
  // data: a 1-letter name with 5 bytes takes 30 + 46 + 2 + 5 = 83. Alias names are not counted,
  // which at most costs a reallocation.
  for (const Part& p : parts_) total += 30 + 46 + 2 * p.name.size() + p.data.size();
  out.reserve(total);
  const auto record = [&](const Part& p, std::string_view name, std::uint32_t compressed, std::uint32_t crc,
                          std::uint32_t offset) {
    put32(directory, 0x02014B50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, p.flags);
    put16(directory, p.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, compressed);
    put32(directory, p.declared_size.value_or(static_cast<std::uint32_t>(p.data.size())));
    put16(directory, static_cast<std::uint32_t>(name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += name;
  };
  // Both run parallel to the parts list, so an alias can look up its target's values by index.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> crcs;
  for (const Part& p : parts_) {
    // Must be read before the header is appended, since the directory record has to point at the
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t size = p.declared_size.value_or(static_cast<std::uint32_t>(p.data.size()));
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.data.data()), static_cast<uInt>(p.data.size())));
    // Local header.
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, p.flags);
    put16(out, p.method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(p.data.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(p.name.size()));
    put16(out, 0);
    out += p.name;
    out += p.data;
    record(p, p.name, static_cast<std::uint32_t>(p.data.size()), crc, offset);
    offsets.push_back(offset);
    crcs.push_back(crc);
  }
  for (const Alias& a : aliases_) {
    const Part& p = parts_[a.of];
    record(p, a.name, a.compressed.value_or(static_cast<std::uint32_t>(p.data.size())), crcs[a.of],
           offsets[a.of] + a.skip);
  }
  // Also read before appending, so that it marks where the directory starts.
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  // A stated count goes into both count fields, while the directory itself keeps its real records.
  const std::uint16_t count = stated_count_.value_or(static_cast<std::uint16_t>(parts_.size() + aliases_.size()));
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, static_cast<std::uint32_t>(comment_.size()));
  out += comment_;
  return out;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter w;
  for (const auto& [name, content] : parts) w.add(name, content);
  return w.finish();
}

std::string docx_with_heavy_styles() {
  std::string styles = "<w:styles>";
  while (styles.size() < (20u << 20)) styles += "<w:style w:styleId=\"again\"><w:name w:val=\"again\"/></w:style>";
  return ZipWriter()
      .add("word/theme/theme1.xml", "<a:theme/>")
      .add_raw("word/styles.xml", ZipWriter::deflate(styles, 9), 8, 0, static_cast<std::uint32_t>(styles.size()))
      .finish();
}

}  // namespace testkit
