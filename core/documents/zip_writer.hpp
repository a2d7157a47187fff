// The ZIP container of the Office files this system writes (workbooks, Word documents): parts
// stored as they are or deflated, each with its CRC-32, in a fixed layout (no times, no extra
// fields, no comments), so the same parts always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace noxel_core::zip_writer {

// One part: its path inside the archive and its bytes.
struct Entry {
  std::string path;
  std::string data;
};

// The largest part, and the largest archive, that the 32-bit fields of a ZIP can describe.
inline constexpr std::uint64_t kMaxBytes = 0xFFFF'FFFFull;
// The most parts the end record can count.
inline constexpr std::size_t kMaxEntries = 0xFFFF;

// A stored ZIP of the entries in order: local headers with their data, the central directory,
// then its end record. Time 0 and date 1 January 1980, no extra fields, no comments. The caller
// keeps within kMaxEntries parts and kMaxBytes in all (beyond them the result is empty).
std::string stored(const std::vector<Entry>& entries);

// The same layout with every part deflated (raw DEFLATE, method 8); none when the parts are more
// than kMaxEntries, a part or the archive would pass kMaxBytes, or zlib fails.
std::optional<std::string> deflated(const std::vector<Entry>& entries);

}  // namespace noxel_core::zip_writer
