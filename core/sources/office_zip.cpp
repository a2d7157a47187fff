#include "sources/office_zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::office {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kDirectorySignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::size_t kDirectoryRecordBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;

std::uint16_t zip_u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    (static_cast<unsigned char>(d[at + 1]) << 8));
}

std::uint32_t zip_u32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(zip_u16(d, at)) | (static_cast<std::uint32_t>(zip_u16(d, at + 2)) << 16);
}

std::string too_large(std::string_view name) { return fmt::format("{} is too large to read", name); }

// Raw DEFLATE (no zlib or gzip wrapper) into at most `cap` bytes. Nothing on a corrupt or
// truncated stream; a result of exactly `cap` bytes means the output was cut there.
std::optional<std::string> zip_inflate(std::string_view in, std::uint64_t declared, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  // The declared size is a hint only: start there and grow when it lied. DEFLATE expands at most
  // about 1,032 times, so a false large size cannot make a small part costly.
  const std::uint64_t most = static_cast<std::uint64_t>(in.size()) * 1032 + 64;
  out.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min(declared, most), 64, cap)));
  std::size_t done = 0;
  std::size_t fed = 0;
  int rc = Z_OK;
  for (;;) {
    if (done == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min<std::size_t>(cap, out.size() * 2));
    }
    const std::size_t chunk_in = std::min<std::size_t>(in.size() - fed, UINT_MAX);
    const std::size_t chunk_out = std::min<std::size_t>(out.size() - done, UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    z.avail_in = static_cast<uInt>(chunk_in);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = static_cast<uInt>(chunk_out);
    rc = inflate(&z, Z_NO_FLUSH);
    fed += chunk_in - z.avail_in;
    done += chunk_out - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with room left means the input ran out before the stream's end.
    if (rc == Z_BUF_ERROR && done == out.size()) continue;
    inflateEnd(&z);
    return std::nullopt;
  }
  inflateEnd(&z);
  out.resize(done);
  return out;
}

}  // namespace

Result<Zip> Zip::open(std::string_view data) {
  if (data.size() < kEndRecordBytes) return fail(std::string(kNotAZip));
  const std::size_t lowest = data.size() > kEndRecordWindow ? data.size() - kEndRecordWindow : 0;
  std::optional<std::size_t> end;
  for (std::size_t at = data.size() - kEndRecordBytes;; --at) {
    if (zip_u32(data, at) == kEndSignature) {
      end = at;
      break;
    }
    if (at == lowest) break;
  }
  if (!end) return fail(std::string(kNotAZip));

  const std::uint16_t count = zip_u16(data, *end + 10);
  const std::uint32_t directory_size = zip_u32(data, *end + 12);
  const std::uint32_t directory_offset = zip_u32(data, *end + 16);
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)
    return fail(std::string(kZip64));
  if (count > kMaxEntries) return fail(std::string(kTooManyParts));

  Zip zip(data);
  zip.entries_.reserve(count);
  std::uint64_t at = directory_offset;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + kDirectoryRecordBytes > data.size() || zip_u32(data, at) != kDirectorySignature)
      return fail(std::string(kNotAZip));
    const std::size_t record = static_cast<std::size_t>(at);
    const std::uint16_t name_length = zip_u16(data, record + 28);
    const std::uint16_t extra_length = zip_u16(data, record + 30);
    const std::uint16_t comment_length = zip_u16(data, record + 32);
    if (record + kDirectoryRecordBytes + name_length > data.size()) return fail(std::string(kNotAZip));
    Entry entry;
    entry.name = text::valid_utf8(data.substr(record + kDirectoryRecordBytes, name_length));
    entry.flags = zip_u16(data, record + 8);
    entry.method = zip_u16(data, record + 10);
    entry.compressed = zip_u32(data, record + 20);
    entry.size = zip_u32(data, record + 24);
    entry.offset = zip_u32(data, record + 42);
    zip.entries_.push_back(std::move(entry));
    at += kDirectoryRecordBytes + name_length + extra_length + comment_length;
  }
  return zip;
}

std::vector<std::string> Zip::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

bool Zip::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
}

Result<std::optional<std::string>> Zip::bytes(std::string_view name) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (found == entries_.end()) return std::optional<std::string>();
  const Entry& e = *found;
  if (e.flags & 1) return fail(std::string(kEncrypted));
  if (e.size > kMaxPartBytes) return fail(too_large(e.name));

  if (e.offset + kLocalHeaderBytes > data_.size() ||
      zip_u32(data_, static_cast<std::size_t>(e.offset)) != kLocalSignature)
    return fail(std::string(kNotAZip));
  const std::size_t local = static_cast<std::size_t>(e.offset);
  const std::uint64_t start = e.offset + kLocalHeaderBytes + zip_u16(data_, local + 26) + zip_u16(data_, local + 28);
  if (start + e.compressed > data_.size()) return fail(std::string(kNotAZip));
  const std::string_view stored = data_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(e.compressed));

  std::string out;
  if (e.method == 0) {
    out.assign(stored);
  } else if (e.method == 8) {
    auto decoded = zip_inflate(stored, e.size, static_cast<std::size_t>(kMaxPartBytes + 1));
    if (!decoded) return fail(std::string(kNotAZip));
    out = std::move(*decoded);
  } else {
    return fail(fmt::format("{} uses compression method {}, which NOXEL does not read", e.name, e.method));
  }
  if (out.size() > kMaxPartBytes) return fail(too_large(e.name));
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> Zip::text(std::string_view name) const {
  auto raw = TRY(bytes(name));
  if (!raw) return raw;
  if (text::is_valid_utf8(*raw)) return raw;
  return std::optional<std::string>(text::valid_utf8(*raw));
}

}  // namespace noxel_core::office
