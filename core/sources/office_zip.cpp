#include "sources/office_zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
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

// A part that holds more than one part may: the part is named, then the limit (once) and what to
// do. The reader names the file before this sentence.
std::string too_large(std::string_view part) {
  const std::uint64_t limit = kMaxPartBytes / (1024 * 1024);
  return fmt::format("{} is too large to read (one part of a file may unpack to at most {} MB). Split the file into "
                     "smaller files and add those.",
                     part, limit);
}

// Where an entry's stored data starts in the archive, found through its local header; nothing
// when the header is broken or the data runs past the end.
std::optional<std::uint64_t> data_start(std::string_view data, const Entry& e) {
  if (e.offset + kLocalHeaderBytes > data.size() ||
      zip_u32(data, static_cast<std::size_t>(e.offset)) != kLocalSignature)
    return std::nullopt;
  const std::size_t local = static_cast<std::size_t>(e.offset);
  const std::uint64_t start = e.offset + kLocalHeaderBytes + zip_u16(data, local + 26) + zip_u16(data, local + 28);
  if (start + e.compressed > data.size()) return std::nullopt;
  return start;
}

// What one pass of decoding gave: the bytes produced (at most the room given) and whether the
// stream ended within them.
struct Inflated {
  std::size_t produced = 0;
  bool ended = false;
};

// Raw DEFLATE (no zlib or gzip wrapper) into `out`, at most `room` bytes; with no `out`, the
// bytes are only counted (through a small scratch buffer). Nothing on a corrupt or truncated
// stream; output past the room is not looked at.
std::optional<Inflated> inflate_into(std::string_view in, char* out, std::size_t room) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::array<char, 64 * 1024> scratch;
  Inflated result;
  std::size_t fed = 0;
  for (;;) {
    const std::size_t chunk_out =
        std::min<std::size_t>(room - result.produced, out ? std::size_t{UINT_MAX} : scratch.size());
    if (chunk_out == 0) break;
    const std::size_t chunk_in = std::min<std::size_t>(in.size() - fed, UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    z.avail_in = static_cast<uInt>(chunk_in);
    z.next_out = reinterpret_cast<Bytef*>(out ? out + result.produced : scratch.data());
    z.avail_out = static_cast<uInt>(chunk_out);
    const int rc = inflate(&z, Z_NO_FLUSH);
    fed += chunk_in - z.avail_in;
    result.produced += chunk_out - z.avail_out;
    if (rc == Z_STREAM_END) {
      result.ended = true;
      break;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with room left means the input ran out before the stream's end.
    if (rc == Z_BUF_ERROR && result.produced == room) continue;
    inflateEnd(&z);
    return std::nullopt;
  }
  inflateEnd(&z);
  return result;
}

// A string of `size` bytes filled by decoding `in` (no byte is written twice); nothing on a
// corrupt stream.
std::optional<std::string> inflate_string(std::string_view in, std::size_t size, bool& ended) {
  std::optional<Inflated> pass;
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
    pass = inflate_into(in, p, n);
    return pass ? pass->produced : 0;
  });
  if (!pass) return std::nullopt;
  ended = pass->ended;
  return out;
}

// Raw DEFLATE into at most `cap` bytes. Nothing on a corrupt or truncated stream; a result of
// exactly `cap` bytes means the output was cut there.
std::optional<std::string> zip_inflate(std::string_view in, std::uint64_t declared, std::size_t cap) {
  // The declared size is a hint only. DEFLATE expands at most about 1,032 times, so a false large
  // size cannot make a small part costly; the buffer is not cleared first, so room the output
  // never reaches is never touched.
  const std::uint64_t most = static_cast<std::uint64_t>(in.size()) * 1032 + 64;
  const std::size_t hinted = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(std::min(declared, most), std::min<std::uint64_t>(64, cap), cap));
  bool ended = false;
  auto out = inflate_string(in, hinted, ended);
  if (!out || ended || hinted == cap) return out;
  // The declared size was too small. Growing the buffer would move and clear the output again at
  // each step; counting the output first (it is not kept) and decoding once more into a buffer of
  // the right size costs a second pass of the decoder only.
  out.reset();
  const auto counted = inflate_into(in, nullptr, cap);
  if (!counted) return std::nullopt;
  return inflate_string(in, counted->produced, ended);
}

}  // namespace

Result<Zip> Zip::open(std::string_view data, std::uint64_t decode_budget) {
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

  Zip zip(data, decode_budget);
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
  zip.mark_overlaps();
  return zip;
}

void Zip::mark_overlaps() {
  overlaps_.assign(entries_.size(), false);
  // (start, end, entry index) of every entry with stored data; empty ranges overlap nothing.
  struct Range {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t index;
  };
  std::vector<Range> ranges;
  ranges.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto start = data_start(data_, entries_[i]);
    if (start && entries_[i].compressed > 0) ranges.push_back({*start, *start + entries_[i].compressed, i});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  // In start order, a range overlaps an earlier one exactly when it starts before the furthest
  // end seen so far; the range that reaches furthest overlaps it too. Every range of an
  // overlapping pair is marked: the later one at its turn, the earlier one as the furthest
  // reaching range then or through a range between them that it overlaps.
  std::uint64_t furthest = 0;
  std::size_t furthest_index = 0;
  for (const Range& r : ranges) {
    if (r.start < furthest) {
      overlaps_[r.index] = true;
      overlaps_[furthest_index] = true;
    }
    if (r.end > furthest) {
      furthest = r.end;
      furthest_index = r.index;
    }
  }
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

  const auto start = data_start(data_, e);
  if (!start) return fail(std::string(kNotAZip));
  if (overlaps_[static_cast<std::size_t>(found - entries_.begin())]) return fail(std::string(kSharedData));
  const std::string_view stored =
      data_.substr(static_cast<std::size_t>(*start), static_cast<std::size_t>(e.compressed));

  // At most the part limit, or what is left of the budget when that is less; one byte more is
  // decoded to tell a part that fits from one that does not.
  const std::uint64_t most = std::min(kMaxPartBytes, left_);
  std::string out;
  if (e.method == 0) {
    out.assign(stored.substr(0, static_cast<std::size_t>(most + 1)));
  } else if (e.method == 8) {
    auto decoded = zip_inflate(stored, e.size, static_cast<std::size_t>(most + 1));
    if (!decoded) return fail(std::string(kNotAZip));
    out = std::move(*decoded);
  } else {
    return fail(fmt::format("{} uses compression method {}, which NOXEL does not read", e.name, e.method));
  }
  if (out.size() > most) {
    if (most == kMaxPartBytes) return fail(too_large(e.name));
    out.resize(static_cast<std::size_t>(most));
    cut_ = true;
  }
  left_ -= out.size();
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> Zip::text(std::string_view name) const {
  auto raw = TRY(bytes(name));
  if (!raw || text::is_valid_utf8(*raw)) return raw;
  // Each invalid byte grows into the three bytes of U+FFFD: the growth spends the budget too, and
  // the text stops where the budget does.
  std::string out;
  out.reserve(raw->size());
  std::size_t at = 0;
  while (at < raw->size()) {
    const std::size_t before = out.size();
    text::append_utf8(out, text::next_scalar(*raw, at));
    if (out.size() > at && out.size() - at > left_) {
      out.resize(before);
      cut_ = true;
      left_ = 0;
      return std::optional<std::string>(std::move(out));
    }
  }
  left_ -= out.size() - raw->size();
  return std::optional<std::string>(std::move(out));
}

}  // namespace noxel_core::office
